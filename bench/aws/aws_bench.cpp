// Device-to-cloud messages at QoS 1 through the whole path: a message group's IPC client, the
// worker, the connection core and the AWS connection, to a local mosquitto broker over TLS 1.2,
// counted when a subscriber on the broker has them. Beside it, libmosquitto publishing the same
// messages to the same broker on its own, also pinned to TLS 1.2 (one at a time, each
// acknowledgement awaited, as the connection does), counted the same way.
//
// Each repetition sends one run of messages without pausing and is timed until the subscriber has
// the last of them: the pipeline is filled once, not drained and refilled in batches. Every
// benchmark reports the CPU time per message of the process and of the broker it started
// (cpu_us_per_msg: both sides go through the same broker), its resident memory at its end (rss_kb)
// and the peak so far (peak_rss_kb).
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "bench/support/process_stats.h"
#include "bench/support/report.h"
#include "connections/aws/dm_entry.h"
#include "internal/orvanta/certmgmt/tls_certificate.h"
#include "internal/util/settings.h"
#include "pkg/ipc/client.h"
#include "pkg/remote/worker.h"
#include "testing/mosquitto/broker.h"
#include "testing/mosquitto/pki.h"
#include "testing/mosquitto/process.h"
#include "testing/mosquitto/raw_publisher.h"

namespace {

namespace tm = voq::testing::mosquitto;
namespace aws = voq::connections::aws;
namespace mqtt = voq::connections::aws::mqtt;
namespace ipc = voq::pkg::ipc;
using namespace std::chrono_literals;

namespace support = voq::bench::support;

// Messages per repetition: a few seconds of traffic at the rates seen on a development machine.
std::int64_t MessagesFor(std::int64_t bytes) {
  return bytes <= 4096 ? 20000 : 2000;
}

void ReportRun(benchmark::State& state, std::int64_t messages, const support::ProcessCpu& cpu) {
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * state.range(0));
  cpu.Report(state, messages);
  state.counters["rss_kb"] = static_cast<double>(support::StatusKb("VmRSS:"));
  state.counters["peak_rss_kb"] = static_cast<double>(support::StatusKb("VmHWM:"));
}

// Counts what reaches the cloud's side, by topic.
class Counter {
 public:
  void Add() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  long Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool WaitFor(long target) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return count_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  long count_ = 0;
};

voq::pkg::voq::cert::TLSConfig TLS(const tm::Certificates& certs, const tm::KeyFiles& client) {
  voq::internal::orvanta::certmgmt::TLSCertificate source{certs.ca.cert, client.cert, client.key, std::nullopt};
  auto tls = source.GetTLS(8883, "localhost", "1.2", true);
  if (!tls) throw std::runtime_error(tls.error().message());
  return *tls;
}

// The usual test broker, except that it queues without bound for the cloud's subscriber: the raw
// publisher outruns the subscriber, and mosquitto would drop what passes its default of 1,000.
tm::BrokerOptions BrokerOptions(const tm::Certificates& certs) {
  tm::BrokerOptions options;
  options.ca_file = certs.ca.cert;
  options.cert_file = certs.server.cert;
  options.key_file = certs.server.key;
  options.extra_config = {"max_queued_messages 0"};
  return options;
}

// The broker, the worker, the AWS connection, a message group's client and the cloud's
// subscriber: made once for the whole run.
struct Setup {
  tm::TempDir dir{"aws-bench"};
  tm::Certificates certs = tm::MakeCertificates(dir.path());
  tm::Broker broker{dir.path(), BrokerOptions(certs)};
  std::unique_ptr<voq::pkg::remote::Worker> worker;
  std::shared_ptr<aws::DmEntry> entry;
  std::unique_ptr<ipc::Client> group;
  std::unique_ptr<mqtt::Client> cloud;
  Counter through_connection;
  Counter raw;

