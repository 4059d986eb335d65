#pragma once
// The tag hub's command tree `pellix`: `sub` prints tag changes from the tag bus, `pub` publishes
// one tag value, and `daemon` runs the tag hub under the phased bootstrap. The program's own root
// command does not offer it.
#include <CLI/CLI.hpp>
#include <memory>

namespace voq::corvane::pellix {

// A new tree (a tree is parsed once): a root command may add it with add_subcommand.
[[nodiscard]] std::shared_ptr<CLI::App> Command();

// The `daemon` command's body: boots the hub and returns once it has stopped.
void daemon();

}  // namespace voq::corvane::pellix
