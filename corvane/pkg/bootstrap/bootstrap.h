#pragma once
// A small start-up framework for a daemon made of services. Boot starts the phases in order on a
// task of its own (each phase either a list of in-process services or one supervised child
// process), runs the post-start and ready hooks, writes the ready file, and waits for the first
// SIGINT, SIGTERM or SIGHUP (SIGHUP first asks the platform to restart its main unit); then
// everything stops in the reverse order. A fault (an exception) while starting is shown with its
// stack and turned into the same orderly stop.
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/pkg/bootstrap/process.h"
#include "corvane/pkg/orvanta/logger.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "internal/task/wait_group.h"
#include "internal/web/web.h"

namespace voq::corvane::pkg::bootstrap {

using Hook = std::function<Result<>()>;

class Service {
 public:
  virtual ~Service() = default;
  virtual Result<> ResetDefault() = 0;
  virtual Result<> Start() = 0;
  virtual Result<> Stop() = 0;
  virtual std::string Version() = 0;
};

// What a service may use of the bootstrap that runs it.
class Bootstrap {
 public:
  virtual ~Bootstrap() = default;
  [[nodiscard]] virtual voq::internal::task::ContextPtr Context() = 0;
  // (state, running state); see BootstrapImpl::GetState.
  [[nodiscard]] virtual std::pair<std::string, std::string> GetState() = 0;
  [[nodiscard]] virtual std::shared_ptr<Service> GetSvc(const std::string& name) = 0;
  virtual void RegisterPostStartFunc(const std::string& name, Hook hook) = 0;
  virtual void RegisterReadyFunc(const std::string& name, Hook hook) = 0;
  [[nodiscard]] virtual std::shared_ptr<voq::internal::web::Router> Router() = 0;
  virtual void SetState(const std::string& state) = 0;
};

using ServiceNewFunc = std::function<std::shared_ptr<Service>(Bootstrap&)>;

// One service slot of a phase.
struct Metadata {
  std::string Name;
  ServiceNewFunc NewFunc;
  // Kept for the record: services always start one after another.
  bool Concurrent = false;
  // The service made at start; none until then.
  std::shared_ptr<Service> service;
  bool Disable = false;
};

struct Phase {
  std::vector<Metadata> Services;
  std::string Name;
  bool Disable = false;
  // A phase with a process runs only the process; its services are ignored.
  std::shared_ptr<Process> ForkProcess;
  bool NoWait = false;
};

class BootstrapImpl final : public Bootstrap {
 public:
  // A bootstrap that logs through `logger` (the library's process-wide one by default) and prints
  // its banners on `out`.
  explicit BootstrapImpl(const orvanta::LibLogger& logger, std::FILE* out = stdout);
  ~BootstrapImpl() override;
  BootstrapImpl(const BootstrapImpl&) = delete;
  BootstrapImpl& operator=(const BootstrapImpl&) = delete;

  void SetLogo(std::string name, std::string logo);
  void SetReadFdPath(std::string path);
  void SetState(const std::string& state) override;
  // The running state is the bootstrap's own ("booting", "ready", "stopping") while the state is
  // "normal"; "rebooting" for "reboot", "upgrading" for "upgrade", "processing" for anything else.
  [[nodiscard]] std::pair<std::string, std::string> GetState() override;
  [[nodiscard]] voq::internal::task::ContextPtr Context() override { return ctx_; }
  // Never served by the bootstrap itself.
  [[nodiscard]] std::shared_ptr<voq::internal::web::Router> Router() override { return routerEngine_; }
  [[nodiscard]] std::shared_ptr<Service> GetSvc(const std::string& name) override;
  void RegisterPostStartFunc(const std::string& name, Hook hook) override;
  void RegisterReadyFunc(const std::string& name, Hook hook) override;
  void RegisterPreStopFunc(const std::string& name, Hook hook);

  // The daemon's whole life: returns once it has stopped.
  void Boot(std::vector<Phase> phases);
  // Stops everything (see Boot); `fault` is the text of a fault being unwound, if any. Later
  // calls do nothing. Never an error.
  Result<> Stop(const std::optional<std::string>& fault = std::nullopt);

 private:
  class Events;

  void RunPhases();
  void StartPhases();
  void RunHooks(const std::map<std::string, Hook>& hooks, const char* start, const char* fail, const char* done);
  void RegisterHook(std::map<std::string, Hook>& table, const char* what, const std::string& name, Hook hook);
  void SetRunningState(std::string state);
  void Print(std::string_view text);

  orvanta::Entry log_;
  std::FILE* out_;
  std::string name_;
  std::string logo_;
  std::string readfd_;
  voq::internal::task::ContextPtr ctx_;
  std::shared_ptr<voq::internal::web::Router> routerEngine_;

  // Guards the phases' service slots, the hook tables and the states.
  std::mutex mutex_;
  std::vector<Phase> phases_;
  voq::internal::task::WaitGroup wg_;
  std::map<std::string, Hook> postStarts_;
  std::map<std::string, Hook> preStops_;
  std::map<std::string, Hook> readys_;
  std::string state_;
  std::string rstate_;
  bool stopped_ = false;

  std::shared_ptr<Events> events_;
  std::jthread phaseTask_;
  // Phases whose process runs without being waited for.
  std::vector<std::jthread> processTasks_;
};

// A bootstrap on the library's process-wide logger, printing on standard output.
[[nodiscard]] std::unique_ptr<BootstrapImpl> BootstrapNew();

}  // namespace voq::corvane::pkg::bootstrap
