// The agent as one process, the way the daemon runs it: the worker with N cloud connections' IPC
// clients and N message groups' IPC clients, one group per connection. For N = 1, 10 and 100 (each
// in a fresh process, so no case inherits another's heap) it reports threads, resident and
// proportional memory at five moments:
//   start   the worker alone;
//   idle    every pair connected, nothing sent;
//   load    every group sending 1 KiB messages to its connection for a few seconds (the peaks);
//   peak    the highest resident memory the process has had so far (the kernel's record): the
//           figure the memory goals hold for;
//   loaded  the load over, every pair still connected;
//   left    every client gone again.
// The load comes from a fixed pool of sender threads and one consumer that drains every
// connection's channel, so the harness adds the same few threads whatever N is.
//
//   bench_agent                       the three cases, with the goals
//   bench_agent --pairs N             one case in this process
//   bench_agent --attach SOCKET --pairs N --seconds S
//                                     only the clients, against a running daemon's IPC socket
//                                     (daemon_memory.sh measures the daemon meanwhile)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/process_stats.h"
#include "bench/support/report.h"
#include "bench/support/self_process.h"
#include "internal/task/context.h"
#include "internal/util/settings.h"
#include "pkg/ipc/client.h"
#include "pkg/ipc/metadata.h"
#include "pkg/remote/memory.h"
#include "pkg/remote/worker.h"

namespace {

using namespace std::chrono_literals;
using namespace voq;
namespace support = voq::bench::support;
using internal::task::Context;

constexpr std::size_t kMessageSize = 1024;
constexpr int kSenders = 4;
constexpr auto kSettle = 5s;
constexpr auto kSample = 200ms;

// Where the figures of a case go: the standard output is left to the agent's own log.
std::FILE* results = stdout;

struct Sample {
  long rss_kb = 0;
  long pss_kb = 0;
  long threads = 0;

  static Sample Now(pid_t pid = 0) {
    const auto memory = support::MemoryOf(pid);
    return {memory.rss_kb, memory.pss_kb, support::Threads(pid)};
  }
  void Keep(const Sample& other) {
    rss_kb = std::max(rss_kb, other.rss_kb);
    pss_kb = std::max(pss_kb, other.pss_kb);
    threads = std::max(threads, other.threads);
  }
};

void PrintSample(int pairs, const char* phase, const Sample& sample) {
  std::fprintf(results, "case pairs=%d phase=%s rss_kb=%ld pss_kb=%ld threads=%ld\n", pairs, phase, sample.rss_kb,
               sample.pss_kb, sample.threads);
  std::fflush(results);
}

// N connection clients and N group clients on one IPC socket, and the load between them.
class Clients {
 public:
  Clients(const std::string& socket, int pairs) {
    for (int i = 0; i < pairs; ++i) {
      const std::string id = "voq-" + std::to_string(i + 1);
      auto connection = std::make_unique<pkg::ipc::Client>(socket);
      (void)connection->Connect({{pkg::ipc::kMetadataType, {pkg::ipc::kTypeConnection}},
                                 {pkg::ipc::kMetadataConnectionID, {id}}},
                                100ms);
      connections_.push_back(std::move(connection));
    }
    for (int i = 0; i < pairs; ++i) {
      const std::string id = "voq-" + std::to_string(i + 1);
      auto group = std::make_unique<pkg::ipc::Client>(socket);
      (void)group->Connect({{pkg::ipc::kMetadataType, {pkg::ipc::kTypePlugin}},
                            {pkg::ipc::kMetadataConnectionID, {id}},
                            {pkg::ipc::kMetadataOrigin, {"message-group:" + id + ":1"}}},
                           100ms);
      groups_.push_back(std::move(group));
    }
  }

