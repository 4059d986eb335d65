// Device-to-cloud messages per second (1 KiB each) from one message group's IPC client through the
// worker to the connection's IPC client, beside the raw rate of gRPC bidirectional streams on the
// same kind of Unix socket and the same server class without the worker between them:
//   RawStream/OneWay  one stream, the server reads and counts;
//   RawStream/Echo    one stream, the server writes each message back and the client reads it:
//                     two stream transfers per message, as in the relay;
//   WorkerRelay       group client -> worker (plugin Message stream) -> connection's Message stream
//                     -> connection client's channel, read by a consumer task.
// Each rate is end to end: the timed loop only ends once every message has arrived. Peak resident
// memory of the process so far (getrusage) is reported as the counter peak_rss_kb; run one
// benchmark per process (--benchmark_filter) to see each one's own peak.
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/task/context.h"
#include "internal/util/settings.h"
#include "pkg/ipc/call_context.h"
#include "pkg/ipc/client.h"
#include "pkg/ipc/metadata.h"
#include "pkg/ipc/server.h"
#include "pkg/ipc/stream_slot.h"
#include "pkg/remote/worker.h"

namespace {

using namespace std::chrono_literals;
using namespace voq;
using internal::task::Context;

constexpr std::size_t kMessageSize = 1024;

std::string TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ipc-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

long PeakRssKb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Counts what has arrived and lets the timed loop wait until everything has.
class Arrivals {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    ++count_;
    if (count_ >= wanted_) reached_.notify_all();
  }
  void WaitFor(std::int64_t total) {
    std::unique_lock lock(mutex_);
    wanted_ = total;
    reached_.wait(lock, [&] { return count_ >= wanted_; });
  }
  std::int64_t Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  std::int64_t count_ = 0;
  std::int64_t wanted_ = INT64_MAX;
};

pkg::ipc::MessageData Payload(std::int64_t id) {
  pkg::ipc::MessageData message;
  message.set_messageid(id);
  message.set_created(1700000000000);
  message.set_topic("voq/voq-1/messages");
  message.set_data(std::string(kMessageSize, 'm'));
  return message;
}

// The bare service: only the Message stream, read (and echoed when asked) by its handler.
class RawEngine : public pkg::ipc::ExportEngineServer {
 public:
  pkg::ipc::Server* server = nullptr;
  Arrivals arrivals;
  bool echo = false;

  grpc::Status Message(grpc::ServerContext* context,
                       grpc::ServerReaderWriter<pkg::ipc::MessageData, pkg::ipc::MessageData>* stream) override {
    const pkg::ipc::CallContext call = server->Watch(context);
    pkg::ipc::MessageStreamSlot slot(stream, call);
    while (auto message = slot.Recv()) {
      if (echo) {
        if (!slot.Send(*message)) break;
      } else {
        arrivals.Add();
      }
    }
    slot.Close();
    return grpc::Status::OK;
  }
};

void BM_RawStream(benchmark::State& state) {
  const bool echo = state.range(0) == 1;
  const std::string dir = TempDir();
  RawEngine engine;
  engine.echo = echo;
  auto server = pkg::ipc::NewServer(dir + "/raw.sock", &engine);
  engine.server = server.get();
  auto serving = std::async(std::launch::async, [&] { return server->Connect(); });
  if (!server->WaitServing(20s)) {
    state.SkipWithError("server did not start");
    return;
  }
  {
    auto channel = grpc::CreateChannel("unix://" + dir + "/raw.sock", grpc::InsecureChannelCredentials());
    auto stub = pkg::ipc::ExportEngine::NewStub(channel);
    grpc::ClientContext call;
    auto stream = stub->Message(&call);
    Arrivals echoed;
    std::jthread reader;
    if (echo) {
      reader = std::jthread([&] {
        pkg::ipc::MessageData back;
        while (stream->Read(&back)) echoed.Add();
      });
    }
    Arrivals& arrivals = echo ? echoed : engine.arrivals;
    const auto message = Payload(1);
    std::int64_t sent = arrivals.Count();
    for (auto _ : state) {
      if (!stream->Write(message)) {
        state.SkipWithError("write failed");
        break;
      }
      ++sent;
    }
    arrivals.WaitFor(sent);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMessageSize));
    state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb());
    stream->WritesDone();
    call.TryCancel();
    if (reader.joinable()) reader.join();
    (void)stream->Finish();
  }
  (void)server->Disconnect();
  (void)serving.get();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawStream)->ArgName("echo")->Arg(0)->Arg(1)->UseRealTime();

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

    Arrivals arrivals;
    auto consuming = Context::WithCancel(Context::Background());
    std::jthread consumer([&] {
      while (connection.RecvMsg().Pop(consuming)) arrivals.Add();
    });
    const auto message = Payload(1);
    for (auto _ : state) {
      if (!group.SendMessageData(message)) {
        state.SkipWithError("send failed");
        break;
      }
    }
    arrivals.WaitFor(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kMessageSize));
    state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb());
    consuming->cancel();
    consumer.join();
    (void)group.Disconnect();
    (void)connection.Disconnect();
  }
  worker->Stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WorkerRelay)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
