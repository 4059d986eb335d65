#include "internal/jq/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/file_descriptor.h"
#include "internal/base/spawn_attributes.h"
#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"
#include "internal/jq/helper.h"
#include "internal/jq/recently_used.h"
#include "internal/util/environment.h"

extern char** environ;

namespace voq::internal::jq {
namespace {

using Clock = std::chrono::steady_clock;

// The helper is the program's own binary; /proc/self/exe still opens it after the file on disk was
// replaced by an update, so helper and daemon are always the same build.
constexpr const char* kSelf = "/proc/self/exe";

Output Failed(std::string message, ErrorCode code) {
  Output out;
  out.Err = Error(std::move(message), code);
  return out;
}

std::string MiB(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) != 0) return std::to_string(bytes) + " bytes";
  return std::to_string(bytes >> 20) + " MiB";
}

// What a helper starts with. It is the daemon's own binary, so it needs the dynamic loader's
// variables to find and load the libraries the daemon found (a device may keep them in a folder
// named by LD_LIBRARY_PATH), and the time zone's, so that local time in a program is the daemon's;
// a sanitizer reads its options at start. Nothing else of the daemon's environment goes to the
// helper, and the helper replaces its environment with each request's before a program compiles
// or runs, so programs see only their own variables.
bool KeptForTheHelper(std::string_view name) {
  static constexpr std::string_view kKept[] = {"LD_LIBRARY_PATH", "LD_PRELOAD", "TZ", "TZDIR"};
  return std::find(std::begin(kKept), std::end(kKept), name) != std::end(kKept) || name.ends_with("SAN_OPTIONS");
}

std::vector<std::string> HelperEnvironment() {
  std::vector<std::string> kept;
  util::EnvironmentReadLock environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals != std::string_view::npos && KeptForTheHelper(text.substr(0, equals))) kept.emplace_back(text);
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer ends a process whose allocation fails with a report of its own; given a null
  // pointer instead, libjq reports it through the helper's handler, as in a plain build. A crash
  // that a program causes is the helper's expected end, not a finding: it dies of its signal at
  // once instead of waiting for a symbolised report.
  std::string helper_options = "allocator_may_return_null=1 handle_segv=0 handle_abort=0 symbolize=0";
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory aside (256 MiB by default) and that counts against the
  // helper's memory cap: an ordinary format over large batches would reach it.
  helper_options += " quarantine_size_mb=8";
  const std::string options = "ASAN_OPTIONS=";
#else
  const std::string options = "TSAN_OPTIONS=";
#endif
  auto found = std::find_if(kept.begin(), kept.end(), [&](const std::string& text) { return text.starts_with(options); });
  if (found == kept.end()) {
    kept.push_back(options + helper_options);
  } else {
    *found += " " + helper_options;
  }
#endif
  return kept;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Waits until fd has events or the deadline passes; false at the deadline.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd poll_fd{fd, events, 0};
    const int ready = ::poll(&poll_fd, 1, left > 60000 ? 60000 : static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read or write that follows reports it
  }
}

}  // namespace

