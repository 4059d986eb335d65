/*
 * Turns values into JSON text by appending to a string the caller owns. Json forwards through its
 * holder to the Marshal overload of the wrapped type, and containers call Marshal for their
 * elements, so nested values are written recursively. Encode starts this with an empty string, and
 * EncodeIndent hands the compact text to Indent, which lays it out in one pass without parsing it.
 * A number without a JSON form stops the writing, and its error is returned through each level.
 */
#include "corvane/pellix/helper/json.h"

#include <openssl/evp.h>

#include <cmath>

#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pellix::helper {
namespace {

Result<> Unsupported(double value) {
  // NaN is tested first because it compares false with 0 and would otherwise be reported as -Inf.
  if (std::isnan(value)) return Fail("json: unsupported value: NaN");
  return Fail(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
}

std::string Base64(std::string_view bytes) {
  // Each group of 3 bytes, the last one possibly partial, becomes 4 characters: 4 bytes give 4 *
  // ((4 + 2) / 3) = 8. EVP_EncodeBlock also writes a closing zero byte, which lands on the
  // string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace

Result<> Marshal(std::string& out, std::nullptr_t) {
  out += "null";
  return {};
}

Result<> Marshal(std::string& out, bool value) {
  out += value ? "true" : "false";
  return {};
}

Result<> Marshal(std::string& out, std::int64_t value) {
  out += std::to_string(value);
  return {};
}

Result<> Marshal(std::string& out, std::uint64_t value) {
  out += std::to_string(value);
  return {};
}

Result<> Marshal(std::string& out, int value) {
  return Marshal(out, static_cast<std::int64_t>(value));
}

Result<> Marshal(std::string& out, unsigned value) {
  return Marshal(out, static_cast<std::uint64_t>(value));
}

// This type is distinct from std::int64_t here, so without its own overload a long long would
// match several others equally well and fail to compile.
Result<> Marshal(std::string& out, long long value) {
  return Marshal(out, static_cast<std::int64_t>(value));
}

Result<> Marshal(std::string& out, unsigned long long value) {
  return Marshal(out, static_cast<std::uint64_t>(value));
}

Result<> Marshal(std::string& out, double value) {
  if (!std::isfinite(value)) return Unsupported(value);
  out += model::FormatJSONFloat(value, 64);
  return {};
}

Result<> Marshal(std::string& out, float value) {
  if (!std::isfinite(value)) return Unsupported(value);
  // The 32 asks for the shortest text of a float, so 0.1F gives 0.1 and not the longer digits of
  // its widened double.
  out += model::FormatJSONFloat(value, 32);
  return {};
}

Result<> Marshal(std::string& out, std::string_view text) {
  out += voq::internal::gofmt::JSONQuote(text);
  return {};
}

Result<> Marshal(std::string& out, const std::string& text) {
  return Marshal(out, std::string_view(text));
}

Result<> Marshal(std::string& out, const char* text) {
  // A null pointer is written as an empty text, since building a string_view from null is
  // undefined.
  return Marshal(out, std::string_view(text == nullptr ? "" : text));
}

Result<> Marshal(std::string& out, const Bytes& bytes) {
  out += '"';
  // No character of the base64 alphabet needs escaping, so the quotes are added directly.
  out += Base64(bytes.data);
  out += '"';
  return {};
}

Result<> Marshal(std::string& out, const RawJSON& raw) {
  // The text must already be one well-formed JSON value, because a broken one would break the
  // document around it.
  out += raw.text;
  return {};
}

Result<> Marshal(std::string& out, const model::JsonValue& value) {
  value.DumpTo(out);
  return {};
}

Result<> Marshal(std::string& out, const model::Tag& tag) {
  out += model::ToJSON(tag);
  return {};
}

Result<> Marshal(std::string& out, const model::SystemTag& tag) {
  out += model::ToJSON(tag);
  return {};
}

Result<> Marshal(std::string& out, const model::AccessData& data) {
  out += model::ToJSON(data);
  return {};
}

Result<> Marshal(std::string& out, const model::AccessMethod& method) {
  out += model::ToJSON(method);
  return {};
}

Result<> Json::MarshalTo(std::string& out) const {
  if (!holder_) {
    out += "null";
    return {};
  }
  return holder_->MarshalTo(out);
}

std::optional<std::size_t> Json::Length() const {
  if (!holder_) return std::nullopt;
  return holder_->Length();
}

Resp RespBody(Json value) {
  Resp resp;
  // The length is read before the next statement moves the value away. An empty list has length 0
  // and still gets a count; a value without a length gets none.
  if (const auto length = value.Length()) resp.emplace("count", static_cast<std::uint64_t>(*length));
  resp.emplace("data", std::move(value));
  return resp;
}

Result<std::string> Encode(const Json& value) {
  std::string out;
  if (auto written = value.MarshalTo(out); !written) return std::unexpected(written.error());
  return out;
}

Result<std::string> EncodeIndent(const Json& value) {
  auto compact = Encode(value);
  if (!compact) return compact;
  return Indent(*compact, " ");
}

std::string Indent(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  std::size_t depth = 0;
  const auto newline = [&] {
    out += '\n';
    for (std::size_t i = 0; i < depth; ++i) out += indent;
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Copies the whole string, escapes included, so no character inside it is taken as syntax.
        const std::size_t start = i;
        // The character after a backslash is skipped, so the quote in "x\"y" does not end the
        // string. The loop stops on the closing quote, which the + 1 below includes in the copy.
        for (++i; i < compact.size() && compact[i] != '"'; ++i) {
          if (compact[i] == '\\') ++i;
        }
        out.append(compact.substr(start, i - start + 1));
        break;
      }
      case '{':
      case '[':
        out += c;
        // A closing bracket directly after the opening one is taken here, keeping the pair on one
        // line and the depth unchanged.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
          break;
        }
        // The depth changes before the line break in both directions, so a first member is
        // indented one level deeper and a closing bracket lines up with the line that opened it.
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        // The depth is unsigned; the check keeps a surplus closing bracket from wrapping it round.
        if (depth > 0) --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      // White space between tokens, such as RawJSON may bring along, is dropped so that the layout
      // depends on the structure alone.
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace voq::corvane::pellix::helper