  // Sends from every group for the duration, sampling the process given by pid meanwhile; the
  // messages that reached their connections.
  std::int64_t Load(std::chrono::steady_clock::duration duration, const std::function<void()>& sample) {
    std::atomic<bool> sending{true};
    std::atomic<std::int64_t> received{0};
    pkg::ipc::MessageData message;
    message.set_messageid(1);
    message.set_created(1700000000000);
    message.set_topic("voq/messages");
    message.set_data(std::string(kMessageSize, 'm'));
    {
      std::vector<std::jthread> senders;
      for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
          while (sending) {
            for (std::size_t g = static_cast<std::size_t>(s); g < groups_.size() && sending; g += kSenders) {
              (void)groups_[g]->SendMessageData(message);
            }
          }
        });
      }
      std::atomic<bool> draining{true};
      std::jthread consumer([&] {
        while (draining) {
          bool any = false;
          for (auto& connection : connections_) {
            while (connection->RecvMsg().TryPop()) {
              ++received;
              any = true;
            }
          }
          if (!any) std::this_thread::sleep_for(1ms);
        }
      });
      const auto end = std::chrono::steady_clock::now() + duration;
      while (std::chrono::steady_clock::now() < end) {
        sample();
        std::this_thread::sleep_for(kSample);
      }
      sending = false;
      for (auto& sender : senders) sender.join();
      // Everything sent is delivered before the load counts as over: what would otherwise stay
      // parked in the channels and streams is no memory the agent keeps.
      for (std::int64_t seen = -1; seen != received.load();) {
        seen = received.load();
        std::this_thread::sleep_for(500ms);
      }
      draining = false;
    }
    return received;
  }

  // Every client leaves: the connections deregister.
  void Leave() {
    for (auto& group : groups_) (void)group->Disconnect();
    for (auto& connection : connections_) (void)connection->Disconnect();
    groups_.clear();
    connections_.clear();
  }

 private:
  std::vector<std::unique_ptr<pkg::ipc::Client>> connections_;
  std::vector<std::unique_ptr<pkg::ipc::Client>> groups_;
};

