#pragma once
// The `af` command tree ("appliction framework"): `list` and `exec` of the framework's Lua
// functions. The library builds it; the program's root command does not offer it.
#include <CLI/CLI.hpp>
#include <iosfwd>
#include <memory>
#include <string>

#include "internal/errors/error.h"

namespace voq::corvane::af::pkg {

// The package's start-up step: the package file path and the tree's commands and flags.
void Init();
// The tree, once Init ran; a root command may add it with add_subcommand.
std::shared_ptr<CLI::App> Command();
// "productPackage" in "/var/orvanta/af/product".
const std::string& PackageFilePath();

// The two commands' bodies, printing to `out`.
Result<> List(std::ostream& out);
Result<> Exec(const std::string& function_name, const std::string& request, std::ostream& out);

}  // namespace voq::corvane::af::pkg
