#pragma once
// The `core-db` command tree ("Core Database"): `show` prints the platform's core database. The
// library builds it; the program's root command does not offer it.
#include <CLI/CLI.hpp>
#include <iosfwd>
#include <memory>

namespace voq::corvane::sysman::core::database {

// The package's start-up step: its log entry and the `show` command.
void Init();
std::shared_ptr<CLI::App> Command();

// GET the core API's "/core-db" and print the body; failures are logged, never returned.
void Show(std::ostream& out);

}  // namespace voq::corvane::sysman::core::database
