#pragma once
// One row of the command table.
#include <functional>
#include <string>

#include "types/commands.h"

namespace voq::pkg::remote {

using types::CommandResult;

using CommandFunc =
    std::function<CommandResult(const std::string& connection_id, const std::string& name, const std::string& payload)>;

struct CommandEntry {
  std::string command;
  CommandFunc function;
  bool audit = false;
};

}  // namespace voq::pkg::remote
