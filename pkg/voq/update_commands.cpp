/*
 * Each command makes one HTTP request under the call's context and hands the reply to Finish, so
 * both report in the same form.
 */
#include "pkg/voq/update_commands.h"

#include <nlohmann/json.hpp>

#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/orvanta/requests.h"

namespace voq::pkg::voq {
namespace {

// A request counts as accepted when it carries no error; the reply's body is dropped.
types::CommandResult Finish(const internal::orvanta::Reply& reply) {
  if (reply.error) return {400, reply.error->message(), reply.error};
  return {200, "accepted", std::nullopt};
}

}  // namespace

types::CommandResult CheckOSUpdate(const types::CommandContext& ctx, const std::string&, const std::string&,
                                   const std::string&) {
  return Finish(internal::orvanta::Req(ctx, "GET", "/voq/update?check=true", ""));
}

types::CommandResult ExecOSUpdate(const types::CommandContext& ctx, const std::string&, const std::string&,
                                  const std::string& payload) {
  nlohmann::json names = nlohmann::json::array();
  // A payload of {"requestBody":[{"name":"a"},{"other":1}]} becomes ["a",""]: an element without a
  // name keeps its place.
  for (const auto& element : internal::jsonpath::Get(payload, "requestBody").array()) {
    names.push_back(element.get("name").str());
  }
  // With the replace handler, invalid UTF-8 in a name becomes U+FFFD; the default handler would
  // throw.
  const std::string body =
      internal::gofmt::HTMLEscapeJSON(names.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return Finish(internal::orvanta::Req(ctx, "PUT", "/voq/update", body));
}

}  // namespace voq::pkg::voq