// One helper process and the daemon's end of its socket. Used by one run at a time.
class Runner::Process {
 public:
  static Result<std::unique_ptr<Process>> Start(const Limits& limits, const task::ContextPtr& context) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      return std::unexpected(Error("jq: cannot start the helper: " + base::ErrnoText(errno), kHelperUnavailable));
    }
    base::FileDescriptor ours(ends[0]);
    base::FileDescriptor theirs(ends[1]);

    HelperLimits helper_limits;
    helper_limits.Memory = limits.Memory;
    helper_limits.Time = limits.Time;
    helper_limits.Output = limits.Output;
    helper_limits.Programs = limits.Programs;
    std::vector<std::string> arguments = HelperArguments(helper_limits);
    arguments.insert(arguments.begin(), "voq-jq-helper");
    std::vector<std::string> environment = HelperEnvironment();
    auto argv = Pointers(arguments);
    auto envp = Pointers(environment);

    // The socket first: the standard descriptors may be what socketpair just gave. Every other
    // descriptor of the daemon stays out of the helper.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), kHelperSocket);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // A program's `stderr` output would go to the daemon's log otherwise.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, kHelperSocket + 1);
    base::SpawnAttributes attributes;
    // Made before the spawn: once the child runs, nothing may throw before it has an owner.
    auto process = std::unique_ptr<Process>(new Process(std::move(ours), limits.Programs));
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, kSelf, &actions, attributes.get(), argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      return std::unexpected(Error("jq: cannot start the helper: " + base::ErrnoText(spawned), kHelperUnavailable));
    }
    process->pid_ = pid;
    theirs.close();
    if (::fcntl(process->socket_.get(), F_SETFL, O_NONBLOCK) != 0) {
      return std::unexpected(Error("jq: cannot start the helper: " + base::ErrnoText(errno), kHelperUnavailable));
    }

    // Ready once it has set its limits; a helper that cannot start says so by ending.
    char ready = 0;
    std::size_t have = 0;
    const Outcome outcome =
        process->transfer([&] { return process->receive(&ready, 1, have); }, POLLIN, Clock::now() + limits.Startup,
                          context);
    if (outcome == Outcome::kCancelled) return std::unexpected(Error(context->err(), kCanceled));
    if (outcome != Outcome::kDone || ready != kHelperReady) {
      process->end();
      return std::unexpected(Error("jq: cannot start the helper: " + process->why(), kHelperUnavailable));
    }
    return process;
  }

  ~Process() { end(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] bool alive() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // True once the helper has ended by itself (while it waited for a run, the kernel's OOM killer
  // for one); it is reaped then.
  bool ended() {
    if (pid_ <= 0) return true;
    const auto status = collect(WNOHANG);
    if (!status) return false;
    status_ = *status;
    return true;
  }

  // Sends one request and reads the reply within the time budget, plus the compile's time when
  // the helper has yet to compile the program. `delivered` turns false when the helper was gone
  // before it had the whole request: the program never ran.
  Output exchange(const wire::Request& request, const std::string& frame, const Limits& limits,
                  const task::ContextPtr& context, bool& delivered) {
    try {
      return exchangeOnce(request, frame, limits, context, delivered);
    } catch (...) {
      // Half-way through a reply the helper cannot serve another run.
      end();
      throw;
    }
  }

 private:
  Output exchangeOnce(const wire::Request& request, const std::string& frame, const Limits& limits,
                      const task::ContextPtr& context, bool& delivered) {
    delivered = true;
    std::string key = wire::ProgramKey(request);
    const bool compiled = compiled_.find(key) != nullptr;
    const auto deadline = Clock::now() + limits.Time + (compiled ? std::chrono::milliseconds(0) : limits.Compile);
    std::size_t done = 0;
    Outcome outcome = transfer([&] { return send(frame, done); }, POLLOUT, deadline, context);
    if (outcome == Outcome::kEnded) delivered = false;
    char field[wire::kLengthSize];
    if (outcome == Outcome::kDone) {
      done = 0;
      outcome = transfer([&] { return receive(field, sizeof field, done); }, POLLIN, deadline, context);
    }
    std::string body;
    if (outcome == Outcome::kDone) {
      const std::uint32_t size = wire::FrameLength(field);
      // The helper bounds text and error together; the room beyond is the frame's own fields.
      if (size > limits.Output + 64) {
        end();
        return Failed("jq: the helper gave a reply past its bound", kHelperCrashed);
      }
      body.resize(size);
      done = 0;
      outcome = transfer([&] { return receive(body.data(), body.size(), done); }, POLLIN, deadline, context);
    }
    switch (outcome) {
      case Outcome::kDone:
        break;
      case Outcome::kCancelled:
        return Failed(context->err(), kCanceled);
      case Outcome::kTimedOut:
        return Failed(gofmt::Sprintf("jq: the program ran past its time budget of %v", limits.Time), kTimeBudget);
      case Outcome::kEnded:
        return ended(limits);
    }
    const auto reply = wire::ParseReply(body);
    if (!reply) {
      end();
      return Failed("jq: the helper gave a broken reply", kHelperCrashed);
    }
    // The helper keeps what compiled; the mirror follows it.
    if (!compiled && reply->Code != wire::ReplyCode::kCompileError) compiled_.add(std::move(key), true);
    Output out;
    switch (reply->Code) {
      case wire::ReplyCode::kOutput:
        out.Text = std::move(reply->Text);
        break;
      case wire::ReplyCode::kError:
      case wire::ReplyCode::kCompileError:
        out.Text = std::move(reply->Text);
        out.Err = Error(std::move(reply->Error));
        break;
      case wire::ReplyCode::kOutputTooLarge:
        out.Err = Error("jq: the program's output passed its bound of " + MiB(limits.Output), kOutputBudget);
        break;
    }
    return out;
  }

  // How a step of a transfer went: all of it moved, the socket would block, the helper is gone.
  enum class Step { kDone, kBlocked, kGone };
  // How a whole transfer ended. In every case but kDone the helper has been reaped.
  enum class Outcome { kDone, kTimedOut, kCancelled, kEnded };

  Process(base::FileDescriptor socket, std::size_t programs) : socket_(std::move(socket)), compiled_(programs) {}

  Step send(const std::string& data, std::size_t& sent) {
    return Move(data.size(), sent, [&](std::size_t at) {
      return ::send(socket_.get(), data.data() + at, data.size() - at, MSG_NOSIGNAL);
    });
  }

  Step receive(char* data, std::size_t size, std::size_t& have) {
    return Move(size, have, [&](std::size_t at) { return ::recv(socket_.get(), data + at, size - at, 0); });
  }

  // Moves bytes with io (one send or recv from an offset) until size of them have moved.
  template <class Io>
  static Step Move(std::size_t size, std::size_t& moved, Io io) {
    while (moved < size) {
      const ssize_t n = io(moved);
      if (n > 0) {
        moved += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Step::kBlocked;
      } else {
        return Step::kGone;
      }
    }
    return Step::kDone;
  }

  // Repeats step until it is done, waiting on the socket between tries. The caller's context
  // ending kills the helper, whose closed socket then ends the wait; the deadline kills it too.
  template <class Fn>
  Outcome transfer(Fn step, short events, Clock::time_point deadline, const task::ContextPtr& context) {
    std::atomic<bool> cancelled{false};
    const pid_t pid = pid_;
    auto hook = context->on_cancel([&cancelled, pid] {
      cancelled.store(true);
      ::kill(pid, SIGKILL);
    });
    for (;;) {
      const Step result = step();
      if (result == Step::kDone) {
        // The hook may have killed the helper after the last byte moved: then it is gone all the
        // same and may not serve another run.
        hook.reset();
        if (!cancelled.load()) return Outcome::kDone;
        status_ = reap();
        return Outcome::kCancelled;
      }
      if (result == Step::kBlocked && WaitFor(socket_.get(), events, deadline)) continue;
      // Past the deadline, or the helper is gone (ended by itself, or killed by the hook). A
      // helper that has ended keeps its status through the kill: it is not reaped yet.
      ::kill(pid_, SIGKILL);
      hook.reset();
      status_ = reap();
      if (cancelled.load()) return Outcome::kCancelled;
      return result == Step::kBlocked ? Outcome::kTimedOut : Outcome::kEnded;
    }
  }

  // Why a helper that was reaped by transfer ended.
  [[nodiscard]] std::string why() const {
    if (WIFEXITED(status_)) return gofmt::Sprintf("it ended with status %d", WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) {
      const char* name = ::sigabbrev_np(WTERMSIG(status_));
      return gofmt::Sprintf("it was ended by SIG%s", name != nullptr ? name : "?");
    }
    return "it did not answer";
  }

  // The error of a run whose helper ended by itself.
  [[nodiscard]] Output ended(const Limits& limits) const {
    if (WIFEXITED(status_) && WEXITSTATUS(status_) == kExitOutOfMemory) {
      return Failed("jq: the program ran past its memory budget of " + MiB(limits.Memory), kMemoryBudget);
    }
    if (WIFSIGNALED(status_) && WTERMSIG(status_) == SIGXCPU) {
      return Failed(gofmt::Sprintf("jq: the program ran past its time budget of %v", limits.Time), kTimeBudget);
    }
    return Failed("jq: the program crashed the helper: " + why(), kHelperCrashed);
  }

  // Reaps the helper (which must have ended or been killed); its wait status.
  int reap() {
    if (pid_ <= 0) return 0;
    // A helper still waiting for a request ends when its socket closes.
    socket_.close();
    return collect(0).value_or(0);
  }

  // The helper's wait status once it has ended (waitpid with options); none while it still runs.
  // Once collected, the helper is gone: its pid and its socket are let go.
  std::optional<int> collect(int options) {
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid_, &status, options)) < 0 && errno == EINTR) {
    }
    if (got == 0) return std::nullopt;
    pid_ = -1;
    socket_.close();
    return status;
  }

  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    status_ = reap();
  }

  pid_t pid_ = -1;
  base::FileDescriptor socket_;
  int status_ = 0;
  // The programs the helper has compiled, as its own cache holds them.
  RecentlyUsed<bool> compiled_;
};

