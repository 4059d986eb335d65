/*
 * Sends HTTP requests to the platform's REST API over TCP and to local services over Unix sockets.
 * Request builds its URL with BaseURL and PathJoin, UnixHttp addresses a socket, and both pass an
 * answer that arrived through FromAnswer, which turns it into a Reply. GetCoreTokenV2 goes another
 * way: it takes the raw response from PostServiceAuth and reads the token out of its body.
 * Addresses and time limits come from CurrentDefaults(), asked anew on each call, so no state is
 * kept here between calls.
 */
#include "corvane/pkg/orvanta/request.h"

#include "corvane/pkg/orvanta/defaults.h"
#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"

namespace voq::corvane::pkg::orvanta {
namespace {

namespace httpclient = voq::internal::httpclient;
namespace task = voq::internal::task;

// The body error is looked at before the status: a 200 whose body broke off becomes a 500 with
// empty text, so a caller never takes half an answer for a whole one. Outside 200 to 299,
// redirects such as 302 included, the Reply carries both the body and an error made from it.
Reply FromAnswer(httpclient::Response answer) {
  if (answer.body_error) return Reply{500, "", answer.body_error};
  if (answer.status >= 200 && answer.status <= 299) return Reply{answer.status, std::move(answer.body), std::nullopt};
  // The error has to be built before the next line moves the body away.
  Error error(GetErrorMessage(answer.status, answer.body));
  return Reply{answer.status, std::move(answer.body), std::move(error)};
}

}  // namespace

std::string ToString(OriginType origin) {
  switch (origin) {
    case OriginType::originCore:
      return "originCore";
    case OriginType::originApp:
      return "originApp";
    case OriginType::originInternal:
      return "originInternal";
  }
  return {};
}

std::string BaseURL(OriginType origin) {
  const auto defaults = CurrentDefaults();
  switch (origin) {
    case OriginType::originCore:
      return ::voq::internal::gofmt::Sprintf("http://%s/api/v1", defaults->core_address);
    case OriginType::originApp:
      return ::voq::internal::gofmt::Sprintf("http://%s/api/v1", defaults->app_address);
    case OriginType::originInternal:
      return ::voq::internal::gofmt::Sprintf("http://%s/api", defaults->core_address);
  }
  return {};
}

std::string PathJoin(const std::vector<std::string>& pieces) {
  // The separator is chosen once for the whole list: {"a", "b", "c"} gives "a/b/c", but {"a",
  // "/b", "c"} gives "a/bc". An empty second piece counts as having no slash, so {"a", ""} gives
  // "a/".
  const std::string_view separator = pieces.size() >= 2 && pieces[1].starts_with('/') ? "" : "/";
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += separator;
    joined += pieces[i];
  }
  return joined;
}

// With status 400, {"error":{"message":"invalid input, err: bad name"}} gives "bad name". The same
// body with status 404 comes back whole, as does a 400 without that field.
std::string GetErrorMessage(int status, std::string_view body) {
  constexpr std::string_view kPrefix = "invalid input, err: ";
  const auto reason = voq::internal::jsonpath::Get(body, "error.message");
  if (status == 400 && reason.exists) {
    std::string message = reason.str();
    if (message.starts_with(kPrefix)) message.erase(0, kPrefix.size());
    return message;
  }
  return std::string(body);
}

Reply Request(const task::ContextPtr& context, OriginType origin, std::string_view token, std::string_view method,
              std::string_view path, std::string_view body) {
  task::ContextPtr bounded = context;
  // The deadline context is made here when the caller gave none, and is therefore cancelled here
  // too, once the exchange is over. A caller's own context must not be cancelled, as other work
  // may hang on it.
  if (!bounded) bounded = task::Context::WithTimeout(task::Context::Background(), CurrentDefaults()->request_bound);

  httpclient::Request request{
      .method = std::string(method),
      .url = PathJoin({BaseURL(origin), std::string(path)}),
      .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(token)}},
      .keep_alive = false,
      .context = bounded,
  };
  if (!body.empty()) request.body = std::string(body);
  auto answer = httpclient::Do(request);
  if (!context) bounded->cancel();  // releases the deadline
  // No status came from the peer, so 400 stands in for one; the error text tells it from a real
  // 400.
  if (!answer) return Reply{400, "", answer.error()};
  return FromAnswer(std::move(*answer));
}

// The host "unix" merely completes the URL, as socket_path says where to connect. Unlike Request,
// the time limit is set here even when the caller gives a context, so whichever ends first stops
// the call.
Reply UnixHttp(const task::ContextPtr& context, std::string_view socket_path, std::string_view method,
               std::string_view path, std::string_view body) {
  httpclient::Request request{
      .method = std::string(method),
      .url = "http://unix" + std::string(path),
      .unix_socket = std::string(socket_path),
      .keep_alive = false,
      .timeout = CurrentDefaults()->unix_http_bound,
      .context = context,
  };
  if (!body.empty()) request.body = std::string(body);
  auto answer = httpclient::Do(request);
  if (!answer) return Reply{500, "", answer.error()};
  return FromAnswer(std::move(*answer));
}

Result<httpclient::Response> PostServiceAuth(std::string_view name, const task::ContextPtr& context) {
  // Kept in a local because the failure text below names the same socket that was asked.
  const std::string socket = CurrentDefaults()->auth_socket;
  httpclient::Request request{
      .method = "POST",
      .url = "http://unix/services/auth",
      .unix_socket = socket,
      .headers = {{"Content-Type", "application/json"}},
      // The name is quoted as JSON, so a name can never change the document's shape.
      .body = ::voq::internal::gofmt::Sprintf("{\"name\": %s,\"source\":\"preinstall\"}",
                                              ::voq::internal::gofmt::JSONQuote(name)),
      .keep_alive = false,
      .context = context,
  };
  auto answer = httpclient::Do(request);
  // The transport's text names a host and port, never the socket that did not answer.
  if (!answer) {
    return Fail(::voq::internal::gofmt::Sprintf("the authentication service's socket %s does not answer: %v", socket,
                                                answer.error()));
  }
  return answer;
}

std::string TokenFromAuthReply(std::string_view body) {
  return voq::internal::jsonpath::Get(body, "data.token").str();
}

std::string GetCoreTokenV2() {
  auto answer = PostServiceAuth("core");
  // Stricter than FromAnswer: a status other than 200, even 201, gives an empty token, and so does
  // a body that was not read whole.
  if (!answer || answer->status != 200 || answer->body_error) return {};
  return TokenFromAuthReply(answer->body);
}

}  // namespace voq::corvane::pkg::orvanta
