/*
 * Starts a list of phases in order, waits for the first quit or reset request and then stops the
 * phases in reverse. Boot blocks its caller while a separate task starts the phases, so a signal
 * is noticed even during a slow start. Signal handlers and a failed phase task both report through
 * Events. Stop waits for the tasks to end before it touches the services. The state behind mutex_
 * is copied under the lock and used outside it, because services and hooks may call back into
 * methods that lock it.
 */
#include "corvane/pkg/bootstrap/bootstrap.h"

#include <signal.h>

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>

#include "corvane/internal/utils/signals.h"
#include "corvane/pkg/bootstrap/banner.h"
#include "corvane/pkg/bootstrap/command.h"
#include "corvane/pkg/orvanta/profile.h"
#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pkg::bootstrap {

namespace task = voq::internal::task;
using ::voq::internal::gofmt::Sprintf;

// The first quit or reset request. Later ones are dropped and posting never blocks: the stop that
// the first one started may be waiting for the poster (the phase task).
class BootstrapImpl::Events {
 public:
  enum class Kind { Quit, Reset };

  void Post(Kind kind) {
    std::lock_guard lock(mutex_);
    if (first_) return;
    first_ = kind;
    cv_.notify_all();
  }
  // The request is not consumed, so a further call would return the same kind at once.
  Kind Wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return first_.has_value(); });
    return *first_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Kind> first_;
};

