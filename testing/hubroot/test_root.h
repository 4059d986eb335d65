#pragma once
// The tests' root command "remoted" with the tag hub's tree `pellix` under it.
#include <CLI/CLI.hpp>
#include <memory>
#include <string>
#include <vector>

namespace voq::testing::hubroot {

// Where the daemon serves the hub's routes unless PELLIX_SOCKET names another socket.
inline constexpr const char* kDefaultSocket = "/run/ovx/pellix.sock";

[[nodiscard]] std::unique_ptr<CLI::App> TestRoot();

// Points the hub at the socket, then parses and runs the arguments (without the program's name)
// as the program would; gives the exit status.
int Run(const std::vector<std::string>& args, const std::string& socket);

}  // namespace voq::testing::hubroot
