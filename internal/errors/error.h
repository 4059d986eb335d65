#pragma once
// Errors as values: a failure that is ordinary flow (I/O, peers, input) is returned, never thrown.
#include <expected>
#include <string>
#include <utility>

namespace voq {

// An error with an English text, the way the agent reports failures everywhere. Where the library
// that failed gives a code (an errno, a libmosquitto or curl code), the error keeps it, so that a
// caller decides what to do by kind and never by text; the caller knows which library's codes they
// are. 0 means none.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] int code() const noexcept { return code_; }
  bool operator==(const Error& other) const = default;

 private:
  std::string message_;
  int code_ = 0;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace voq
