// The helper's side: it serves one request at a time until the daemon closes its socket. Its
// memory is capped with RLIMIT_DATA, so a program that grows without end makes an allocation fail;
// libjq would then abort, and the helper ends with an exit status that says so instead. It keeps
// compiled programs by text and compile environment, so a group's format compiles once per helper.
//
// This runs before main and before the static objects of the executable are built: it uses only
// the C and C++ libraries, libjq and function-local state.
#include "internal/jq/helper.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "internal/jq/engine.h"
#include "internal/jq/recently_used.h"
#include "internal/jq/wire.h"

extern char** environ;

namespace voq::internal::jq {
namespace {

// A request is the daemon's own: the bound only keeps a broken peer from making the helper
// allocate at will.
constexpr std::uint32_t kMaxRequest = 1U << 30;

extern "C" void OutOfMemory(void*) {
  ::_exit(kExitOutOfMemory);
}

bool ReadAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The daemon closing its end (or dying) ends the helper.
std::string ReadFrame(int fd) {
  char field[wire::kLengthSize];
  if (!ReadAll(fd, field, sizeof field)) ::_exit(0);
  const std::uint32_t size = wire::FrameLength(field);
  if (size > kMaxRequest) ::_exit(kExitBadRequest);
  std::string body(size, '\0');
  if (!ReadAll(fd, body.data(), body.size())) ::_exit(0);
  return body;
}

// The data size the helper holds now (VmData in kB, as bytes): the budget goes on top of it, so
// that what the binary maps at start (a sanitizer's shadow memory among it) is not counted.
std::size_t DataSize() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  unsigned long long kilobytes = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmData: %llu kB", &kilobytes) == 1) break;
  }
  std::fclose(status);
  return static_cast<std::size_t>(kilobytes) * 1024;
}

void SetLimit(int resource, rlim_t soft) {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || soft < limit.rlim_max ? soft : limit.rlim_max;
  (void)::setrlimit(resource, &limit);
}

// The CPU limit of the next run: what the helper has used so far plus the run's budget rounded up,
// plus a second. Only the soft limit moves (SIGXCPU ends the helper there), so it can rise again.
void SetCPULimit(std::chrono::milliseconds budget) {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return;
  const auto used = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1);
  const auto seconds = static_cast<rlim_t>((budget.count() + 999) / 1000);
  SetLimit(RLIMIT_CPU, used + seconds + 1);
}

