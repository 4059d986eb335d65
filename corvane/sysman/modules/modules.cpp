/*
 * Reports whether a module's service runs by starting `systemctl is-active` as a child process and
 * turning its exit into a result, and converts module records to and from JSON. Decoding is
 * lenient, since a member that is missing or not text becomes an empty string, while encoding
 * writes every field. The folder path and log entry are shared state that stays empty until Init
 * fills it.
 */
#include "corvane/sysman/modules/modules.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <optional>

#include "corvane/pkg/orvanta/logger.h"
#include "internal/base/spawn_attributes.h"
#include "internal/gofmt/gofmt.h"

extern char** environ;

namespace voq::corvane::sysman::modules {
namespace {

std::string modules_folder_path;
std::optional<pkg::orvanta::Entry> log_entry;

std::string StringAt(const nlohmann::json& in, const char* key) {
  // On a value that is no object, find gives end(), so each field then reads as empty instead of
  // throwing.
  auto it = in.find(key);
  return it != in.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void Init() {
  modules_folder_path = "/var/orvanta/services/modules";
  log_entry = pkg::orvanta::Logger().WithField("origin", "modules");
}

const std::string& ModulesFolderPath() { return modules_folder_path; }

Result<> Module::IsActive() const {
  // The service name is one argument of its own: no shell sees it.
  std::string program = "systemctl", verb = "is-active", service = Service;
  // argv needs writable char pointers, hence the local strings, which must outlive the spawn call.
  char* argv[] = {program.data(), verb.data(), service.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the exit status counts, so the state word and any messages the child prints are
  // discarded.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ::voq::internal::base::SpawnAttributes attributes;
  int spawned = posix_spawnp(&pid, "systemctl", &actions, attributes.get(), argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (spawned != 0) {
    return Fail(voq::internal::gofmt::Sprintf("exec: \"systemctl\": %s", std::generic_category().message(spawned)));
  }
  int status = 0;
  // A signal handler can interrupt the wait; the retry makes sure the child is reaped and status
  // is filled.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(voq::internal::gofmt::Sprintf("wait: %s", std::generic_category().message(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  // WEXITSTATUS has meaning only for a normal exit, so death by signal is sorted out first.
  if (WIFSIGNALED(status)) return Fail(voq::internal::gofmt::Sprintf("signal: %d", WTERMSIG(status)));
  return Fail(voq::internal::gofmt::Sprintf("exit status %d", WEXITSTATUS(status)));
}

void to_json(nlohmann::ordered_json& out, const Module& module) {
  out = nlohmann::ordered_json{{"name", module.Name},
                               {"displayName", module.DisplayName},
                               {"service", module.Service},
                               {"debName", module.DebName},
                               {"version", module.Version},
                               {"errorMessage", module.ErrorMessage},
                               {"status", module.Status},
                               {"startAt", module.StartedAt},
                               {"stopAt", module.StoppedAt}};
}

void from_json(const nlohmann::json& in, Module& module) {
  // Every field is assigned, so decoding into a used record clears what the input lacks.
  module.Name = StringAt(in, "name");
  module.DisplayName = StringAt(in, "displayName");
  module.Service = StringAt(in, "service");
  module.DebName = StringAt(in, "debName");
  module.Version = StringAt(in, "version");
  module.ErrorMessage = StringAt(in, "errorMessage");
  module.Status = StringAt(in, "status");
  module.StartedAt = StringAt(in, "startAt");
  module.StoppedAt = StringAt(in, "stopAt");
}

}  // namespace voq::corvane::sysman::modules
