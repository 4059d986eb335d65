/*
 * Turns the text of one command-line run into a typed tag value to publish, and prints received
 * tag values back as text. Publishing runs in a fixed order: type name to type code, data to a
 * PubValue by that code, topic into parts, and only then a client is made, so refused input never
 * reaches the bus. Subscribing registers a callback that prints each change, then blocks until a
 * signal arrives. In both directions the type code travels beside the value and decides how the
 * value is read.
 */
#include "corvane/pellix/cmdline.h"

#include <signal.h>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "corvane/internal/utils/signals.h"
#include "corvane/pellix/providers/go_numbers.h"
#include "internal/gofmt/gofmt.h"
#include "vartek/tagf.h"

namespace voq::corvane::pellix {

using ::voq::internal::gofmt::Sprintf;

namespace {

Error SyntaxError(std::string_view function, std::string_view text) {
  return Error(Sprintf("strconv.%s: parsing %q: invalid syntax", function, text));
}
Error RangeError(std::string_view function, std::string_view text) {
  return Error(Sprintf("strconv.%s: parsing %q: value out of range", function, text));
}

// Decimal only, an optional sign for the signed kind: what strconv reads with base 10.
template <class Integer>
Result<Integer> ParseDecimal(std::string_view text, std::string_view function) {
  std::string_view digits = text;
  bool negative = false;
  // Only the signed kinds give up a sign here. For an unsigned kind "-1" keeps its minus and fails
  // the digit check below, so it is a syntax error and not a range error.
  if constexpr (std::is_signed_v<Integer>) {
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
  }
  // A lone "+" or "-" also ends here, since removing the sign leaves nothing.
  if (digits.empty()) return std::unexpected(SyntaxError(function, text));
  // Checking every character first keeps base prefixes out: "0x10" stops at the x instead of being
  // read as 0.
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(SyntaxError(function, text));
  }
  // Read with the sign so that the most negative value fits.
  const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  Integer value{};
  // std::from_chars takes a leading minus but no plus, which is why a plus was dropped above and
  // not copied back.
  const auto [end, error] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  // 9223372036854775808 as a signed 64-bit number passes the digit check and is refused here, one
  // above the maximum.
  if (error == std::errc::result_out_of_range) return std::unexpected(RangeError(function, text));
  if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) {
    return std::unexpected(SyntaxError(function, text));
  }
  return value;
}

int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidHexByte(unsigned char c) {
  // Only printable ASCII is shown as a character too: 'g' gives U+0067 'g', while a newline gives
  // just U+000A.
  if (c >= 0x20 && c < 0x7f)
    return Error(Sprintf("encoding/hex: invalid byte: U+%04X '%s'", c, std::string(1, static_cast<char>(c))));
  return Error(Sprintf("encoding/hex: invalid byte: U+%04X", c));
}

// The bytes of a hexadecimal text, and on an error the bytes before the faulty pair.
Converted DecodeHex(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  // The index stands on the second character of a pair, so the loop ends before a lone last one.
  // For "0a0" it decodes 0a at index 1 and stops at 3, leaving text[2] for the check below.
  std::size_t at = 1;
  for (; at < text.size(); at += 2) {
    const int high = HexDigit(text[at - 1]);
    const int low = HexDigit(text[at]);
    if (high < 0) return {std::move(bytes), InvalidHexByte(text[at - 1])};
    if (low < 0) return {std::move(bytes), InvalidHexByte(text[at])};
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  // A bad last character is reported ahead of the odd length: "0az" names the z, "0a0" gives the
  // length error.
  if (text.size() % 2 == 1) {
    if (HexDigit(text[at - 1]) < 0) return {std::move(bytes), InvalidHexByte(text[at - 1])};
    return {std::move(bytes), Error("encoding/hex: odd length hex string")};
  }
  return {std::move(bytes), std::nullopt};
}

// A float as %v prints a 32-bit one: its shortest digits, not those of the wider double.
std::string Float32Text(float value) {
  if (!std::isfinite(value)) return ::voq::internal::gofmt::FormatFloat(value);
  char shortest[64];
  // Without a precision std::to_chars writes the fewest digits that read back as the same float.
  // Widened directly, 0.1f would show as 0.10000000149011612; through the text "0.1" it becomes
  // the double that prints as 0.1.
  const auto [end, error] = std::to_chars(shortest, shortest + sizeof shortest, value);
  if (error != std::errc()) return ::voq::internal::gofmt::FormatFloat(value);
  *end = '\0';
  // strtod needs the terminator set above, because to_chars does not write one.
  return ::voq::internal::gofmt::FormatFloat(std::strtod(shortest, nullptr));
}

std::string UpperHex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const auto byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

vartek::Value ToValue(const PubValue& value) {
  // An empty variant has no value of its own to pass on, so it goes in as a null pointer; the
  // other alternatives go in with the type they hold.
  return std::visit(
      [](const auto& held) -> vartek::Value {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, std::monostate>) {
          return vartek::NewValue(nullptr);
        } else {
          return vartek::NewValue(held);
        }
      },
      value);
}

}  // namespace

// The two short names are settled before the general lookup, and a name unknown to both comes back
// as nullopt.
std::optional<std::uint16_t> PubTypeCode(std::string_view name) {
  if (name == "int") return vartek::kInt64;
  if (name == "uint") return vartek::kUint64;
  return vartek::TypeCodeOf(name);
}

