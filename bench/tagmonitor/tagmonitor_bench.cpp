// The tag hub's monitor module on its Unix socket, in cache mode with 10,000 cached topics (our
// tag bus stand-in with entries in a private folder, the fake platform answering the tag list):
// one-shot reads of 10 named tags per request over the socket, beside the same bulk read of the
// manager called in the process, as a ratio; and the fan-out of on-change event streams (100
// streams on the same 10 topics while they change 1,000 times per second): events delivered per
// second, with the peak memory and the threads of the process while the streams run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/process_stats.h"
#include "bench/support/report.h"
#include "corvane/pellix/api/monitor/monitor.h"
#include "corvane/pellix/helper/defaults.h"
#include "corvane/pellix/helper/module_host.h"
#include "corvane/pellix/helper/request.h"
#include "corvane/pkg/orvanta/defaults.h"
#include "corvane/pkg/orvanta/logger.h"
#include "testing/fakeplatform/fake_platform.h"
#include "testing/zkdx/zkdx.h"
#include "vartek/dx_bridge.h"
#include "vartek/tagf.h"

namespace {

namespace monitor = voq::corvane::pellix::api::monitor;
namespace helper = voq::corvane::pellix::helper;
namespace providers = voq::corvane::pellix::providers;
namespace vartek = voq::vartek;
namespace web = voq::internal::web;
using voq::internal::task::Context;

// Topics are t0 to t9999. The constructor of Hub gives topic n the value n, and the fan-out starts
// its own values from this number.
constexpr int kTopics = 10000;
constexpr int kStreams = 100;
constexpr int kChangesPerSecond = 1000;
// The same ten tags appear as the topic list in BM_ReadBulkInProcess and as change % 10 in
// BM_OnChangeFanOut, so the three have to change together.
const char* const kTenTags = "t0,t1,t2,t3,t4,t5,t6,t7,t8,t9";

// The module served on a socket in a folder of its own, for the whole run.
struct Hub {
  std::string folder;
  std::unique_ptr<voq::testing::fakeplatform::FakePlatform> platform;
  // This and hubDefaults are not reset in the destructor body, so they still exist while the host
  // and module are torn down.
  std::optional<voq::corvane::pkg::orvanta::ScopedDefaults> platformDefaults;
  std::optional<helper::ScopedHubDefaults> hubDefaults;
  voq::corvane::pkg::orvanta::LibLogger logger{false, [](std::string_view) {}};
  // The module gets this client and the subscriber as raw pointers while Hub keeps ownership, so
  // both must outlive the module.
  std::unique_ptr<vartek::Tagf> tagf;
  std::unique_ptr<vartek::Tagf> subscriber;
  std::unique_ptr<vartek::Tagf> device;
  voq::corvane::pellix::core::Context core{Context::WithCancel(Context::Background())};
  std::shared_ptr<monitor::Monitor> module;
  std::unique_ptr<helper::ModuleHost> host;
  std::thread serving;
  // Set before the serving thread starts, because that thread reads it.
  std::string socket;

  // The order matters: the platform's addresses feed the defaults, the defaults and the
  // configuration file are in place before the module is built, and topics are published once the
  // host is started. A failed step aborts, as there is no benchmark state here to report an error
  // to.
  Hub() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tagmonitor-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    auto started =
        voq::testing::fakeplatform::FakePlatform::Start({.socket_dir = folder, .core_port = 0, .app_port = 0});
    if (!started) std::abort();
    platform = std::move(*started);
    platform->auth().set_token("core", "c0re");
    // A copy of the current defaults with two addresses replaced, so the other settings keep their
    // values.
    voq::corvane::pkg::orvanta::Defaults defaults = *voq::corvane::pkg::orvanta::CurrentDefaults();
    defaults.auth_socket = platform->auth_socket();
    defaults.app_address = platform->app_address();
    platformDefaults.emplace(defaults);
    helper::HubDefaults hub;
    hub.system_tags_file = folder + "/tmp/tag/system/tags.json";
    hub.virtual_tags_file = folder + "/data/tag/virtual/tags.json";
    hub.protocols_folder = folder + "/services/protocols";
    hub.platform_api = platform->app_address() + "/api/v1";
    hub.monitor_config_file = folder + "/tmp/tag/monitor/configuration.json";
    hub.web_monitor_file = folder + "/data/tag/monitor/web-monit.json";
    hubDefaults.emplace(hub);
    // fopen creates no folders, so the one for the configuration file has to exist first.
    std::filesystem::create_directories(folder + "/tmp/tag/monitor");
    std::FILE* file = std::fopen(hub.monitor_config_file.c_str(), "w");
    std::fputs(R"({"mode":"cache","timeToLive":60,"watchList":{}})", file);
    std::fclose(file);

