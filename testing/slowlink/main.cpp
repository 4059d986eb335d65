// slowlink: a TCP proxy that makes a link slow, for end-to-end runs and benchmarks (the kernel of a
// test machine may have no netem). Every chunk read from one side is written to the other no
// earlier than its arrival plus the delay, in order, in each direction; a round trip over it takes
// twice the delay. It prints one line when it listens, then one line per connection opened and
// closed, each headed by the Unix time in seconds, and runs until SIGINT or SIGTERM.
//
//   slowlink --listen HOST:PORT --target HOST:PORT [--delay MS] [--bandwidth BITS_PER_SECOND]
//            [--buffer BYTES]
//
// --delay: one way, in each direction (0 unless given). --bandwidth: the most each direction
// carries a second (no bound unless given). --buffer: what one direction holds before it stops
// reading its side (16 MiB unless given).
#include <pthread.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "testing/slowlink/slow_link.h"

namespace {

using voq::testing::slowlink::SlowLink;
using voq::testing::slowlink::SlowLinkOptions;

bool ParseNumber(std::string_view text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// HOST:PORT, with an IPv6 host in brackets ("[::1]:8883").
bool SplitAddress(std::string_view text, std::string& host, int& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t number = 0;
  if (!ParseNumber(text.substr(colon + 1), number) || number > 65535) return false;
  std::string_view name = text.substr(0, colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  host = std::string(name);
  port = static_cast<int>(number);
  return true;
}

int Usage(const std::string& problem) {
  std::fprintf(stderr,
               "slowlink: %s\n"
               "usage: slowlink --listen HOST:PORT --target HOST:PORT [--delay MS] [--bandwidth BITS_PER_SECOND]\n"
               "                [--buffer BYTES]\n",
               problem.c_str());
  return 2;
}

// Seconds since the epoch with microseconds: the benchmarks set these beside other programs' times.
std::string Now() {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(micros / 1'000'000),
                static_cast<long long>(micros % 1'000'000));
  return text;
}

void PrintLine(std::string_view line) {
  const std::string text = Now() + " " + std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  SlowLinkOptions options;
  bool have_listen = false, have_target = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Usage("missing value for " + flag);
    const std::string value = argv[++i];
    std::uint64_t number = 0;
    if (flag == "--listen") {
      if (!SplitAddress(value, options.listen_host, options.listen_port)) return Usage("bad address " + value);
      have_listen = true;
    } else if (flag == "--target") {
      if (!SplitAddress(value, options.target_host, options.target_port)) return Usage("bad address " + value);
      have_target = true;
    } else if (flag == "--delay") {
      // Up to a day: a longer hold is no link, and the sum with the clock must not overflow.
      if (!ParseNumber(value, number) || number > 86'400'000) return Usage("bad delay " + value);
      options.delay = std::chrono::milliseconds(number);
    } else if (flag == "--bandwidth") {
      if (!ParseNumber(value, number)) return Usage("bad bandwidth " + value);
      options.bits_per_second = number;
    } else if (flag == "--buffer") {
      if (!ParseNumber(value, number) || number == 0 || number > (std::uint64_t{1} << 32))
        return Usage("bad buffer " + value);
      options.direction_buffer_bytes = static_cast<std::size_t>(number);
    } else {
      return Usage("unknown flag " + flag);
    }
  }
  if (!have_listen || !have_target) return Usage("--listen and --target are needed");

  // The signals are taken by sigwait below; block them before the link's thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto link = SlowLink::Start(options, PrintLine);
  if (!link) {
    std::fprintf(stderr, "slowlink: %s\n", link.error().c_str());
    return 1;
  }
  const std::string bandwidth = options.bits_per_second == 0
                                    ? std::string("no bandwidth bound")
                                    : std::to_string(options.bits_per_second) + " bit/s each way";
  PrintLine("listening on " + options.listen_host + ":" + std::to_string((*link)->port()) + " for " +
            options.target_host + ":" + std::to_string(options.target_port) + ", " +
            std::to_string(options.delay.count()) + " ms each way, " + bandwidth);

  int signal_number = 0;
  while (sigwait(&signals, &signal_number) != 0) {
  }
  link->reset();
  PrintLine("stopped by signal " + std::to_string(signal_number));
  return 0;
}
