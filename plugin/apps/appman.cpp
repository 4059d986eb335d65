/*
 * Sends requests to the application manager and reduces every outcome to one Reply of status, text
 * and error. AppmanCall and appman::Installation share Send and differ in the header that carries
 * the token; Read then sorts the outcome. Address and token are taken from the settings at each
 * call.
 */
#include "plugin/apps/appman.h"

#include "internal/util/settings.h"

namespace voq::plugin::apps {
namespace {

namespace httpclient = internal::httpclient;

// The answer as every call to the application manager reads it.
httpclient::Reply Read(const Result<httpclient::Response>& answer) {
  if (!answer) return {400, answer.error().message(), answer.error()};
  // Checked before the status, because a 200 whose body broke off must not pass for a complete
  // answer.
  if (answer->body_error) return {400, answer->body_error->message(), answer->body_error};
  // The body doubles as the error's text: a 404 with "no such app" gives 404, "no such app" and an
  // error saying the same.
  if (answer->status < 200 || answer->status > 299) return {answer->status, answer->body, Error(answer->body)};
  // Any 2xx becomes 200, so callers cannot tell a 201 or 204 apart.
  return {200, answer->body, std::nullopt};
}

httpclient::Reply Send(const internal::task::ContextPtr& ctx, std::string_view method, std::string_view path,
                       std::optional<std::string> body, httpclient::Headers headers) {
  return Read(httpclient::Do({.method = std::string(method),
                              .url = AppmanURL(path),
                              .headers = std::move(headers),
                              .body = std::move(body),
                              .keep_alive = false,
                              .context = ctx}));
}

}  // namespace

// Created on the first call and shared from then on; C++ makes this initialization happen once
// even with several threads.
const internal::util::Entry& Log() {
  static const internal::util::Entry log = internal::util::LogNew().WithField("origin", "appman");
  return log;
}

std::string AppmanURL(std::string_view path) {
  return "http://" + internal::util::GetCloudSetting().AppmanIP + std::string(path);
}

httpclient::Reply AppmanCall(const internal::task::ContextPtr& ctx, std::string_view method, std::string_view path,
                             std::optional<std::string> body) {
  return Send(ctx, method, path, std::move(body),
              {{"Authorization", "Bearer " + internal::util::GetCloudSetting().APIToken}});
}

Result<> appman::Installation(const internal::task::ContextPtr& ctx, std::string_view body) const {
  const auto reply = Send(ctx, "POST", "/api/v1/Installations", std::string(body),
                          {{"zk-api-token", internal::util::GetCloudSetting().APIToken}});
  // The status is dropped here; callers get only the error.
  if (reply.error) return std::unexpected(*reply.error);
  Log().Infof("install Job Created: %s", reply.body);
  return {};
}

appman appNew(types::RemoteWorker& worker) {
  return appman(worker);
}

}  // namespace voq::plugin::apps
