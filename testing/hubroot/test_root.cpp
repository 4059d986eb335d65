/*
 * Builds a command tree with the hub's commands under one root and runs it on given arguments. Run
 * changes process-wide hub defaults first, so a later call in the same process starts from the
 * socket set by the earlier one.
 */
#include "testing/hubroot/test_root.h"

#include <algorithm>
#include <iostream>

#include "corvane/pellix/command.h"
#include "corvane/pellix/helper/defaults.h"

namespace voq::testing::hubroot {

std::unique_ptr<CLI::App> TestRoot() {
  auto root = std::make_unique<CLI::App>("\nZelkor Cloud Service\n", "remoted");
  root->require_subcommand(0, 1);
  root->add_subcommand(corvane::pellix::Command());
  return root;
}

int Run(const std::vector<std::string>& args, const std::string& socket) {
  // Works on a copy, so every default except the socket path is kept.
  auto defaults = *corvane::pellix::helper::CurrentHubDefaults();
  defaults.socket_path = socket;
  corvane::pellix::helper::SetHubDefaults(std::move(defaults));

  auto root = TestRoot();
  // CLI11 takes a vector of arguments last first: "pellix sub" must be handed over as {"sub",
  // "pellix"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root->parse(reversed);
  } catch (const CLI::ParseError& error) {
    // A request for help also arrives as a ParseError; exit prints what belongs to the error and
    // gives the status, 0 for help.
    return root->exit(error);
  }
  return 0;
}

}  // namespace voq::testing::hubroot
