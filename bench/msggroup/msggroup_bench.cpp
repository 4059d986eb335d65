// Device-to-cloud messages per second (1 KiB bodies) from one running message group through its
// IPC client and the worker to the connection's client:
//   GroupSend    the group's send function, as its output service calls it with each finished
//                body: message id, creation time, the group's properties and topic, SendMsg;
//   GroupOutput  one record per push into the group's input queue, mode "immediately", built-in
//                layout: the output service formats each record into a body and sends it.
// Each rate is end to end: the timed loop ends once every message has reached the connection's
// client. The raw gRPC stream rate on the same kind of socket is bench_ipc's RawStream (run it
// beside this one). Peak resident memory of the process, which hosts the worker, the group and
// the connection's client as the daemon would, is reported as peak_rss_kb; run one benchmark per
// process (--benchmark_filter) to see each one's own peak.
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/messages/output/service.h"
#include "internal/util/settings.h"
#include "pkg/remote/worker.h"
#include "plugin/message/group_entry.h"
#include "plugin/store/test_connection.h"

namespace {

using namespace std::chrono_literals;
using namespace voq;

constexpr std::size_t kBodySize = 1024;

long PeakRssKb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Counts what has reached the connection and lets the timed loop wait until everything has.
class Arrivals {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    if (++count_ >= wanted_) reached_.notify_all();
  }
  void WaitFor(std::int64_t total) {
    std::unique_lock lock(mutex_);
    wanted_ = total;
    reached_.wait(lock, [&] { return count_ >= wanted_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  std::int64_t count_ = 0;
  std::int64_t wanted_ = INT64_MAX;
};

// The worker on temporary sockets, the connection voq-1 up, and one running group of voq-1.
class Setup {
 public:
  explicit Setup(const std::string& mode) {
    std::string pattern = (std::filesystem::temp_directory_path() / "msggroup-bench-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    auto setting = internal::util::DefaultCloudSetting(false, "");
    setting.UnixSock = dir_ + "/connMgmt.sock";
    setting.RemoteCtrlUnixSock = dir_ + "/remotectrl.sock";
    internal::util::SetCloudSettingForTesting(setting);
    pkg::remote::WorkerOptions options;
    options.unix_sock = setting.UnixSock;
    options.remote_ctrl_sock = setting.RemoteCtrlUnixSock;
    options.remote_api_prefix = setting.RemoteAPIPrefix;
    options.stop_bound = 2s;
    worker_ = pkg::remote::Worker::Manager(options);
    worker_->Start(dir_ + "/ready");

    connection_ = std::make_unique<plugin::store::testing::TestConnection>(setting.RemoteCtrlUnixSock, "voq-1");
    connection_->SetKeepDeliveries(false);
    connection_->SetOnDelivered([this](const auto&) { arrivals.Add(); });
    (void)connection_->Start();
    while (!worker_->GetClientPool().Get("voq-1")) std::this_thread::sleep_for(1ms);
    (void)connection_->SetUp(true);

    plugin::message::ConfEntry conf;
    conf.ID = 1;
    conf.Topic = "voq/device-1/messages";
    conf.Threshold.Mode = mode;
    conf.SamplingMode = "allValues";
    conf.Enable = true;
    pkg::ipc::MessageProperty property;
    property.set_key("class");
    property.set_value("bench");
    conf.Properties.push_back(property);
    group_ = std::make_unique<plugin::message::GroupEntry>(conf);
    plugin::message::GroupOptions group_options;
    // The daemon's own waits (the defaults): a start looks up the connection, opens the streams
    // and settles as it would on a device before the first timed send.
    // A quiet logger: the lines of a million sends would measure the terminal.
    group_options.new_log = [] {
      auto entry = internal::util::LogNew();
      entry.logger()->set_level(spdlog::level::warn);
      return entry;
    };
    group_->init("voq-1", 1, *worker_, group_options);
    group_->launch();
    while (!group_->Output()) std::this_thread::sleep_for(1ms);
  }

  ~Setup() {
    group_->stop();
    group_.reset();
    connection_.reset();
    worker_->Stop();
    worker_.reset();
    std::filesystem::remove_all(dir_);
  }

  plugin::message::GroupEntry& group() { return *group_; }
  Arrivals arrivals;

 private:
  std::string dir_;
  std::unique_ptr<pkg::remote::Worker> worker_;
  std::unique_ptr<plugin::store::testing::TestConnection> connection_;
  std::unique_ptr<plugin::message::GroupEntry> group_;
};

void BM_GroupSend(benchmark::State& state) {
  Setup setup("immediately");
  const std::string body = "{\"data\":\"" + std::string(kBodySize - 11, 'm') + "\"}";
  for (auto _ : state) setup.group().send(body);
  setup.arrivals.WaitFor(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb());
}
BENCHMARK(BM_GroupSend)->UseRealTime();

void BM_GroupOutput(benchmark::State& state) {
  Setup setup("immediately");
  auto output = setup.group().Output();
  internal::messages::tagservice::TagfResponse record;
  record.PrvdName = "P";
  record.SrcName = "S";
  record.TagName = "A";
  record.Type = "string";
  record.Ts = 1700000000000000;
  // The built-in layout around this value makes a body of about 1 KiB.
  record.Value = std::string(kBodySize - 110, 'v');
  for (auto _ : state) output->GetQueue().Push({record});
  setup.arrivals.WaitFor(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb());
}
BENCHMARK(BM_GroupOutput)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
