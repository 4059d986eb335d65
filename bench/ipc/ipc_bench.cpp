// Device-to-cloud messages per second (1 KiB each) from one message group's IPC client through the
// worker to the connection's IPC client, beside the rate of bare gRPC bidirectional streams on the
// same kind of Unix socket (a plain synchronous gRPC service, none of the agent's code):
//   RawStream/OneWay  one stream, the server reads and counts;
//   RawStream/Echo    one stream, the server writes each message back and the client reads it:
//                     two stream transfers per message, as in the relay;
//   WorkerRelay       group client -> worker (plugin Message stream) -> connection's Message stream
//                     -> connection client's channel, read by a consumer task.
// Each repetition sends one run of messages and is timed until the last of them has arrived. Each
// reports the process's CPU time and context switches per message (all threads: client, server and
// worker), and its resident memory at the end.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench/support/process_stats.h"
#include "bench/support/report.h"
#include "internal/task/context.h"
#include "internal/util/settings.h"
#include "pkg/ipc/client.h"
#include "pkg/ipc/metadata.h"
#include "pkg/remote/worker.h"

namespace {

using namespace std::chrono_literals;
using namespace voq;
namespace support = voq::bench::support;
using internal::task::Context;

constexpr std::size_t kMessageSize = 1024;
constexpr std::int64_t kMessages = 50000;

std::string TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ipc-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

pkg::ipc::MessageData Payload(std::int64_t id) {
  pkg::ipc::MessageData message;
  message.set_messageid(id);
  message.set_created(1700000000000);
  message.set_topic("voq/voq-1/messages");
  message.set_data(std::string(kMessageSize, 'm'));
  return message;
}

// Times one run of messages from the first send to the last arrival.
class Run {
 public:
  Run() : cpu_(support::CpuUsage::Now()), begin_(std::chrono::steady_clock::now()) {}
  void Report(benchmark::State& state, std::int64_t messages) const {
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin_).count());
    const auto used = support::CpuUsage::Now() - cpu_;
    state.SetItemsProcessed(messages);
    state.SetBytesProcessed(messages * static_cast<std::int64_t>(kMessageSize));
    state.counters["cpu_us_per_msg"] = used.cpu_seconds * 1e6 / static_cast<double>(messages);
    state.counters["ctx_switches_per_msg"] =
        static_cast<double>(used.context_switches) / static_cast<double>(messages);
    state.counters["rss_kb"] = static_cast<double>(support::StatusKb("VmRSS:"));
  }

 private:
  support::CpuUsage cpu_;
  std::chrono::steady_clock::time_point begin_;
};

// The bare service: only the Message stream, read (and echoed when asked) by its handler.
class RawEngine : public pkg::ipc::ExportEngineServer {
 public:
  support::Arrivals arrivals;
  bool echo = false;

  grpc::Status Message(grpc::ServerContext*,
                       grpc::ServerReaderWriter<pkg::ipc::MessageData, pkg::ipc::MessageData>* stream) override {
    pkg::ipc::MessageData message;
    while (stream->Read(&message)) {
      if (echo) {
        if (!stream->Write(message)) break;
      } else {
        arrivals.Add();
      }
    }
    return grpc::Status::OK;
  }
};

