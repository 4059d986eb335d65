// The VPN's log download: how fast openvpn's log is deflated into the streamed zip archive (a log
// rotates at 5 MiB, so a download holds up to three of that size), and the settings record's
// encoding, which every status read and event does.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/voq/openvpn/config.h"
#include "pkg/voq/openvpn/zip_writer.h"

namespace {

using voq::pkg::voq::openvpn::OvpnConfig;
using voq::pkg::voq::openvpn::ZipWriter;

std::string LogText(std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    text += "2024-05-01 10:00:" + std::to_string(i % 60) + " us=" + std::to_string(i * 7919 % 100000) +
            " [server] Peer Connection Initiated with [AF_INET]198.51.100.7:1194\n";
  }
  text.resize(bytes);
  return text;
}

void BM_ZipLog(benchmark::State& state) {
  const std::string log = LogText(static_cast<std::size_t>(state.range(0)));
  std::size_t archive_bytes = 0;
  for (auto _ : state) {
    archive_bytes = 0;
    ZipWriter zip(
        [&](std::string_view data) {
          archive_bytes += data.size();
          return true;
        },
        4096);
    (void)zip.Create("OpenVPN-Log/openvpn.log", 0, 0644);
    for (std::size_t at = 0; at < log.size(); at += 32768) (void)zip.Write(std::string_view(log).substr(at, 32768));
    (void)zip.Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.counters["ratio"] = static_cast<double>(archive_bytes) / static_cast<double>(log.size());
}
BENCHMARK(BM_ZipLog)->Arg(1 << 20)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

void BM_EncodeConfig(benchmark::State& state) {
  OvpnConfig config;
  config.Version = "2.6.14";
  config.Status = "connected";
  config.Profile = "user.ovpn";
  config.Nwk = {"198.51.100.7", "10.8.0.6", "255.255.255.0", "10.8.0.1"};
  for (auto _ : state) benchmark::DoNotOptimize(voq::pkg::voq::openvpn::EncodeConfig(config, state.range(0) != 0));
}
BENCHMARK(BM_EncodeConfig)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