// A helper held by one run. It goes back to the runner however the run ends, an exception
// included, so that the count of live helpers stays true.
class Runner::Lease {
 public:
  Lease(Runner& runner, std::unique_ptr<Process> process) : runner_(runner), process_(std::move(process)) {
    std::lock_guard lock(runner_.mutex_);
    ++runner_.running_;
  }
  ~Lease() {
    {
      std::lock_guard lock(runner_.mutex_);
      --runner_.running_;
    }
    runner_.release(std::move(process_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  Process* operator->() const { return process_.get(); }

 private:
  Runner& runner_;
  std::unique_ptr<Process> process_;
};

Runner::Runner(Limits limits) : limits_(limits) {
  idle_.reserve(std::max<std::size_t>(limits_.Helpers, 1));
}

Runner::~Runner() = default;

Runner& Runner::Default() {
  static Runner* const runner = new Runner();
  return *runner;
}

std::size_t Runner::Started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::size_t Runner::Running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t Runner::Waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::vector<pid_t> Runner::IdleHelpers() const {
  std::lock_guard lock(mutex_);
  std::vector<pid_t> pids;
  for (const auto& process : idle_) pids.push_back(process->pid());
  return pids;
}

Result<std::unique_ptr<Runner::Process>> Runner::acquire(const task::ContextPtr& context) {
  std::unique_ptr<Process> gone;  // reaped after the lock is released
  {
    // The hook goes after the lock is released: its callback takes the same mutex.
    auto hook = context->wake_on_cancel(mutex_, available_);
    std::unique_lock lock(mutex_);
    const auto has_room = [&] { return !idle_.empty() || live_ < limits_.Helpers; };
    if (!has_room() && waiting_ >= limits_.Waiting) {
      return std::unexpected(Error("jq: every helper is busy and the queue of runs is full", kHelpersBusy));
    }
    ++waiting_;
    available_.wait(lock, [&] { return context->done() || has_room(); });
    --waiting_;
    if (context->done()) return std::unexpected(Error(context->err(), kCanceled));
    if (!idle_.empty()) {
      auto process = std::move(idle_.back());
      idle_.pop_back();
      if (!process->ended()) return process;
      // It died while it waited; a new one takes its place.
      gone = std::move(process);
      --live_;
    }
    ++live_;
    ++started_;
  }
  // The place is given back on every way out but a started helper, a throw included.
  struct Place {
    Runner& runner;
    bool kept = false;
    ~Place() {
      if (kept) return;
      {
        std::lock_guard lock(runner.mutex_);
        --runner.live_;
      }
      runner.available_.notify_one();
    }
  } place{*this};
  auto started = Process::Start(limits_, context);
  place.kept = started.has_value();
  return started;
}

void Runner::release(std::unique_ptr<Process> process) noexcept {
  {
    std::lock_guard lock(mutex_);
    if (process && !process->ended()) {
      idle_.push_back(std::move(process));
    } else {
      --live_;
    }
  }
  available_.notify_one();
}

Output Runner::Run(const wire::Request& request, const task::ContextPtr& context) {
  if (context->done()) return Failed(context->err(), kCanceled);
  if (request.Input.size() > limits_.Input) {
    return Failed("jq: the input passed its bound of " + MiB(limits_.Input), kOutputBudget);
  }
  const std::string frame = wire::Frame(request);
  for (int attempt = 0;; ++attempt) {
    auto process = acquire(context);
    if (!process) {
      Output out;
      out.Err = process.error().code() != 0 ? process.error() : Error(process.error().message(), kHelperUnavailable);
      return out;
    }
    Lease lease(*this, std::move(*process));
    bool delivered = true;
    Output out = lease->exchange(request, frame, limits_, context, delivered);
    // A helper that died before it had the request cost the program nothing: once more, on
    // another helper. Only once: a helper that cannot take a request twice is not by chance.
    if (!delivered && attempt == 0 && !context->done()) continue;
    return out;
  }
}

}  // namespace voq::internal::jq