// Replaces the whole environment with "NAME=value\0..." (the helper has one thread).
void ApplyEnvironment(std::string_view text) {
  ::clearenv();
  while (!text.empty()) {
    const std::size_t end = text.find('\0');
    const std::string entry(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    (void)::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
  }
  // clearenv leaves no table at all, and jq's `env` walks environ without looking.
  static char* empty[] = {nullptr};
  if (environ == nullptr) environ = empty;
}

// The daemon's time zone, for the C library's local time. Programs may not see TZ or TZDIR among
// their variables, yet localtime and strflocaltime must give what they give in the daemon: the
// zone is loaded with both set, and both are removed again before a program compiles or runs. A
// program's own strftime("%Z") makes the C library read TZ again (and so fall back to the system's
// zone), so the zone is loaded afresh before each run; when nothing changed that costs a compare.
class TimeZone {
 public:
  TimeZone() {
    if (const char* zone = std::getenv("TZ")) zone_ = zone;
    if (const char* folder = std::getenv("TZDIR")) folder_ = folder;
  }

  void Load() const {
    if (!zone_) return;
    (void)::setenv("TZ", zone_->c_str(), 1);
    if (folder_) (void)::setenv("TZDIR", folder_->c_str(), 1);
    ::tzset();
    (void)::unsetenv("TZ");
    (void)::unsetenv("TZDIR");
  }

 private:
  std::optional<std::string> zone_;
  std::optional<std::string> folder_;
};

class Helper {
 public:
  explicit Helper(const HelperLimits& limits) : limits_(limits), cache_(limits.Programs) {}

  wire::Reply Handle(const wire::Request& request) {
    wire::Reply reply;
    std::string key = wire::ProgramKey(request);
    Program* program = cache_.find(key);
    if (program == nullptr) {
      useEnvironment(request.CompileEnv);
      timeZone_.Load();
      auto compiled = Program::Compile(request.Program);
      if (!compiled) {
        reply.Code = wire::ReplyCode::kCompileError;
        reply.Error = compiled.error().message();
        return reply;
      }
      program = cache_.add(std::move(key), std::move(*compiled));
      program->OnOutOfMemory(OutOfMemory);
    }
    if (request.Kind == wire::RequestKind::kCompile) return reply;

    useEnvironment(request.RunEnv);
    timeZone_.Load();
    SetCPULimit(limits_.Time);
    Output out = program->Run(request.Input);
    // An error's text is the program's to choose (error("…")): it counts with the output.
    if (out.Text.size() + (out.Err ? out.Err->message().size() : 0) > limits_.Output) {
      reply.Code = wire::ReplyCode::kOutputTooLarge;
      return reply;
    }
    reply.Text = std::move(out.Text);
    if (out.Err) {
      reply.Code = wire::ReplyCode::kError;
      reply.Error = out.Err->message();
    }
    return reply;
  }

 private:
  void useEnvironment(const std::string& text) {
    if (environment_ && *environment_ == text) return;
    ApplyEnvironment(text);
    environment_ = text;
  }

  const HelperLimits limits_;
  // Read before the first request replaces the environment.
  const TimeZone timeZone_;
  RecentlyUsed<Program> cache_;
  std::optional<std::string> environment_;
};

[[noreturn]] void Serve(const HelperLimits& limits) {
  // A crash of a program is reported by its signal; a core file of a daemon-sized image is not
  // wanted on a device.
  SetLimit(RLIMIT_CORE, 0);
  if (limits.Memory > 0) SetLimit(RLIMIT_DATA, static_cast<rlim_t>(DataSize() + limits.Memory));
  if (!WriteAll(kHelperSocket, std::string_view(&kHelperReady, 1))) ::_exit(0);
  Helper helper(limits);
  for (;;) {
    std::string frame;
    try {
      const std::string body = ReadFrame(kHelperSocket);
      const auto request = wire::ParseRequest(body);
      if (!request) ::_exit(kExitBadRequest);
      frame = wire::Frame(helper.Handle(*request));
    } catch (const std::bad_alloc&) {
      ::_exit(kExitOutOfMemory);
    }
    if (!WriteAll(kHelperSocket, frame)) ::_exit(0);
  }
}

std::optional<unsigned long long> Number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return std::nullopt;
  return value;
}

// glibc hands the program's arguments to the functions of .init_array. The priority puts this
// before the executable's own static constructors (libraries linked statically among them), which
// a helper does not need.
__attribute__((constructor(101))) void BecomeHelperWhenAsked(int argc, char** argv, char** /*envp*/) {
  if (argc != 6 || argv == nullptr || std::strcmp(argv[1], kHelperMarker) != 0) return;
  struct stat socket_status {};
  if (::fstat(kHelperSocket, &socket_status) != 0 || !S_ISSOCK(socket_status.st_mode)) return;
  const auto memory = Number(argv[2]);
  const auto time = Number(argv[3]);
  const auto output = Number(argv[4]);
  const auto programs = Number(argv[5]);
  if (!memory || !time || !output || !programs) ::_exit(kExitBadRequest);
  HelperLimits limits;
  limits.Memory = static_cast<std::size_t>(*memory);
  limits.Time = std::chrono::milliseconds(*time);
  limits.Output = static_cast<std::size_t>(*output);
  limits.Programs = static_cast<std::size_t>(*programs);
  Serve(limits);
}

}  // namespace

std::vector<std::string> HelperArguments(const HelperLimits& limits) {
  return {kHelperMarker, std::to_string(limits.Memory), std::to_string(limits.Time.count()),
          std::to_string(limits.Output), std::to_string(limits.Programs)};
}

}  // namespace voq::internal::jq