Converted convPubTagValue(std::string_view text, std::uint16_t valType) {
  // The type code picks the alternative of the result: boolean shares the signed integers, so it
  // takes "1" and not "true". A number that can't be parsed comes back as the zero of its
  // alternative beside the error.
  switch (valType) {
    case vartek::kBoolean:
    case vartek::kInt8:
    case vartek::kInt16:
    case vartek::kInt32:
    case vartek::kInt64: {
      auto number = ParseDecimal<std::int64_t>(text, "ParseInt");
      if (!number) return {std::int64_t{0}, number.error()};
      return {*number, std::nullopt};
    }
    case vartek::kUint8:
    case vartek::kUint16:
    case vartek::kUint32:
    case vartek::kUint64: {
      auto number = ParseDecimal<std::uint64_t>(text, "ParseUint");
      if (!number) return {std::uint64_t{0}, number.error()};
      return {*number, std::nullopt};
    }
    case vartek::kFloat: {
      auto number = providers::ParseFloat64(text);
      if (!number) return {0.0f, number.error()};
      const auto narrow = static_cast<float>(*number);
      // 1e39 is finite as a double but infinite as a float, so it counts as out of range. A double
      // that is already infinite passes without an error.
      if (std::isinf(narrow) && !std::isinf(*number)) return {narrow, RangeError("ParseFloat", text)};
      return {narrow, std::nullopt};
    }
    case vartek::kDouble: {
      auto number = providers::ParseFloat64(text);
      if (!number) return {0.0, number.error()};
      return {*number, std::nullopt};
    }
    case vartek::kString:
      return {std::string(text), std::nullopt};
    case vartek::kBytearray:
    case vartek::kRaw:
      return DecodeHex(text);
    default:
      // Other codes are no error here: the empty value goes on to ToValue.
      return {std::monostate{}, std::nullopt};
  }
}

void Cmdline::Print(std::string_view text) {
  // One write per line, so that lines of changes printed at the same time stay whole.
  std::fwrite(text.data(), 1, text.size(), out_);
  // Flushing each time makes a change visible at once even when the output is a file or a pipe,
  // where stdio would hold it back.
  std::fflush(out_);
}

void Cmdline::printSubscribTag(const std::string& prv, const std::string& src, const std::string& tag,
                               const vartek::Value& val, std::uint16_t valType, std::uint64_t ts) {
  std::string value;
  // The first two comparisons lean on the numeric order of the type codes: what is not above
  // kInt64, boolean included, reads val.i, and what is left up to kUint64 reads val.u. Changing
  // that order changes which field is printed.
  if (valType <= vartek::kInt64) {
    value = Sprintf("%v", val.i);
  } else if (valType <= vartek::kUint64) {
    value = Sprintf("%v", val.u);
  } else if (valType == vartek::kFloat) {
    value = Float32Text(val.f);
  } else if (valType == vartek::kDouble) {
    value = Sprintf("%v", val.d);
  } else if (valType == vartek::kString) {
    value = val.s;
  } else if (valType == vartek::kBytearray || valType == vartek::kRaw) {
    value = UpperHex(val.b);
  } else {
    value = "<nil>";
  }
  Print(Sprintf("%v/%v/%v, %v, ts: %v\n", prv, src, tag, value, ts));
}

void Cmdline::dxSubscribe(const SubFlags& flags) {
  auto client = vartek::NewClient();
  if (!client) {
    Print("Error: failed to create tag client\n");
    return;
  }
  // The callback is set before Subscribe, so the first change already finds it. It captures this,
  // so the Cmdline must live until the client is deleted at the end.
  auto& tagf = **client;
  (void)tagf.SubscribeCallback([this](const std::string& prv, const std::string& src, const std::string& tag,
                                      vartek::Value val, std::uint16_t valType,
                                      std::uint64_t ts) { printSubscribTag(prv, src, tag, val, valType, ts); });

  std::mutex mutex;
  std::condition_variable stopped;
  bool stop = false;
  // The flag is set under the mutex and tested by the wait's predicate, so a signal that comes
  // before the wait begins still ends it. The handler refers to the locals above and must not
  // outlive them.
  auto signals = internal::utils::NotifySignals({SIGINT, SIGTERM}, [&](int) {
    std::lock_guard lock(mutex);
    stop = true;
    stopped.notify_all();
  });
  (void)tagf.Subscribe(flags.prvd, flags.src, flags.tag);
  {
    std::unique_lock lock(mutex);
    stopped.wait(lock, [&] { return stop; });
  }
  signals.reset();
  (void)tagf.Delete();
}

void Cmdline::dxPublish(const PubFlags& flags) {
  const auto code = PubTypeCode(flags.type);
  if (!code) {
    Print("[ERROR]: unknown type");
    return;
  }
  auto converted = convPubTagValue(flags.data, *code);
  if (converted.error) {
    Print(Sprintf("[ERROR]: %v\n", *converted.error));
    return;
  }
  std::vector<std::string> parts;
  // Splits at each slash and keeps empty parts, so "a//b" counts as three. Only the first three
  // are published: "p/s/bytes/extra" goes out as p, s and bytes.
  for (std::size_t start = 0;;) {
    const auto slash = flags.tag.find('/', start);
    parts.push_back(flags.tag.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 3) {
    Print("Error: invalid topic\n");
    return;
  }
  auto client = vartek::NewClient();
  if (!client) {
    Print("Error: failed to create tag client\n");
    return;
  }
  // The value holds the wide type, so the code must go with it: "1" as int8 is a 64-bit integer
  // published with kInt8.
  const auto value = ToValue(converted.value);
  (void)(*client)->Publish(parts[0], parts[1], parts[2], value, *code, 0);
  (void)(*client)->Delete();
}

}  // namespace voq::corvane::pellix
