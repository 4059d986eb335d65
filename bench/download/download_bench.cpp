// A 256 MiB download from a loopback server into a file: DownloadFile (with its watchdog and byte
// counter) beside a plain libcurl transfer of the same file, with the rate ratio and the peak
// resident memory of each run (the peak is reset before each benchmark).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "corvane/pkg/share/utils/utils.h"
#include "testing/fakeplatform/raw_peer.h"

namespace {

using voq::testing::fakeplatform::RawConnection;
using voq::testing::fakeplatform::RawPeer;
using voq::testing::fakeplatform::RawRequest;

constexpr std::size_t kFileBytes = std::size_t{256} << 20;
constexpr std::size_t kChunk = std::size_t{1} << 20;

// Resets the kernel's record of the process's peak resident memory.
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

long PeakKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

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
  ResetPeak();
  for (auto _ : state) {
    auto done = voq::corvane::pkg::share::utils::DownloadFile(path, server.url());
    if (!done) state.SkipWithError(done.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_rss_kb"] = static_cast<double>(PeakKb());
}

void BM_PlainCurl(benchmark::State& state) {
  Server& server = TheServer();
  const std::string path = server.dir + "/plain";
  ResetPeak();
  for (auto _ : state) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    CURL* curl = curl_easy_init();
    const std::string url = server.url();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &ToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    std::fclose(file);
    if (rc != CURLE_OK) state.SkipWithError(curl_easy_strerror(rc));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_rss_kb"] = static_cast<double>(PeakKb());
}

BENCHMARK(BM_PlainCurl)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadFile)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      const auto found = run.counters.find("bytes_per_second");
      if (found != run.counters.end()) rates_[run.benchmark_name()] = found->second.value;
    }
  }
  void PrintRatio() const {
    const auto subject = rates_.find("BM_DownloadFile/iterations:4/real_time");
    const auto baseline = rates_.find("BM_PlainCurl/iterations:4/real_time");
    if (subject == rates_.end() || baseline == rates_.end() || baseline->second == 0) return;
    std::printf("ratio DownloadFile / plain libcurl: %.2f\n", subject->second / baseline->second);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
