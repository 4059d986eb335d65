/*
 * Builds the requests behind the four public calls and turns each answer into a Reply. PluginReq,
 * RemoteReq and Req differ only in the prefix and extra headers they hand to Local, which sends
 * over the Unix socket, while HTTPRequest builds its own request to a network address. Both routes
 * end in Finish, so status, text and error follow the same rules whichever call was used. The
 * settings are fetched anew on each call.
 */
#include "internal/orvanta/requests.h"

#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/util/settings.h"

namespace voq::internal::orvanta {
namespace {

// The order of the checks matters: without a response there is nothing to read, and body_error is
// tested before the status, so a 200 with body_error set still becomes 400 with empty text. A 204
// passes as success, a 302 is an error.
Reply Finish(const Result<httpclient::Response>& answer) {
  if (!answer) return {400, "", answer.error()};
  if (answer->body_error) return {400, "", *answer->body_error};
  if (answer->status < 200 || answer->status > 299) {
    return {answer->status, answer->body, gofmt::Errorf("code:%d, msg:%s", answer->status, answer->body)};
  }
  return {answer->status, DataText(answer->body), std::nullopt};
}

Reply Local(const ContextPtr& ctx, std::string_view prefix, std::string_view method, std::string_view path,
            std::string_view body, const httpclient::Headers& extra) {
  httpclient::Request request;
  request.method = std::string(method);
  request.url = "http://unix" + std::string(prefix) + std::string(path);
  request.unix_socket = util::GetCloudSetting().UnixSock;
  request.headers = extra;
  request.headers.emplace_back("Content-Type", "application/json");
  // An empty body leaves request.body unset, so callers pass "" to send none.
  if (!body.empty()) request.body = std::string(body);
  // The request carries "Connection: close", so the connection is not kept for a later call.
  request.keep_alive = false;
  request.context = ctx;
  return Finish(httpclient::Do(request));
}

}  // namespace

std::string DataText(std::string_view body) {
  auto value = jsonpath::Get(body, "data");
  return value.exists ? value.str() : "";
}

Reply PluginReq(const ContextPtr& ctx, std::string_view connection_id, std::string_view method, std::string_view path,
                std::string_view body) {
  return Local(ctx, util::GetCloudSetting().PluginAPIPrefix, method, path, body,
               {{"connectionid", std::string(connection_id)}});
}

Reply RemoteReq(const ContextPtr& ctx, std::string_view method, std::string_view path, std::string_view body) {
  return Local(ctx, util::GetCloudSetting().RemoteAPIPrefix, method, path, body, {});
}

Reply Req(const ContextPtr& ctx, std::string_view method, std::string_view path, std::string_view body) {
  return Local(ctx, util::GetCloudSetting().APIPrefix, method, path, body, {});
}

Reply HTTPRequest(const ContextPtr& ctx, std::string_view method, std::string_view path, std::string_view body) {
  const auto& setting = util::GetCloudSetting();
  httpclient::Request request;
  request.method = std::string(method);
  request.url = "http://" + setting.AppmanIP + "/api/v1" + std::string(path);
  // Header values go on the wire trimmed: an empty token gives "Bearer".
  std::string authorization = "Bearer " + setting.APIToken;
  while (!authorization.empty() && (authorization.back() == ' ' || authorization.back() == '\t')) authorization.pop_back();
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", authorization}};
  if (!body.empty()) request.body = std::string(body);
  request.context = ctx;
  return Finish(httpclient::Do(request));
}

}  // namespace voq::internal::orvanta
