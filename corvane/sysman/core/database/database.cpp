/*
 * Builds the command tree around Show, which fetches the core database over HTTP and prints it.
 * Init must run before Command, which returns a null pointer until then. Show can also be called
 * directly, because the log entry it needs is created on first use.
 */
#include "corvane/sysman/core/database/database.h"

#include <iostream>
#include <optional>

#include "corvane/pkg/orvanta/defaults.h"
#include "corvane/pkg/orvanta/logger.h"
#include "internal/gofmt/gofmt.h"
#include "internal/httpclient/client.h"

namespace voq::corvane::sysman::core::database {
namespace {

std::shared_ptr<CLI::App> core_db_command;
std::optional<pkg::orvanta::Entry> log_entry;

const pkg::orvanta::Entry& Log() {
  if (!log_entry) log_entry = pkg::orvanta::Logger().WithField("origin", "core-db");
  return *log_entry;
}

}  // namespace

void Show(std::ostream& out) {
  voq::internal::httpclient::Request request;
  // The address comes from the current defaults at each call, so a changed default takes effect on
  // the next Show.
  request.url = voq::internal::gofmt::Sprintf("http://%s%s/core-db", pkg::orvanta::CurrentDefaults()->core_address,
                                         "/api/v1");
  request.headers = {{"Content-Type", "application/json"}};
  request.keep_alive = false;
  auto response = voq::internal::httpclient::Do(request);
  if (!response) {
    Log().Info("failed to show data, err:" + response.error().message());
    return;
  }
  if (response->status == 200) {
    out << response->body << "\n";
    return;
  }
  // Status and body are joined without a separator: 404 with "gone" logs as "404gone".
  Log().Info("failed to show data, response:" + std::to_string(response->status) + response->body);
}

void Init() {
  (void)Log();
  core_db_command = std::make_shared<CLI::App>("Core Database", "core-db");
  core_db_command->require_subcommand(0, 1);
  core_db_command->add_subcommand("show", "show core database content")->callback([] { Show(std::cout); });
}

std::shared_ptr<CLI::App> Command() { return core_db_command; }

}  // namespace voq::corvane::sysman::core::database