void BM_RawStream(benchmark::State& state) {
  const bool echo = state.range(0) == 1;
  const std::string dir = TempDir();
  RawEngine engine;
  engine.echo = echo;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + dir + "/raw.sock", grpc::InsecureServerCredentials());
  builder.RegisterService(&engine);
  auto server = builder.BuildAndStart();
  if (!server) {
    state.SkipWithError("server did not start");
    return;
  }
  {
    auto channel = grpc::CreateChannel("unix://" + dir + "/raw.sock", grpc::InsecureChannelCredentials());
    auto stub = pkg::ipc::ExportEngine::NewStub(channel);
    grpc::ClientContext call;
    auto stream = stub->Message(&call);
    support::Arrivals echoed;
    std::jthread reader;
    if (echo) {
      reader = std::jthread([&] {
        pkg::ipc::MessageData back;
        while (stream->Read(&back)) echoed.Add();
      });
    }
    support::Arrivals& arrivals = echo ? echoed : engine.arrivals;
    const auto message = Payload(1);
    for (auto _ : state) {
      const std::int64_t target = arrivals.Count() + kMessages;
      const Run run;
      for (std::int64_t i = 0; i < kMessages; ++i) {
        if (!stream->Write(message)) {
          state.SkipWithError("write failed");
          break;
        }
      }
      if (!arrivals.WaitFor(target)) state.SkipWithError("messages did not arrive");
      run.Report(state, kMessages);
    }
    stream->WritesDone();
    call.TryCancel();
    if (reader.joinable()) reader.join();
    (void)stream->Finish();
  }
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawStream)
    ->ArgName("echo")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_WorkerRelay(benchmark::State& state) {
  const std::string dir = TempDir();
  auto setting = internal::util::DefaultCloudSetting(false, "");
  setting.UnixSock = dir + "/connMgmt.sock";
  setting.RemoteCtrlUnixSock = dir + "/remotectrl.sock";
  internal::util::SetCloudSettingForTesting(setting);
  pkg::remote::WorkerOptions options;
  options.unix_sock = setting.UnixSock;
  options.remote_ctrl_sock = setting.RemoteCtrlUnixSock;
  options.remote_api_prefix = setting.RemoteAPIPrefix;
  options.stop_bound = 2s;
  auto worker = pkg::remote::Worker::Manager(options);
  worker->Start(dir + "/ready");
  {
    pkg::ipc::Client connection(setting.RemoteCtrlUnixSock);
    (void)connection.Connect(
        {{pkg::ipc::kMetadataType, {pkg::ipc::kTypeConnection}}, {pkg::ipc::kMetadataConnectionID, {"voq-1"}}}, 100ms);
    while (!worker->GetClientPool().Get("voq-1")) std::this_thread::sleep_for(1ms);
    pkg::ipc::Client group(setting.RemoteCtrlUnixSock);
    (void)group.Connect({{pkg::ipc::kMetadataType, {pkg::ipc::kTypePlugin}},
                         {pkg::ipc::kMetadataConnectionID, {"voq-1"}},
                         {pkg::ipc::kMetadataOrigin, {"message-group:voq-1:1"}}},
                        100ms);

    support::Arrivals arrivals;
    auto consuming = Context::WithCancel(Context::Background());
    std::jthread consumer([&] {
      while (connection.RecvMsg().Pop(consuming)) arrivals.Add();
    });
    const auto message = Payload(1);
    for (auto _ : state) {
      const std::int64_t target = arrivals.Count() + kMessages;
      const Run run;
      for (std::int64_t i = 0; i < kMessages; ++i) {
        if (!group.SendMessageData(message)) {
          state.SkipWithError("send failed");
          break;
        }
      }
      if (!arrivals.WaitFor(target)) state.SkipWithError("messages did not arrive");
      run.Report(state, kMessages);
    }
    consuming->cancel();
    consumer.join();
    (void)group.Disconnect();
    (void)connection.Disconnect();
  }
  worker->Stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WorkerRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return support::RunBenchmarks(argc, argv, [](const support::Reporter& reporter) {
    reporter.Ratio("IPC relay group -> worker -> connection client / one raw gRPC stream, 1 KiB", "BM_WorkerRelay",
                   "BM_RawStream/echo:0", "items_per_second", support::Goal::AtLeast(0.8));
    reporter.Ratio("IPC relay / raw gRPC echo (two transfers each), 1 KiB", "BM_WorkerRelay", "BM_RawStream/echo:1");
    reporter.Ratio("CPU per message, IPC relay / one raw gRPC stream", "BM_WorkerRelay", "BM_RawStream/echo:0",
                   "cpu_us_per_msg", support::Goal::AtMost(1.5));
    reporter.Figure("IPC relay CPU per message", "BM_WorkerRelay", "cpu_us_per_msg", "us");
    reporter.Figure("IPC relay context switches per message", "BM_WorkerRelay", "ctx_switches_per_msg", "");
    reporter.Figure("raw gRPC stream CPU per message", "BM_RawStream/echo:0", "cpu_us_per_msg", "us");
    reporter.Figure("raw gRPC stream context switches per message", "BM_RawStream/echo:0", "ctx_switches_per_msg", "");
  });
}
