#pragma once
// The jq helper: a copy of the program's own binary, started with a marker argument, that runs jq
// programs for the daemon over a socket. A function of this library that runs before main's work
// recognises the marker, so the daemon and every test binary that links the library can be their
// own helper; the helper never returns to main.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace voq::internal::jq {

// argv[1] of a helper.
inline constexpr const char* kHelperMarker = "--voq-jq-helper";
// The helper's end of its socket.
inline constexpr int kHelperSocket = 3;
// The byte a helper sends once it is ready for requests.
inline constexpr char kHelperReady = 'R';

// Exit statuses that say why a helper ended by itself.
inline constexpr int kExitOutOfMemory = 90;
inline constexpr int kExitBadRequest = 91;

// What bounds one helper: its memory beyond what it held when it started, the CPU time of one run
// (a backstop: the daemon's own clock ends a run first), the size of one output, and how many
// compiled programs it keeps.
struct HelperLimits {
  std::size_t Memory = 0;
  std::chrono::milliseconds Time{0};
  std::size_t Output = 0;
  std::size_t Programs = 0;
};

// The helper's command line after the program's path.
[[nodiscard]] std::vector<std::string> HelperArguments(const HelperLimits& limits);

}  // namespace voq::internal::jq