// One case in this process: the worker and the clients.
int RunCase(int pairs, std::chrono::seconds load_time) {
  std::string pattern = (std::filesystem::temp_directory_path() / "agent-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(pattern.data());
  auto setting = internal::util::DefaultCloudSetting(false, "");
  setting.UnixSock = dir + "/connMgmt.sock";
  setting.RemoteCtrlUnixSock = dir + "/remotectrl.sock";
  internal::util::SetCloudSettingForTesting(setting);
  pkg::remote::WorkerOptions options;
  options.unix_sock = setting.UnixSock;
  options.remote_ctrl_sock = setting.RemoteCtrlUnixSock;
  options.remote_api_prefix = setting.RemoteAPIPrefix;
  options.stop_bound = 5s;
  auto worker = pkg::remote::Worker::Manager(options);
  worker->Start(dir + "/ready");
  std::this_thread::sleep_for(kSettle);
  PrintSample(pairs, "start", Sample::Now());
  {
    Clients clients(setting.RemoteCtrlUnixSock, pairs);
    for (int tries = 0; tries < 3000; ++tries) {
      int registered = 0;
      worker->GetClientPool().Range([&](const std::string&, const pkg::ipc::ConnnectionCliPtr&) {
        ++registered;
        return true;
      });
      if (registered == pairs) break;
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(kSettle);
    PrintSample(pairs, "idle", Sample::Now());

    Sample peak;
    const auto begin = std::chrono::steady_clock::now();
    const std::int64_t received = clients.Load(load_time, [&] { peak.Keep(Sample::Now()); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    PrintSample(pairs, "load", peak);
    // The kernel's record of the highest resident memory the process has had, between samples too.
    Sample highest = peak;
    highest.rss_kb = std::max(peak.rss_kb, support::StatusKb("VmHWM:"));
    PrintSample(pairs, "peak", highest);
    std::fprintf(results, "case pairs=%d phase=load messages_per_s=%.0f\n", pairs, static_cast<double>(received) / seconds);
    std::this_thread::sleep_for(kSettle);
    PrintSample(pairs, "loaded", Sample::Now());

    clients.Leave();
  }
  std::this_thread::sleep_for(kSettle);
  PrintSample(pairs, "left", Sample::Now());
  worker->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}

// Only the clients, against a daemon: the daemon's own settings tell where its HTTP API is.
int Attach(const std::string& socket, int pairs, std::chrono::seconds load_time) {
  Clients clients(socket, pairs);
  std::this_thread::sleep_for(kSettle);
  std::fprintf(results, "attached pairs=%d\n", pairs);
  std::fflush(results);
  const std::int64_t received = clients.Load(load_time, [] {});
  std::fprintf(results, "loaded messages=%lld\n", static_cast<long long>(received));
  std::fflush(results);
  clients.Leave();
  return 0;
}

// "key=value" fields of a result line.
std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    if (const auto equals = word.find('='); equals != std::string::npos) {
      fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
  }
  return fields;
}

// The three cases, each in a process of its own and each run Repeats() times (the cases take
// turns), and the closing figures (minimum, median and maximum of the runs) with their goals. The
// memory goals hold for the peak, which a device must have room for, not for what is resident
// once the load is over and the worker has trimmed its heap: both are printed.
int RunAll() {
  const std::map<int, double> rss_goal_mb = {{1, 25}, {10, 30}, {100, 60}};
  // Samples by case, then by phase, one per run.
  std::map<int, std::map<std::string, std::vector<Sample>>> samples;
  for (int run = 0; run < support::Repeats(); ++run) {
    for (const auto& [pairs, goal] : rss_goal_mb) {
      support::SelfProcess child({"--pairs", std::to_string(pairs)});
      while (auto line = child.ReadLine()) {
        std::printf("%s\n", line->c_str());
        if (!line->starts_with("case ")) continue;
        auto fields = Fields(*line);
        if (!fields.contains("rss_kb")) continue;
        samples[pairs][fields["phase"]].push_back(
            {std::stol(fields["rss_kb"]), std::stol(fields["pss_kb"]), std::stol(fields["threads"])});
      }
      if (child.Finish() != 0) std::printf("case pairs=%d failed\n", pairs);
    }
  }
  const auto each = [](const std::vector<Sample>& runs, const std::function<double(const Sample&)>& value) {
    std::vector<double> values;
    for (const auto& sample : runs) values.push_back(value(sample));
    return values;
  };
  for (const auto& [pairs, goal] : rss_goal_mb) {
    const auto& phases = samples[pairs];
    for (const char* phase : {"start", "idle", "load", "peak", "loaded", "left"}) {
      const auto found = phases.find(phase);
      if (found == phases.end()) continue;
      const std::string label = "whole agent N=" + std::to_string(pairs) + " " + phase;
      const bool with_goal = std::string(phase) == "peak";
      support::PrintFigures(label + " RSS", each(found->second, [](const Sample& s) { return s.rss_kb / 1024.0; }),
                            "MB", with_goal ? std::optional(support::Goal::AtMost(goal)) : std::nullopt);
      if (with_goal) continue;  // the sampled PSS and threads of the peak are those of "load"
      support::PrintFigures(label + " PSS", each(found->second, [](const Sample& s) { return s.pss_kb / 1024.0; }),
                            "MB");
      support::PrintFigures(label + " threads",
                            each(found->second, [](const Sample& s) { return static_cast<double>(s.threads); }), "");
    }
    if (phases.contains("start") && phases.contains("left")) {
      std::vector<double> ratios;
      const auto& start = phases.at("start");
      const auto& left = phases.at("left");
      for (std::size_t i = 0; i < start.size() && i < left.size(); ++i) {
        if (start[i].rss_kb > 0) {
          ratios.push_back(static_cast<double>(left[i].rss_kb) / static_cast<double>(start[i].rss_kb));
        }
      }
      support::PrintFigures("whole agent N=" + std::to_string(pairs) + " RSS after the clients left / at start", ratios,
                            "", support::Goal::AtMost(1.1));
    }
  }
  if (samples[1].contains("loaded") && samples[100].contains("loaded")) {
    std::vector<double> per_pair;
    const auto& one = samples[1]["loaded"];
    const auto& hundred = samples[100]["loaded"];
    for (std::size_t i = 0; i < one.size() && i < hundred.size(); ++i) {
      per_pair.push_back(static_cast<double>(hundred[i].threads - one[i].threads) / (100 - 1));
    }
    support::PrintFigures("whole agent threads per connection/group pair", per_pair, "", support::Goal::AtMost(1));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int pairs = 0;
  std::string socket;
  std::chrono::seconds load_time{4};
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--pairs") pairs = std::stoi(args[i + 1]);
    if (args[i] == "--attach") socket = args[i + 1];
    if (args[i] == "--seconds") load_time = std::chrono::seconds(std::stoi(args[i + 1]));
  }
  if (pairs <= 0) return RunAll();
  // The figures keep the standard output; the agent's log goes to the standard error.
  const int figures = ::dup(STDOUT_FILENO);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  results = ::fdopen(figures, "w");
  if (!socket.empty()) return Attach(socket, pairs, load_time);
  // The daemon's own heap settings: this process is the agent.
  pkg::remote::SetUpHeap();
  return RunCase(pairs, load_time);
}
