#pragma once
// Errors as values: a failure that is ordinary flow (I/O, peers, input) is returned, never thrown.
#include <expected>
#include <string>
#include <utility>

namespace voq {

// An error with an English text, the way the agent reports failures everywhere.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  bool operator==(const Error& other) const = default;

 private:
  std::string message_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace voq
