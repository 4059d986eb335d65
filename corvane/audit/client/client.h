#pragma once
// The audit client: posts catalogue events to the platform's audit service on its Unix socket,
// after running the hooks of the event's id (the FIM re-baseline of configuration changes).
// Posting runs on the caller's thread, hooks included; nothing is retried or queued.
//
//   PostByService("Zelkor VOQ Client", "CI06", {{"serverName", "Zelkor VOQ Service"}}, "Zelkor VOQ Client");
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/pkg/orvanta/logger.h"
#include "corvane/pkg/orvanta/profile.h"
#include "internal/errors/error.h"
#include "internal/gofmt/gofmt.h"
#include "internal/task/context.h"
#include "internal/web/web.h"

namespace voq::corvane::audit::client {

using ContextPtr = ::voq::internal::task::ContextPtr;
using Arg = ::voq::internal::gofmt::Arg;

// The event's detail: encoded as a JSON object (keys sorted) when it has any entry.
using DetailMap = std::map<std::string, nlohmann::json>;

// Runs before an event of its id is posted, bounded by the context it is given.
using AuditHook = std::function<Result<>(const ContextPtr& context)>;

// The hooks by id, run in list order: "CU01" and "MA04" re-baseline the file-integrity monitor.
[[nodiscard]] const std::map<std::string, std::vector<AuditHook>, std::less<>>& Hooks();

// Looks the id up, formats the message (the template with the arguments when there are any and the
// template is not empty, else the template unchanged) and the detail, and posts with postRaw.
// "audit id is not found" for an id outside the catalogue (nothing runs, nothing is posted).
[[nodiscard]] Result<> post(std::string_view auditId, std::string_view source, std::string_view sourceIp,
                            const DetailMap& detail, std::initializer_list<Arg> args);

// Runs the id's hooks (a failing hook is logged and does not stop the post), then POSTs the entry
// to "/audits" on the audit socket. Only status 200 is success.
[[nodiscard]] Result<> postRaw(std::string_view auditId, std::string_view source, std::string_view sourceIp,
                               std::string_view message, std::string_view detail);

// Posts in the name of a service; the source address stays empty.
template <class... Args>
Result<> PostByService(std::string_view source, std::string_view auditId, const DetailMap& detail,
                       const Args&... args) {
  return post(auditId, source, "", detail, {Arg(args)...});
}

// Posts in the name of the user of an HTTP request (GetUserName, GetUserOrigin); without a request
// (nullptr) in the name of "System" with an empty source address.
[[nodiscard]] Result<> postByUser(const ::voq::internal::web::Call* call, std::string_view auditId,
                                  const DetailMap& detail, std::initializer_list<Arg> args);

template <class... Args>
Result<> PostByUser(const ::voq::internal::web::Call* call, std::string_view auditId, const DetailMap& detail,
                    const Args&... args) {
  return postByUser(call, auditId, detail, {Arg(args)...});
}
template <class... Args>
Result<> PostByUser(const ::voq::internal::web::Call& call, std::string_view auditId, const DetailMap& detail,
                    const Args&... args) {
  return postByUser(&call, auditId, detail, {Arg(args)...});
}

// Test seams: the profile that the FIM hook reads (GetProfile by default) and the log entry of the
// client (the library's logger with origin "auditcli" by default). Empty values restore them.
void SetProfileReaderForTesting(std::function<::voq::corvane::pkg::orvanta::Profile()> reader);
void SetLogEntryForTesting(std::optional<::voq::corvane::pkg::orvanta::Entry> entry);

}  // namespace voq::corvane::audit::client