    tagf = std::move(*vartek::NewClientProv("pellix"));
    subscriber = std::move(*vartek::NewClient());
    device = std::move(*vartek::NewClientProv("bench"));
    const auto log = logger.WithField("origin", "bench");
    monitor::MonitorOptions options;
    options.mgr.hub.parent = core.GetContext();
    options.mgr.log = log;
    module = monitor::Monitor::New(std::make_shared<providers::DevDB>(log, tagf.get()),
                                   std::make_shared<providers::Virtual>(log),
                                   std::make_shared<providers::FieldbusCtrl>(log, Context::Background()), tagf.get(),
                                   subscriber.get(), std::move(options));
    if (!module) std::abort();
    // The prefix is the one the benchmarks put at the front of their request paths.
    host = helper::ModuleHost::BuildWithRouter(std::make_shared<web::Router>(), "/api/v1", core);
    host->Register("monitor", module);
    (void)host->Start();
    socket = folder + "/pellix.sock";
    serving = std::thread([this] { (void)host->GracefullyServe(socket, true); });

    for (int n = 0; n < kTopics; ++n) Publish(n, n);
    // Waits for both conditions: the manager has to list all 10,000 keys and the socket has to
    // exist. Otherwise a benchmark could read topics not yet cached or connect too early.
    while (module->mgr()->Keys("bench", "s").size() < static_cast<std::size_t>(kTopics) ||
           !std::filesystem::is_socket(socket)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Cancelling comes before the join so that the serving thread can end. The host and module go
  // before the clients the module points to, and the folder goes last because the socket and the
  // configuration file are in it.
  ~Hub() {
    core.Cancel();
    serving.join();
    host->Stop();
    host.reset();
    module.reset();
    tagf.reset();
    subscriber.reset();
    device.reset();
    platform.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  void Publish(int topic, std::int64_t value) const {
    (void)device->Publish("bench", "s", "t" + std::to_string(topic), vartek::NewValue(value), vartek::kInt64, 0);
  }
};

// Made by the first benchmark that needs it; gone before the bus's folder is removed.
std::unique_ptr<Hub> g_hub;
// Creation has no lock, so calls must come from one thread. Callers fetch the hub before their
// timed loop, which keeps the setup out of the measured time. Later benchmarks share the same hub
// and its current values.
Hub& TheHub() {
  if (!g_hub) g_hub = std::make_unique<Hub>();
  return *g_hub;
}

// One curl handle on the hub's socket, kept alive between requests.
class Client {
 public:
  // The handle stores this object's address for the write callback, so a Client must stay where it
  // was made; copying is deleted and the fan-out holds its clients by pointer.
  explicit Client(const std::string& socket) : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    // The plus sign turns the lambda into a plain function pointer, which curl's variadic option
    // call needs.
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
          auto* self = static_cast<Client*>(user);
          const std::string_view chunk(data, size * count);
          self->bytes_ += chunk.size();
          // Counts events by their "data:" marker within the chunk. For "data:1\n\ndata:2\n\n" it
          // finds 0, searches on from 5, finds 8, and adds two.
          for (std::size_t at = chunk.find("data:"); at != std::string_view::npos; at = chunk.find("data:", at + 5)) {
            ++self->events_;
          }
          // Returning fewer bytes than were handed over makes curl abort the transfer. The flag is
          // looked at only when data arrives, so a silent stream does not notice it.
          return self->stop_ != nullptr && self->stop_->load() ? 0 : size * count;
        });
  }
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocks until the response ends or the callback aborts it. The result is the HTTP status, or 0
  // when no response came. The stop flag is borrowed and must outlive the call; leaving it out
  // clears one from an earlier call.
  long Get(const std::string& path, const std::atomic<bool>* stop = nullptr) {
    stop_ = stop;
    // The host name only completes the URL, since the connection goes to the Unix socket.
    const std::string url = "http://unix" + path;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  [[nodiscard]] std::int64_t events() const { return events_.load(); }

 private:
  CURL* curl_;
  const std::atomic<bool>* stop_ = nullptr;
  std::size_t bytes_ = 0;
  // Atomic because the benchmark thread sums the counts while the stream's thread is still adding
  // to them.
  std::atomic<std::int64_t> events_{0};
};

void BM_OneShotOverSocket(benchmark::State& state) {
  Hub& hub = TheHub();
  Client client(hub.socket);
  const std::string path = std::string("/api/v1/tags/monitor/bench/s?tags=") + kTenTags;
  // An untimed first request checks the path and opens the connection that later requests can
  // reuse. On an error the timed loop runs no iterations.
  if (client.Get(path) != 200) state.SkipWithError("the one-shot read failed");
  const voq::bench::support::ProcessCpu process_cpu;
  for (auto _ : state) benchmark::DoNotOptimize(client.Get(path));
  state.SetItemsProcessed(state.iterations());
  process_cpu.Report(state, state.iterations());
}
// Real time is used because the calling thread mostly waits in curl while the hub's threads do the
// work.
BENCHMARK(BM_OneShotOverSocket)->UseRealTime();

// The baseline skips HTTP and the socket. One item is a whole read of ten tags, as in the socket
// benchmark, so the two rates compare directly.
void BM_ReadBulkInProcess(benchmark::State& state) {
  Hub& hub = TheHub();
  std::vector<std::string> topics;
  for (int n = 0; n < 10; ++n) topics.push_back("bench/s/t" + std::to_string(n));
  const voq::bench::support::ProcessCpu process_cpu;
  for (auto _ : state) benchmark::DoNotOptimize(hub.module->mgr()->ReadBulk(topics));
  state.SetItemsProcessed(state.iterations());
  process_cpu.Report(state, state.iterations());
}
BENCHMARK(BM_ReadBulkInProcess)->UseRealTime();

void BM_OnChangeFanOut(benchmark::State& state) {
  Hub& hub = TheHub();
  const std::string path = std::string("/api/v1/tags/monitor/bench/s?onChanged=1&tags=") + kTenTags;
  for (auto _ : state) {
    state.PauseTiming();
    // Made before the clients and threads, so that their memory falls within the growth reported.
    voq::bench::support::PeakMemory peak;
    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    // Declared before the streams, as are the flags, because the threads use them and must be
    // joined first.
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<std::jthread> streams;
    for (int n = 0; n < kStreams; ++n) clients.push_back(std::make_unique<Client>(hub.socket));
    for (auto& client : clients)
      streams.emplace_back([&, raw = client.get()] {
        raw->Get(path, &stop);
        ++finished;
      });
    // Let the streams set up before the changes are counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Adds up the counts while the streams run, so the sum is close to a snapshot but not an exact
    // one.
    const auto counted = [&] {
      std::int64_t events = 0;
      for (const auto& client : clients) events += client->events();
      return events;
    };
    const std::int64_t before = counted();
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    const auto period = std::chrono::microseconds(1'000'000 / kChangesPerSecond);
    // Starts above the seeded values and only rises, so each publish carries a new value for its
    // tag.
    std::int64_t value = kTopics;
    long threads = 0;
    // 2,000 changes at 1,000 µs apart take about two seconds, 200 for each of the ten tags.
    for (int change = 0; change < 2 * kChangesPerSecond; ++change) {
      hub.Publish(change % 10, ++value);
      // Sampled halfway through, while the streams are active.
      if (change == kChangesPerSecond) threads = voq::bench::support::Threads();
      // Deadlines are counted from the start, so one late publish does not delay all the later
      // ones.
      std::this_thread::sleep_until(start + period * (change + 1));
    }
    // Gives the last events time to arrive. The wait is part of the elapsed time, so with perfect
    // pacing the change rate is about 2,000 / 2.1 = 952 per second.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::int64_t delivered = counted() - before;

    state.PauseTiming();
    state.counters["events_per_second"] = static_cast<double>(delivered) / seconds;
    state.counters["changes_per_second"] = 2.0 * kChangesPerSecond / seconds;
    state.counters["peak_growth_kb"] = static_cast<double>(peak.GrowthKb());
    state.counters["peak_rss_kb"] = static_cast<double>(peak.PeakKb());
    state.counters["threads"] = static_cast<double>(threads);
    // Each stream ends at its next event once told to stop.
    stop = true;
    // The changes have to go on here, since a stream sees the stop flag only when it receives
    // data.
    while (finished.load() < kStreams) {
      ++value;
      hub.Publish(static_cast<int>(value % 10), value);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Clearing the threads joins them, which must happen before the clients they use are
    // destroyed.
    streams.clear();
    clients.clear();
    state.ResumeTiming();
  }
}
// One iteration has a fixed length of about two seconds, and its counters are assigned rather than
// summed.
BENCHMARK(BM_OnChangeFanOut)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Done while no benchmark thread or curl handle exists yet.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                               : std::filesystem::temp_directory_path();
  std::string root = (base / "zkdx-tagmonitor-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr) return 1;
  // Both calls get the same folder, before any tag client is made.
  voq::testing::zkdx::SetRoot(root);
  dx_bridge_set_shm_root(root.c_str());

  // The names given for the ratio must match the benchmark functions above.
  const int status = voq::bench::support::RunBenchmarks(argc, argv, [](const voq::bench::support::Reporter& reporter) {
    reporter.Ratio("one-shot read over the socket / ReadBulk in process, 10 tags", "BM_OneShotOverSocket",
                   "BM_ReadBulkInProcess");
  });
  // Done here rather than at program exit, so the clients are gone before curl's cleanup and the
  // removal of the folder. It does nothing if no benchmark made a hub.
  g_hub.reset();
  curl_global_cleanup();
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return status;
}