namespace {

// Rethrowing is the way to reach the object behind an exception_ptr. Anything not derived from
// std::exception has no text to read and gets a fixed one.
std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(std::move(fault));
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

BootstrapImpl::BootstrapImpl(const orvanta::LibLogger& logger, std::FILE* out)
    : log_(orvanta::Entry(&logger).WithField("origin", "bootstrap")),
      out_(out),
      ctx_(task::Context::WithCancel(task::Context::Background())),
      routerEngine_(std::make_shared<voq::internal::web::Router>()),
      events_(std::make_shared<Events>()) {}

// After a completed Stop nothing is left to join. The phase task is joined first because it is the
// one that adds to processTasks_.
BootstrapImpl::~BootstrapImpl() {
  if (phaseTask_.joinable()) phaseTask_.join();
  for (auto& thread : processTasks_) {
    if (thread.joinable()) thread.join();
  }
}

std::unique_ptr<BootstrapImpl> BootstrapNew() {
  return std::make_unique<BootstrapImpl>(orvanta::Logger());
}

void BootstrapImpl::SetLogo(std::string name, std::string logo) {
  name_ = std::move(name);
  logo_ = std::move(logo);
}

void BootstrapImpl::SetReadFdPath(std::string path) {
  readfd_ = std::move(path);
}

void BootstrapImpl::SetState(const std::string& state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

// The running state shows only while the state is "normal". With "reboot" the second value is
// "rebooting" whatever rstate_ holds, and a state not named here gives "processing".
std::pair<std::string, std::string> BootstrapImpl::GetState() {
  std::lock_guard lock(mutex_);
  if (state_ == "normal") return {state_, rstate_};
  if (state_ == "reboot") return {state_, "rebooting"};
  if (state_ == "upgrade") return {state_, "upgrading"};
  return {state_, "processing"};
}

void BootstrapImpl::SetRunningState(std::string state) {
  std::lock_guard lock(mutex_);
  rstate_ = std::move(state);
}

// Returns null for an unknown name and also for a slot whose service has not been built yet, so a
// service that asks while booting finds only those created before it. When a name occurs twice,
// the first slot wins.
std::shared_ptr<Service> BootstrapImpl::GetSvc(const std::string& name) {
  std::lock_guard lock(mutex_);
  for (const auto& phase : phases_) {
    for (const auto& slot : phase.Services) {
      if (slot.Name == name) return slot.service;
    }
  }
  return nullptr;
}

// A repeated name is logged as an error, yet the new hook still replaces the old one. The tables
// are ordered maps, so hooks run in the order of their names, not of registration.
void BootstrapImpl::RegisterHook(std::map<std::string, Hook>& table, const char* what, const std::string& name,
                                 Hook hook) {
  std::lock_guard lock(mutex_);
  if (table.contains(name)) log_.Errorf("%s function %s already registered", what, name);
  table[name] = std::move(hook);
}

void BootstrapImpl::RegisterPostStartFunc(const std::string& name, Hook hook) {
  RegisterHook(postStarts_, "post start", name, std::move(hook));
}

void BootstrapImpl::RegisterReadyFunc(const std::string& name, Hook hook) {
  RegisterHook(readys_, "ready", name, std::move(hook));
}

void BootstrapImpl::RegisterPreStopFunc(const std::string& name, Hook hook) {
  RegisterHook(preStops_, "pre start", name, std::move(hook));
}

void BootstrapImpl::Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void BootstrapImpl::Boot(std::vector<Phase> phases) {
  std::optional<std::string> fault;
  try {
    if (!logo_.empty()) Print(logo_ + "\n");
    // The handlers capture their own shared pointer, so the event object stays alive for as long
    // as a handler does.
    auto events = events_;
    auto quit = internal::utils::NotifySignals({SIGINT, SIGTERM}, [events](int) { events->Post(Events::Kind::Quit); });
    auto reset = internal::utils::NotifySignals({SIGHUP}, [events](int) { events->Post(Events::Kind::Reset); });
    {
      std::lock_guard lock(mutex_);
      phases_ = std::move(phases);
    }
    if (!readfd_.empty()) {
      // Removes a ready file left by an earlier run, so that the file appears only once this run
      // is ready. A missing file is no error.
      std::error_code error;
      std::filesystem::remove_all(readfd_, error);
    }
    SetRunningState("booting");
    // Counted before the task exists; otherwise Stop could find a count of zero and not wait for
    // it.
    wg_.add();
    phaseTask_ = std::jthread([this] { RunPhases(); });

    // Blocks until a signal arrives or the phase task fails. A reset asks systemd for a restart
    // with --no-block, since waiting for the restart would mean waiting for this very process to
    // end. Either kind then goes on to Stop.
    if (events_->Wait() == Events::Kind::Reset) {
      log_.Info("got signal to reset");
      (void)RunProgram({"systemctl", "restart", "orvanta-edge", "--no-block"});
    }
  } catch (...) {
    // The fault is kept rather than passed on, so that the orderly stop below still runs and can
    // log it.
    fault = FaultText(std::current_exception());
  }
  log_.Infof("%s is stopping", name_);
  if (auto stopped = Stop(fault); !stopped) log_.Error("failed to stop, err:" + stopped.error().message());
  log_.Infof("%s is stopped", name_);
}

// Catches everything so that wg_.done() is reached on both paths; without it Stop would wait
// forever. Posting a quit wakes Boot, which then stops whatever had been started.
void BootstrapImpl::RunPhases() {
  try {
    StartPhases();
  } catch (...) {
    const std::string fault = FaultText(std::current_exception());
    log_.Info(kPanicBanner);
    log_.Info(fault);
    PrintStack();
    log_.Info(kPanicBanner);
    events_->Post(Events::Kind::Quit);
  }
  wg_.done();
}

// Works on a copy of the phases, so mutex_ is free while services are built and started and they
// can call GetSvc. A service that cannot be built or started is logged and the boot goes on with
// the next one.
void BootstrapImpl::StartPhases() {
  std::vector<Phase> phases;
  {
    std::lock_guard lock(mutex_);
    phases = phases_;
  }
  const auto count = phases.size();
  for (std::size_t p = 0; p < count; ++p) {
    Phase& phase = phases[p];
    const auto plog = log_.WithField("phase", phase.Name);
    const auto number = p + 1;
    if (phase.Disable) {
      PrintBanner(out_, Sprintf("║ PHASE: %s(%d/%d) is %s)", phase.Name, number, count, "diasble"));
      continue;
    }
    PrintBanner(out_, Sprintf("║ PHASE: %s(%d/%d) is %s)", phase.Name, number, count, "starting"));
    if (phase.ForkProcess) {
      // Runs the process on this task, holding up the later phases until run() returns, unless
      // NoWait is set and Security.FIM.Enable is off.
      if (!phase.NoWait || orvanta::GetProfile().Security.FIM.Enable) {
        phase.ForkProcess->run();
      } else {
        // Raised before the task starts, for the same reason as in Boot.
        wg_.add();
        auto process = phase.ForkProcess;
        std::lock_guard lock(mutex_);
        processTasks_.emplace_back([this, process] {
          process->run();
          wg_.done();
        });
      }
    } else {
      const auto slots = phase.Services.size();
      for (std::size_t s = 0; s < slots; ++s) {
        const Metadata& slot = phase.Services[s];
        if (slot.Disable) {
          plog.Infof("SERVICE:%s(%d/%d) is diasble", slot.Name, s + 1, slots);
          continue;
        }
        plog.Infof("SERVICE:%s(%d/%d) is starting", slot.Name, s + 1, slots);
        auto service = slot.NewFunc(*this);
        {
          std::lock_guard lock(mutex_);
          // Stored in the shared phases_, not the local copy, because GetSvc and Stop look there.
          // It is stored before Start, so a service whose start fails is still stopped later.
          phases_[p].Services[s].service = service;
        }
        if (!service) {
          plog.Errorf("failed to start service:%s, err:%s", slot.Name, "empty");
          continue;
        }
        if (auto started = service->Start(); !started) {
          plog.Errorf("failed to start service:%s, err:%s", slot.Name, started.error().message());
          continue;
        }
        plog.Infof("SERVICE:%s(%d/%d) is started", slot.Name, s + 1, slots);
      }
    }
    PrintBanner(out_, Sprintf("║ PHASE: %s(%d/%d) is %s)", phase.Name, number, count, "ready"));
  }

  // Copied only now, after the phases, so that hooks registered by services while they were
  // starting are included. A hook added by one of these hooks is not in the copy and does not run.
  std::map<std::string, Hook> postStarts;
  std::map<std::string, Hook> readys;
  {
    std::lock_guard lock(mutex_);
    postStarts = postStarts_;
    readys = readys_;
  }
  RunHooks(postStarts, "POST START >> %s is starting", "POST START:%s is done(fail:%s)",
           "POST START << %s is done(success)");
  RunHooks(readys, "READY >> %s is starting", "READY:%s is done(fail:%s)", "READY << %s is done(success)");
  PrintBanner(out_, Sprintf("║ %s is Ready", name_));
  if (!readfd_.empty()) {
    // Opening the stream creates an empty file; its existence is the signal, and it comes only
    // after the ready hooks have run.
    std::ofstream file(readfd_, std::ios::trunc);
    std::error_code error;
    std::filesystem::permissions(readfd_, std::filesystem::perms(0644), error);
  }
  SetRunningState("ready");
}

void BootstrapImpl::RunHooks(const std::map<std::string, Hook>& hooks, const char* start, const char* fail,
                             const char* done) {
  // A failing hook is logged and the rest still run. The fail format takes the name and the error
  // text, the other two the name alone.
  for (const auto& [name, hook] : hooks) {
    log_.Infof(start, name);
    if (auto result = hook(); !result) {
      log_.Errorf(fail, name, result.error().message());
    } else {
      log_.Infof(done, name);
    }
  }
}

Result<> BootstrapImpl::Stop(const std::optional<std::string>& fault) {
  std::map<std::string, Hook> preStops;
  {
    std::lock_guard lock(mutex_);
    // Checked and set under one lock, so only the first caller does the work and a later one gets
    // success at once, even if the stop is still going on.
    if (stopped_) return {};
    stopped_ = true;
    rstate_ = "stopping";
    preStops = preStops_;
  }
  // These hooks run before the context is cancelled and before any service is stopped, so they can
  // still use the running services.
  for (const auto& [name, hook] : preStops) {
    if (auto result = hook(); !result) {
      log_.Errorf("failed to run pre stop func:%s, err:%s", name, result.error().message());
    } else {
      log_.Infof("PRE STOP:%s is done", name);
    }
  }
  if (fault) {
    log_.Info("\n\n" + std::string(kPanicBanner) + "\n");
    log_.Info(*fault);
    PrintStack();
    log_.Info("\n" + std::string(kPanicBanner) + "\n\n");
  }

  // The order matters: cancelling lets tasks that watch the context finish, and only after the
  // waits is phases_ final. Reading it earlier could miss a service that the phase task was still
  // adding.
  ctx_->cancel();
  wg_.wait();
  if (phaseTask_.joinable()) phaseTask_.join();
  std::vector<std::jthread> processTasks;
  {
    std::lock_guard lock(mutex_);
    // The tasks are taken out under the lock but joined outside it, so a task that needs mutex_ to
    // finish is not blocked.
    processTasks.swap(processTasks_);
  }
  processTasks.clear();  // joins them

  std::vector<Phase> phases;
  {
    std::lock_guard lock(mutex_);
    phases = phases_;
  }
  const auto count = phases.size();
  // Tests before it decrements, so the unsigned index never wraps: a count of 3 visits 2, 1 and 0,
  // and a count of 0 visits none.
  for (std::size_t p = count; p-- > 0;) {
    Phase& phase = phases[p];
    const auto plog = log_.WithField("phase", phase.Name);
    PrintBanner(out_, Sprintf("║ PHASE: %s(%d/%d) is %s)", phase.Name, p + 1, count, "stopping"));
    if (phase.ForkProcess) {
      phase.ForkProcess->stop();
    } else {
      const auto slots = phase.Services.size();
      for (std::size_t s = slots; s-- > 0;) {
        const Metadata& slot = phase.Services[s];
        plog.Infof("SERVICE:%s(%d/%d) is stopping", slot.Name, s + 1, slots);
        // The pointer is null for a slot that was disabled, gave no service or was not reached
        // before the stop; such a slot only gets a warning.
        if (slot.service) {
          if (auto stopped = slot.service->Stop(); !stopped) {
            plog.Errorf("failed to stop service:%s, err:%s", slot.Name, stopped.error().message());
          }
        } else {
          plog.Warnf("skip to stop service:%s, err: empty", slot.Name);
        }
        plog.Infof("SERVICE:%s(%d/%d) is stopped", slot.Name, s + 1, slots);
      }
    }
    PrintBanner(out_, Sprintf("║ PHASE: %s(%d/%d) is %s)", phase.Name, p + 1, count, "stopped"));
  }
  PrintBanner(out_, Sprintf("║ %s is stopped", name_));
  return {};
}

}  // namespace voq::corvane::pkg::bootstrap
