// voqclientd: the device-side cloud agent. With no arguments (or `daemon`) it runs the daemon;
// `conf`, `report` and `monitor` are small tools around it.
#include <csignal>
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "cmd/voqclientd/banner.h"
#include "cmd/voqclientd/commands.h"
#include "corvane/af/pkg/af.h"
#include "corvane/af/pkg/lib/lib.h"
#include "corvane/audit/client/client.h"
#include "corvane/audit/models/audit.h"
#include "corvane/pkg/orvanta/orvanta.h"
#include "corvane/pkg/platform/nel3/nel3.h"
#include "corvane/sysman/core/database/database.h"
#include "corvane/sysman/modules/modules.h"
#include "corvane/sysman/system/device/device.h"
#include "internal/util/settings.h"
#include "pkg/remote/memory.h"
#include "pkg/voq/environment.h"

namespace {

// The platform library's start-up and the settings with the API token, in that order, before any
// thread exists. Only the daemon runs it: it creates the platform's folders and asks the platform's
// authentication service, which a tool run by hand must not.
void StartUpDaemon() {
  // Before any thread: the service later sets these names while other threads read the environment.
  voq::pkg::voq::DefineEnvironment();
  // The account store logs through the process-wide default logger, on standard error.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("default"));
  voq::corvane::pkg::orvanta::Init();
  // The platform library's packages, each once, in the library's order. `af` and `core-db` are
  // built here but never added to the root command.
  (void)voq::corvane::audit::models::Catalogue();
  (void)voq::corvane::audit::client::Hooks();
  voq::corvane::sysman::modules::Init();
  voq::corvane::sysman::core::database::Init();
  voq::corvane::pkg::platform::nel3::Init();
  voq::corvane::af::pkg::lib::Init();
  voq::corvane::af::pkg::Init();
  voq::corvane::sysman::system::device::Init();
  (void)voq::internal::util::GetCloudSetting();
}

}  // namespace

int main(int argc, char** argv) {
  // The heap's arenas are fixed before the first thread allocates.
  voq::pkg::remote::SetUpHeap();

  // The command line first: help, a wrong flag and the tools touch nothing of the device.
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
    // The framework prints the error once, on standard error, with its hint at --help.
    return app.exit(e) == 0 ? 0 : 1;  // 0: --help
  }

  // Neither prints nor dials anything that needs the token.
  if (conf->parsed()) {
    (void)voq::internal::util::GetCloudSettingWithoutToken();
    return voq::cmd::RunConf(update);
  }
  if (monitor->parsed()) {
    (void)voq::internal::util::GetCloudSettingWithoutToken();
    return voq::cmd::RunMonitor();
  }
  // The report carries the token: the settings fetch it on first use.
  if (report->parsed()) return voq::cmd::RunReport(data);
  (void)daemon;
  StartUpDaemon();
  return voq::cmd::RunDaemon();
}
