// voqclientd: the device-side cloud agent. With no arguments (or `daemon`) it runs the daemon;
// `conf`, `report` and `monitor` are small tools around it.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "cmd/voqclientd/banner.h"
#include "cmd/voqclientd/commands.h"
#include "corvane/pkg/orvanta/orvanta.h"
#include "internal/util/settings.h"

int main(int argc, char** argv) {
  // Start-up of the platform library and the settings, in that order, before any thread exists.
  // The account store logs through the process-wide default logger, on standard error.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("default"));
  voq::corvane::pkg::orvanta::Init();
  (void)voq::internal::util::GetCloudSetting();

  CLI::App app("\nZelkor Cloud Service\n", "remoted");
  app.require_subcommand(0, 1);

  std::string update;
  auto* conf = app.add_subcommand("conf", "configure application");
  conf->add_option("-u,--update", update, "property update json obj");

  auto* daemon = app.add_subcommand("daemon", "Run daemon");
  auto* monitor = app.add_subcommand("monitor", "monitor services");

  std::string data;
  auto* report = app.add_subcommand("report", "report openvpn status");
  report->add_option("-d,--data", data, "api data");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int code = app.exit(e);
    if (code == 0) return 0;  // --help
    std::cout << e.what() << "\n";
    return 1;
  }

  if (conf->parsed()) return voq::cmd::RunConf(update);
  if (report->parsed()) return voq::cmd::RunReport(data);
  if (monitor->parsed()) return voq::cmd::RunMonitor();
  (void)daemon;
  return voq::cmd::RunDaemon();
}
