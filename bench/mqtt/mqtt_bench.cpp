// QoS 1 publishing over TLS 1.2 to a local mosquitto broker: our client (publish, then wait for the
// PUBACK through its token; and a window of publishes in flight) beside libmosquitto used directly
// with the same messages, with and without TCP_NODELAY.
#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "connections/aws/mqtt/client.h"
#include "internal/orvanta/certmgmt/tls_certificate.h"
#include "testing/mosquitto/broker.h"
#include "testing/mosquitto/pki.h"
#include "testing/mosquitto/process.h"
#include "testing/mosquitto/raw_publisher.h"

namespace {

namespace tm = voq::testing::mosquitto;
namespace mqtt = voq::connections::aws::mqtt;
using namespace std::chrono_literals;

// One broker for the whole run.
struct Setup {
  // Members are built in declaration order and destroyed in reverse. The directory must come first
  // because the certificates are written into it and the broker is given both, and the broker is
  // gone before its directory is.
  tm::TempDir dir{"mqtt-bench"};
  tm::Certificates certs = tm::MakeCertificates(dir.path());
  tm::Broker broker{dir.path(), certs};
};

Setup& Shared() {
  // Built on the first call and kept until the process exits. Each benchmark gets here before its
  // timed loop, so making certificates and starting the broker never count towards a rate.
  static Setup setup;
  return setup;
}

std::unique_ptr<mqtt::Client> ConnectOurs(const std::string& client_id) {
  Setup& s = Shared();
  voq::internal::orvanta::certmgmt::TLSCertificate source{s.certs.ca.cert, s.certs.client.cert, s.certs.client.key,
                                                          std::nullopt};
  auto tls = source.GetTLS(8883, "localhost", "1.2", true);
  if (!tls) throw std::runtime_error(tls.error().message());
  mqtt::ClientOptions options;
  options.Host = "localhost";
  options.Port = s.broker.port();
  options.ClientID = client_id;
  options.TLS = *tls;
  auto client = std::make_unique<mqtt::Client>(std::move(options));
  // Failure throws rather than returning null, so callers use the client without checking it.
  if (auto connected = client->Connect().Await(20s); !connected) throw std::runtime_error(connected.error().message());
  return client;
}

void OurClientPublishQoS1(benchmark::State& state) {
  auto client = ConnectOurs("bench-ours");
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    // Awaiting the token inside the loop keeps one publish in flight, so an iteration lasts a full
    // round trip to the broker and the rate follows latency rather than bandwidth.
    auto sent = client->Publish("bench/ours", 1, false, payload).Await(10s);
    if (!sent) {
      state.SkipWithError(sent.error().message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Wall time is used because the thread mostly waits for the PUBACK; rates over its CPU time would
// come out far too high.
BENCHMARK(OurClientPublishQoS1)->Arg(1024)->Arg(64 * 1024)->UseRealTime();

// A window of 20 publishes in flight (libmosquitto's default), then every acknowledgement awaited.
void OurClientPublishQoS1Window(benchmark::State& state) {
  constexpr int kWindow = 20;
  auto client = ConnectOurs("bench-window");
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  std::vector<mqtt::Token> tokens;
  for (auto _ : state) {
    tokens.clear();
    // All 20 publishes are issued before the first token is awaited, and the next 20 start only
    // once this loop's tokens are done. The load is therefore a series of bursts, not a sliding
    // window that refills with each PUBACK.
    for (int i = 0; i < kWindow; ++i) tokens.push_back(client->Publish("bench/window", 1, false, payload));
    for (auto& token : tokens) {
      if (!token.Await(10s)) state.SkipWithError("publish failed");
    }
  }
  // One iteration is a whole window: with 1024-byte payloads it counts 20 messages and 20480
  // bytes.
  state.SetItemsProcessed(state.iterations() * kWindow);
  state.SetBytesProcessed(state.iterations() * kWindow * state.range(0));
}
BENCHMARK(OurClientPublishQoS1Window)->Arg(1024)->Arg(64 * 1024)->UseRealTime();

void RawMosquittoPublishQoS1(benchmark::State& state) {
  // libmosquitto on its own: its TLS set-up, its own network thread, one publish at a time.
  Setup& s = Shared();
  const bool nodelay = state.range(1) != 0;
  // The two variants connect under different client ids, since an MQTT broker drops an existing
  // connection when another arrives with the same id.
  tm::RawPublisher raw({.client_id = nodelay ? "bench-raw-nodelay" : "bench-raw",
                        .port = s.broker.port(),
                        .ca_file = s.certs.ca.cert.string(),
                        .cert_file = s.certs.client.cert.string(),
                        .key_file = s.certs.client.key.string(),
                        .tcp_nodelay = nodelay});
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (!raw.PublishAndWait(payload)) {
      state.SkipWithError("raw publish failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The first argument is the payload size read by range(0), the second the TCP_NODELAY switch read
// by range(1).
BENCHMARK(RawMosquittoPublishQoS1)
    ->ArgNames({"bytes", "nodelay"})
    ->Args({1024, 1})
    ->Args({64 * 1024, 1})
    ->Args({1024, 0})
    ->Args({64 * 1024, 0})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
