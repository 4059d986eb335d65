#pragma once
// What the command table and the desired relay need of particular plugins. A plugin offers these
// by implementing the interface beside `Plugin`; the worker finds them by the plugin's name.
//
// A command runs inside the worker's handler of the cloud's command call, and the worker cannot
// stop while a handler runs. Every command function therefore takes the call's context and runs
// all its work under it, every request it makes included: the context ends when the caller gives
// up or the worker stops, and the command then returns promptly with whatever failure it has.
#include <optional>
#include <string>

#include "internal/errors/error.h"
#include "internal/task/context.h"

namespace voq::types {

using CommandContext = internal::task::ContextPtr;

// The answer of a command: an HTTP-like code (200 success, 202 accepted, 400 failure), a reply
// text and an error.
struct CommandResult {
  int code = 400;
  std::string reply;
  std::optional<Error> error;
};

// The twin plugin ("devicedb").
class TwinCommands {
 public:
  virtual ~TwinCommands() = default;
  virtual void DesiredHandler(const std::string& connection_id, const std::string& key, const std::string& data) = 0;
  virtual CommandResult DoTwinClearCommand(const CommandContext& ctx, const std::string& connection_id,
                                           const std::string& name, const std::string& payload) = 0;
};

// The message upload plugin ("message uploader").
class MessageCommands {
 public:
  virtual ~MessageCommands() = default;
  virtual CommandResult DoMessageControlCommand(const CommandContext& ctx, const std::string& connection_id,
                                                const std::string& name, const std::string& payload) = 0;
};

// The software-upgrade plugin ("appman").
class SoftwareUpgradeCommands {
 public:
  virtual ~SoftwareUpgradeCommands() = default;
  virtual CommandResult DoSoftwareUpgrade(const CommandContext& ctx, const std::string& connection_id,
                                          const std::string& name, const std::string& payload) = 0;
};

// The platform-API pass-through and reboot plugin ("apiV1").
class APIv1Commands {
 public:
  virtual ~APIv1Commands() = default;
  virtual CommandResult DoOrvantaAPIv1(const CommandContext& ctx, const std::string& connection_id,
                                       const std::string& name, const std::string& payload) = 0;
  virtual CommandResult DoSystemRebootCommand(const CommandContext& ctx, const std::string& connection_id,
                                              const std::string& name, const std::string& payload) = 0;
};

}  // namespace voq::types
