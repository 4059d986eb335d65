#pragma once
// Error replies of the local HTTP API. A handler that fails raises an HttpError (or a plain text);
// the Recovery middleware turns whatever a handler raises into the JSON reply and keeps serving.
//
//   HttpError              -> its Code(), {"error":{"code":Code(),"message":Error()}}
//   PlainTextError         -> 417, {"error":{"code":100,"message":text}}
//   (a thrown std::string or const char* counts as plain text too)
//   anything else          -> logged with "panic recovered:", 500 {"message":"internal error"}
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "internal/gofmt/gofmt.h"
#include "internal/web/web.h"

namespace voq::internal::server {

// An error that carries an HTTP status.
class HttpError : public std::exception {
 public:
  [[nodiscard]] virtual int Code() const = 0;
  [[nodiscard]] virtual std::string Error() const = 0;
};

// The one implementation of HttpError.
class httpError : public HttpError {  // NOLINT(readability-identifier-naming)
 public:
  httpError(int status, std::string text) : code(status), message(std::move(text)) {}
  [[nodiscard]] int Code() const override { return code; }
  [[nodiscard]] std::string Error() const override { return message; }
  [[nodiscard]] const char* what() const noexcept override { return message.c_str(); }

  int code;
  std::string message;
};

// A plain text raised by a handler.
class PlainTextError : public std::exception {
 public:
  explicit PlainTextError(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Raises an httpError with status 400 and the formatted message; does not return.
template <class... Args>
[[noreturn]] void HTTPErrorBadRequest(std::string_view format, const Args&... args) {
  throw httpError(400, gofmt::Sprintf(format, args...));
}

// Raises an httpError with any status; does not return.
template <class... Args>
[[noreturn]] void RaiseHttpError(int code, std::string_view format, const Args&... args) {
  throw httpError(code, gofmt::Sprintf(format, args...));
}

// Raises a plain text (answered 417 with code 100); does not return.
[[noreturn]] inline void RaisePlainText(std::string text) {
  throw PlainTextError(std::move(text));
}

// The recovery middleware: wraps the rest of the chain.
web::Handler Recovery();

// The success envelope {"data": value}.
void ReplyData(web::Call& call, int status, const nlohmann::json& value);
// The success envelope around a value that is already serialised JSON, kept byte for byte.
void ReplyDataRaw(web::Call& call, int status, std::string_view value_json);

// The request as Recovery logs it: request line and headers, without the body; the value of
// Authorization and Cookie headers is replaced by "*".
std::string DumpRequest(const web::Request& request);

}  // namespace voq::internal::server
