// A 256 MiB download from a loopback server into a file: DownloadFile (with its watchdog and byte
// counter) beside a plain libcurl transfer of the same file with the same 256 KiB receive buffer,
// with the rate ratio and the peak resident memory of each run (the peak is reset before each
// benchmark).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "bench/support/process_stats.h"
#include "bench/support/report.h"
#include "corvane/pkg/share/utils/utils.h"
#include "testing/fakeplatform/raw_peer.h"

namespace {

using voq::testing::fakeplatform::RawConnection;
using voq::testing::fakeplatform::RawPeer;
using voq::testing::fakeplatform::RawRequest;

constexpr std::size_t kFileBytes = std::size_t{256} << 20;
constexpr std::size_t kChunk = std::size_t{1} << 20;

struct Server {
  Server() {
    chunk.assign(kChunk, 'v');
    auto peer = RawPeer::ListenTcp([this](RawConnection& c, const RawRequest&) {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kFileBytes) + "\r\nConnection: close\r\n\r\n");
      for (std::size_t sent = 0; sent < kFileBytes; sent += kChunk) {
        if (!c.write(chunk)) return;
      }
    });
    if (!peer) std::abort();
    raw = std::move(*peer);
    std::string pattern = (std::filesystem::temp_directory_path() / "download-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~Server() {
    raw->stop();
    std::filesystem::remove_all(dir);
  }
  std::string url() const { return raw->base_url() + "/file"; }

  std::string chunk;
  std::unique_ptr<RawPeer> raw;
  std::string dir;
};

Server& TheServer() {
  static Server server;
  return server;
}

size_t ToFile(char* data, size_t size, size_t count, void* user) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(user));
}

void BM_DownloadFile(benchmark::State& state) {
  Server& server = TheServer();
  const std::string path = server.dir + "/download";
  voq::bench::support::ResetPeak();
  const voq::bench::support::ProcessCpu process_cpu;
  for (auto _ : state) {
    auto done = voq::corvane::pkg::share::utils::DownloadFile(path, server.url());
    if (!done) state.SkipWithError(done.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  process_cpu.Report(state, state.iterations());
  state.counters["peak_rss_kb"] = static_cast<double>(voq::bench::support::StatusKb("VmHWM:"));
}

void BM_PlainCurl(benchmark::State& state) {
  Server& server = TheServer();
  const std::string path = server.dir + "/plain";
  voq::bench::support::ResetPeak();
  const voq::bench::support::ProcessCpu process_cpu;
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    CURL* curl = curl_easy_init();
    const std::string url = server.url();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &ToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // The agent's whole-file downloads read 256 KiB at a time; the baseline gets the same buffer,
    // so the ratio compares the agent's own work, not two buffer sizes.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    std::fclose(file);
    if (rc != CURLE_OK) state.SkipWithError(curl_easy_strerror(rc));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  process_cpu.Report(state, state.iterations());
  state.counters["peak_rss_kb"] = static_cast<double>(voq::bench::support::StatusKb("VmHWM:"));
}

BENCHMARK(BM_PlainCurl)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadFile)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return voq::bench::support::RunBenchmarks(argc, argv, [](const voq::bench::support::Reporter& reporter) {
    reporter.Ratio("DownloadFile / plain libcurl", "BM_DownloadFile", "BM_PlainCurl", "bytes_per_second");
  });
}