  Setup() {
    auto setting = voq::internal::util::DefaultCloudSetting(false, "");
    setting.UnixSock = (dir.path() / "connMgmt.sock").string();
    setting.RemoteCtrlUnixSock = (dir.path() / "remotectrl.sock").string();
    setting.ConfigFolderPath = dir.path().string();
    voq::internal::util::SetCloudSettingForTesting(setting);

    voq::pkg::remote::WorkerOptions options;
    options.unix_sock = setting.UnixSock;
    options.remote_ctrl_sock = setting.RemoteCtrlUnixSock;
    options.remote_api_prefix = setting.RemoteAPIPrefix;
    worker = voq::pkg::remote::Worker::Manager(options);
    worker->Start((dir.path() / "ready").string());

    mqtt::ClientOptions cloud_options;
    cloud_options.Host = "localhost";
    cloud_options.Port = broker.port();
    cloud_options.ClientID = "cloud";
    cloud_options.TLS = TLS(certs, certs.client_rsa);
    cloud = std::make_unique<mqtt::Client>(std::move(cloud_options));
    if (!cloud->Connect().Await(20s)) throw std::runtime_error("the cloud's subscriber cannot connect");
    auto count_into = [](Counter& counter) {
      return [&counter](mqtt::Client&, const mqtt::Message&) { counter.Add(); };
    };
    if (!cloud->Subscribe("bench/d2c", 0, count_into(through_connection)).Await(20s) ||
        !cloud->Subscribe("bench/raw", 0, count_into(raw)).Await(20s)) {
      throw std::runtime_error("the cloud's subscriber cannot subscribe");
    }

    // The device-management service's settings.
    aws::Connection conn;
    conn.Host = "localhost";
    conn.DeviceID = "device-1";
    conn.RootCaPath = certs.ca.cert.string();
    conn.CertPath = certs.client.cert.string();
    conn.KeyPath = certs.client.key.string();
    conn.KeepAlive = 60;
    conn.SupportTwin = true;
    conn.ConnectionID = "voq-1";
    conn.Origin = "VOQ App";
    conn.Shadows = {{"applications", {"applications", "application-voq-dashboard"}}};
    aws::Defaults defaults;
    defaults.port = broker.port();
    entry = aws::New(conn, defaults);
    if (!entry->Start()) throw std::runtime_error("the AWS connection did not come up");
    for (int i = 0; i < 2000; ++i) {
      auto at_worker = worker->GetClientPool().Get("voq-1");
      if (at_worker && at_worker->Status) break;
      std::this_thread::sleep_for(10ms);
    }

    group = std::make_unique<ipc::Client>(setting.RemoteCtrlUnixSock);
    const ipc::Metadata md = {{ipc::kMetadataType, {ipc::kTypePlugin}},
                              {ipc::kMetadataConnectionID, {"voq-1"}},
                              {ipc::kMetadataOrigin, {"message-group:voq-1:1"}}};
    if (!group->Connect(md, 100ms)) throw std::runtime_error("the message group cannot connect");
  }

  ~Setup() {
    group.reset();
    entry.reset();
    cloud.reset();
    worker->Stop();
  }
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void ThroughConnectionQoS1(benchmark::State& state) {
  Setup& s = Shared();
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  const std::int64_t messages = MessagesFor(state.range(0));
  static std::int64_t next_id = 100000000000000000;
  for (auto _ : state) {
    const long target = s.through_connection.Count() + messages;
    const support::ProcessCpu cpu(support::Children());
    const auto begin = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < messages; ++i) {
      if (!s.group->SendMsg(++next_id, 1700000000000, {}, "bench/d2c", payload)) {
        state.SkipWithError("the message group's send failed");
        return;
      }
    }
    if (!s.through_connection.WaitFor(target)) {
      state.SkipWithError("messages did not reach the broker's subscriber");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    ReportRun(state, messages, cpu);
  }
}
BENCHMARK(ThroughConnectionQoS1)
    ->ArgName("bytes")
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void RawMosquittoQoS1(benchmark::State& state) {
  Setup& s = Shared();
  // libmosquitto with its own TLS set-up and network thread, the same certificates and
  // TCP_NODELAY (which the connection's client sets too).
  tm::RawPublisher raw({.client_id = "bench-raw",
                        .port = s.broker.port(),
                        .ca_file = s.certs.ca.cert.string(),
                        .cert_file = s.certs.client_rsa.cert.string(),
                        .key_file = s.certs.client_rsa.key.string(),
                        .tcp_nodelay = true});
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  const std::int64_t messages = MessagesFor(state.range(0));
  for (auto _ : state) {
    const long target = s.raw.Count() + messages;
    const support::ProcessCpu cpu(support::Children());
    const auto begin = std::chrono::steady_clock::now();
    for (std::int64_t i = 0; i < messages; ++i) {
      if (!raw.PublishAndWait(payload)) {
        state.SkipWithError("raw publish failed");
        return;
      }
    }
    if (!s.raw.WaitFor(target)) {
      state.SkipWithError("messages did not reach the broker's subscriber");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    ReportRun(state, messages, cpu);
  }
  state.SetLabel(raw.TLSVersion());
}
BENCHMARK(RawMosquittoQoS1)
    ->ArgName("bytes")
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return support::RunBenchmarks(argc, argv, [](const support::Reporter& reporter) {
    reporter.Ratio("QoS 1 publish through worker + connection / raw libmosquitto, 1 KiB", "ThroughConnectionQoS1/bytes:1024",
                   "RawMosquittoQoS1/bytes:1024", "items_per_second", support::Goal::AtLeast(0.8));
    reporter.Ratio("QoS 1 publish through worker + connection / raw libmosquitto, 64 KiB",
                   "ThroughConnectionQoS1/bytes:65536", "RawMosquittoQoS1/bytes:65536");
    reporter.Ratio("CPU per QoS 1 message through worker + connection / raw libmosquitto, 1 KiB",
                   "ThroughConnectionQoS1/bytes:1024", "RawMosquittoQoS1/bytes:1024", "cpu_us_per_msg");
  });
}
