#pragma once
// One row of the command table.
#include <functional>
#include <string>

#include "types/commands.h"

namespace voq::pkg::remote {

using types::CommandResult;

using types::CommandContext;

// Runs under the command call's context (see types/commands.h) and returns when it ends.
using CommandFunc = std::function<CommandResult(const CommandContext& ctx, const std::string& connection_id,
                                                const std::string& name, const std::string& payload)>;

struct CommandEntry {
  std::string command;
  CommandFunc function;
  bool audit = false;
};

}  // namespace voq::pkg::remote
