// Device-to-cloud messages at QoS 1 through the whole path: a message group's IPC client, the
// worker, the connection core and the AWS connection, to a local mosquitto broker over TLS 1.2,
// counted when a subscriber on the broker has them. Beside it, libmosquitto publishing the same
// messages to the same broker on its own (one at a time, each acknowledgement awaited, as the
// connection does), counted the same way. Every benchmark reports the process's resident memory
// at its end (rss_kb) and the peak so far (peak_rss_kb).
#include <benchmark/benchmark.h>
#include <mosquitto.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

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

constexpr int kBatch = 100;

long RssKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

void ReportMemory(benchmark::State& state) {
  state.counters["rss_kb"] = static_cast<double>(RssKb("VmRSS:"));
  state.counters["peak_rss_kb"] = static_cast<double>(RssKb("VmHWM:"));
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

// The broker, the worker, the AWS connection, a message group's client and the cloud's
// subscriber: made once for the whole run.
struct Setup {
  tm::TempDir dir{"aws-bench"};
  tm::Certificates certs = tm::MakeCertificates(dir.path());
  tm::Broker broker{dir.path(), certs};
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
    if (!cloud->Subscribe("bench/d2c", 1, count_into(through_connection)).Await(20s) ||
        !cloud->Subscribe("bench/raw", 1, count_into(raw)).Await(20s)) {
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
  static std::int64_t next_id = 100000000000000000;
  long target = s.through_connection.Count();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!s.group->SendMsg(++next_id, 1700000000000, {}, "bench/d2c", payload)) {
        state.SkipWithError("the message group's send failed");
        return;
      }
    }
    target += kBatch;
    if (!s.through_connection.WaitFor(target)) {
      state.SkipWithError("messages did not reach the broker's subscriber");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
  ReportMemory(state);
}
BENCHMARK(ThroughConnectionQoS1)->ArgName("bytes")->Arg(1024)->Arg(64 * 1024)->UseRealTime();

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
  long target = s.raw.Count();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!raw.PublishAndWait(payload)) {
        state.SkipWithError("raw publish failed");
        return;
      }
    }
    target += kBatch;
    if (!s.raw.WaitFor(target)) {
      state.SkipWithError("messages did not reach the broker's subscriber");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
  ReportMemory(state);
}
BENCHMARK(RawMosquittoQoS1)->ArgName("bytes")->Arg(1024)->Arg(64 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
