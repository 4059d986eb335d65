#include "internal/qzlog/qzlog.h"

#include <string>

#include "corvane/audit/client/client.h"
#include "internal/util/redact.h"

namespace voq::internal::qzlog {
namespace {

namespace audit = ::voq::corvane::audit::client;

constexpr const char* kClientName = "Zelkor VOQ Client";

}  // namespace

void PostAppClientConnectionConnect(std::string_view source, std::string_view serverName, std::string_view state) {
  const char* id = "CI07";
  if (state == "connected") id = "CI06";
  if (state == "connectFailure") id = "CI08";
  (void)audit::PostByService(source, id, {{"serverName", std::string(serverName)}}, source);
}

void PostCommandReceive(std::string_view commandName, std::string_view payload, std::string_view response,
                        const std::optional<Error>& error) {
  // Payloads and replies carry credentials and pre-signed links (exports, platform calls); the audit
  // trail keeps their shape, not their secrets.
  audit::DetailMap detail = {
      {"commandName", std::string(commandName)},
      {"commandPayload", util::RedactJSON(payload)},
      {"commandResponse", util::RedactJSON(response)},
  };
  if (error) detail["errorMessage"] = error->message();
  (void)audit::PostByService(kClientName, "CM01", detail, commandName);
}

}  // namespace voq::internal::qzlog
