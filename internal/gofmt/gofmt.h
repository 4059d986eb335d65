#pragma once
// Text formatting in the agent's conventions: printf-style formats whose %v prints a value in its
// default text form (numbers in decimal, booleans as true/false, errors as their text, durations
// like 5s or 1.25s, lists in brackets with blanks between elements), and JSON text escaped the way
// the agent's peers expect (<, > and & as \u003c, \u003e, \u0026).
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/errors/error.h"

namespace voq::internal::gofmt {

// A duration in nanoseconds, printed like 1h2m3.5s.
struct Duration {
  std::int64_t nanoseconds = 0;
  template <class Rep, class Period>
  Duration(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
};

std::string FormatDuration(std::int64_t nanoseconds);
// Shortest text of a float that reads back the same, in exponent form for very large or small
// magnitudes (1e+06, 1e-05), as %v prints it.
std::string FormatFloat(double value);
// Go's FormatFloat(v, 'f', -1, 64): the fewest digits that read back the same, in plain decimal
// notation, never an exponent (1e21 is "1000000000000000000000"); none for NaN and infinities.
std::optional<std::string> FormatFloatPlain(double value);
// A float as Go's JSON encoder writes it: plain between 1e-6 and 1e21, an exponent outside
// (1e-07 as 1e-7); "null" for NaN and infinities.
std::string JSONFloat(double value);

// One formatting argument.
class Arg {
 public:
  struct Nil {};
  using List = std::vector<Arg>;
  using Value = std::variant<Nil, bool, std::int64_t, std::uint64_t, double, std::string, Error, Duration, List>;

  Arg() : value_(Nil{}) {}
  Arg(std::nullptr_t) : value_(Nil{}) {}                                  // NOLINT
  Arg(bool v) : value_(v) {}                                              // NOLINT
  Arg(char v) : value_(static_cast<std::int64_t>(v)) {}                   // NOLINT
  template <std::signed_integral T>
  Arg(T v) : value_(static_cast<std::int64_t>(v)) {}                      // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : value_(static_cast<std::uint64_t>(v)) {}                     // NOLINT
  Arg(float v) : value_(static_cast<double>(v)) {}                        // NOLINT
  Arg(double v) : value_(v) {}                                            // NOLINT
  Arg(const char* v) : value_(v ? std::string(v) : std::string()) {}     // NOLINT
  Arg(std::string_view v) : value_(std::string(v)) {}                     // NOLINT
  Arg(const std::string& v) : value_(v) {}                                // NOLINT
  Arg(std::string&& v) : value_(std::move(v)) {}                          // NOLINT
  Arg(const Error& v) : value_(v) {}                                      // NOLINT
  Arg(Duration v) : value_(v) {}                                          // NOLINT
  template <class Rep, class Period>
  Arg(std::chrono::duration<Rep, Period> d) : value_(Duration(d)) {}      // NOLINT
  template <class T>
  Arg(const std::vector<T>& list) : value_(List(list.begin(), list.end())) {}  // NOLINT
  template <class T>
  Arg(const std::optional<T>& v) : Arg(v ? Arg(*v) : Arg()) {}            // NOLINT

  [[nodiscard]] const Value& value() const { return value_; }

 private:
  Value value_;
};

// Formats like Go's fmt.Sprintf for the verbs the agent uses: %v %+v %s %d %t %q %x %X %f %g %e
// %c %%, with flags (-, +, 0, blank), width and precision. A missing argument prints
// %!v(MISSING), extra arguments are listed after %!(EXTRA ...), as Go does. A width or precision
// of 10^6 or more prints %!(BADWIDTH) or %!(BADPREC) and the value is formatted without it.
std::string Format(std::string_view format, std::initializer_list<Arg> args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return Format(format, {Arg(args)...});
}

// The default text form of one value (%v).
std::string ToText(const Arg& value);

// An error whose text is formatted.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Error(Sprintf(format, args...));
}

// A JSON string literal (with quotes) in the agent's escaping: <, >, & and U+2028/U+2029 as
// \u escapes, control characters escaped, invalid UTF-8 replaced by U+FFFD.
std::string JSONQuote(std::string_view text);
// Escapes <, >, & and U+2028/U+2029 inside an already serialised JSON text, as the agent's peers
// expect its JSON to look.
std::string HTMLEscapeJSON(std::string_view json);

}  // namespace voq::internal::gofmt
