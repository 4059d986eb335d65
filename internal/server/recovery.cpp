/*
 * Turns whatever a handler throws into a JSON reply, and wraps successful results in their
 * envelope. Recovery runs the rest of the chain inside a try block, picks status and body by the
 * type of the exception, and hands them to ReplyError, which writes them only while the reply can
 * still be changed. Exceptions outside the known types are also logged, together with the request
 * as DumpRequest renders it.
 */
#include <exception>
#include <map>
#include <vector>

#include "internal/gofmt/gofmt.h"
#include "internal/plainlog/plainlog.h"
#include "internal/server/server.h"

namespace voq::internal::server {
namespace {

// Upper-cases the first letter and each letter after a hyphen and lower-cases the others, so
// "x-tRACE-id" becomes "X-Trace-Id". DumpRequest relies on this to match and group header names
// however the client spelled them.
std::string CanonicalHeaderKey(std::string_view name) {
  std::string key(name);
  bool upper = true;
  for (char& c : key) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return key;
}

// Only the status codes HTTP can carry; anything else becomes a plain server failure.
int ValidStatus(int code) {
  // For example 42 and 1000 both become 500, while 418 passes unchanged.
  return code >= 100 && code <= 999 ? code : 500;
}

void ReplyError(web::Call& call, int status, const nlohmann::json& body) {
  // Once a stream or an upgrade has begun, the status is on the wire: nothing can be said anymore.
  if (call.streaming() || call.upgraded()) return;
  // Drops what the handler wrote before it raised; otherwise the error would be mixed with a
  // half-made reply.
  call.clear_reply();
  call.json(status, body);
}

// Call only from inside a catch block: it rethrows the exception being handled, and a bare throw
// with none active ends the process.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string DumpRequest(const web::Request& request) {
  std::string dump = request.method.empty() ? "GET" : request.method;
  // The version is one number, major times ten plus minor: 11 prints as "HTTP/1.1".
  dump += " " + request.target + " HTTP/" + std::to_string(request.version / 10) + "." +
          std::to_string(request.version % 10) + "\r\n";
  dump += "Host: " + request.header("Host") + "\r\n";
  if (request.has_header("Transfer-Encoding")) {
    dump += "Transfer-Encoding: " + request.header("Transfer-Encoding") + "\r\n";
  }
  // Sorting by name makes the dump independent of arrival order across names; repeated headers
  // keep their relative order within the vector.
  std::map<std::string, std::vector<std::string>> sorted;
  for (const auto& [name, value] : request.headers) {
    std::string key = CanonicalHeaderKey(name);
    // Host and Transfer-Encoding were already written above; Trailer is left out of the dump.
    if (key == "Host" || key == "Transfer-Encoding" || key == "Trailer") continue;
    std::string line = value;
    // A line break inside a value would look like another header, so it becomes a space.
    for (char& c : line) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    // Credentials never reach the log.
    if (key == "Authorization" || key == "Proxy-Authorization" || key == "Cookie") line = "*";
    sorted[std::move(key)].push_back(std::move(line));
  }
  for (const auto& [key, values] : sorted) {
    for (const auto& value : values) dump += key + ": " + value + "\r\n";
  }
  dump += "\r\n";
  return dump;
}

web::Handler Recovery() {
  return [](web::Call& call) {
    try {
      call.next();
      return;
    } catch (const HttpError& e) {
      // Only the status line is corrected; the body still carries the code as raised.
      const int status = ValidStatus(e.Code());
      ReplyError(call, status, {{"error", {{"code", e.Code()}, {"message", e.Error()}}}});
    } catch (const PlainTextError& e) {
      ReplyError(call, 417, {{"error", {{"code", 100}, {"message", e.text()}}}});
    } catch (const std::string& text) {
      ReplyError(call, 417, {{"error", {{"code", 100}, {"message", text}}}});
    } catch (const char* text) {
      // Building a std::string from a null pointer is undefined, so a null text is answered as an
      // empty message.
      ReplyError(call, 417, {{"error", {{"code", 100}, {"message", std::string(text ? text : "")}}}});
    } catch (...) {
      plainlog::Print(gofmt::Sprintf("panic recovered:\n\n%s%s\n\n%s%s", DumpRequest(call.request()),
                                     CurrentExceptionText(),
                                     "(no stack trace: the failure was raised as a C++ exception)\n", "\x1b[0m"));
      ReplyError(call, 500, {{"message", "internal error"}});
    }
    // Reached only after one of the catches; a chain that ends normally has returned above.
    call.abort();
  };
}

void ReplyData(web::Call& call, int status, const nlohmann::json& value) {
  call.json(status, {{"data", value}});
}

void ReplyDataRaw(web::Call& call, int status, std::string_view value_json) {
  // The value is spliced in without parsing, so the caller must pass one complete JSON value; an
  // empty text would leave "data" without a value.
  std::string body = "{\"data\":";
  body.append(value_json).append("}");
  call.json_text(status, std::move(body));
}

}  // namespace voq::internal::server
