// Publishes a stream of tag changes from a process of its own: TOPICS int32 topics
// ("bench/s<k>/t<n>"), RATE changes per second spread over 100 slices a second, for SECONDS
// seconds; prints the changes published and the rate reached.
//   pellix_load TOPICS RATE SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "vartek/tagf.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pellix_load TOPICS RATE SECONDS\n");
    return 2;
  }
  const long topics = std::atol(argv[1]);
  const long rate = std::atol(argv[2]);
  const long seconds = std::atol(argv[3]);
  auto client = voq::vartek::NewClientProv("bench");
  if (!client || topics <= 0 || rate <= 0) return 1;
  std::vector<std::string> sources;
  std::vector<std::string> tags;
  for (long n = 0; n < topics; ++n) {
    sources.push_back("s" + std::to_string(n / 100));
    tags.push_back("t" + std::to_string(n % 100));
  }
  constexpr int kSlicesPerSecond = 100;
  const long perSlice = rate / kSlicesPerSecond;
  const auto start = std::chrono::steady_clock::now();
  long published = 0;
  long failed = 0;
  long next = 0;
  for (long slice = 0; slice < seconds * kSlicesPerSecond; ++slice) {
    for (long n = 0; n < perSlice; ++n, ++next) {
      const long topic = next % topics;
      const auto value = voq::vartek::NewValue(static_cast<std::int32_t>(next));
      if ((*client)->Publish("bench", sources[topic], tags[topic], value, voq::vartek::kInt32, 0)) {
        ++published;
      } else {
        ++failed;
      }
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(1000 / kSlicesPerSecond) * (slice + 1));
  }
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("published %ld changes (%ld failed) in %.1f s: %.0f changes/s\n", published, failed, elapsed,
              published / elapsed);
  (void)(*client)->Delete();
  return failed == 0 ? 0 : 1;
}
