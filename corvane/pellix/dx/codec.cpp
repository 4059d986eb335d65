/*
 * Turns a bus value into an encoded Tag and back into the fields of a HubData. On the way in, the
 * type code picks the one member of the bus value that is copied, and the code is stored beside
 * it. On the way out, the stored code decides which member is read, so setValue and GetValue must
 * agree on the member for each code. Failure shows as an empty string from Serialize and as no
 * value from ReadBack.
 */
#include "corvane/pellix/dx/codec.h"

#include <cfloat>
#include <cmath>

#include "corvane/pellix/dx/topic.h"

namespace voq::corvane::pellix::dx {

using model::JsonValue;

namespace {

// Structural UTF-8 as proto3 demands of a string field: no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool ValidUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    // The bounds of the second byte, narrowed below for the four lead bytes where the full range
    // would let a forbidden form through.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      // E0 80 80 would be an overlong form; the shortest three-byte character, U+0800, is E0 A0
      // 80.
      if (c == 0xE0) low = 0xA0;
      // ED A0 80 would be U+D800, the first surrogate.
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      // Below F0 90 the character would fit in three bytes; above F4 8F it would pass U+10FFFF.
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Checked before the following bytes are read, so a character cut off at the end of the text
    // is refused without reading past it.
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

// A float or double value, or the exception text of a value that has no JSON form.
void SetFloating(double value, int bits, HubData& data) {
  if (std::isnan(value)) {
    data.Exception = JsonValue("JSON unsupported value: NaN");
  } else if (value > DBL_MAX) {
    data.Exception = JsonValue("JSON unsupported value: +Inf");
  } else if (value < -DBL_MAX) {
    data.Exception = JsonValue("JSON unsupported value: -Inf");
  } else {
    // A float is narrowed back first so that its text stays short: 0.1F prints as 0.1, not with
    // the extra digits it shows as a double.
    data.Value = bits == 32 ? JsonValue::Float(static_cast<float>(value)) : JsonValue::Double(value);
  }
}

}  // namespace

std::string HexText(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    // Where char is signed, 0xFF would be negative and the shift would give a negative index.
    const auto b = static_cast<unsigned char>(byte);
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

void setValue(::pellix::pb::Value& encoded, const vartek::Value& value, std::uint32_t code) {
  if (code >= vartek::kUint8 && code <= vartek::kUint64) {
    encoded.set_uint_value(value.u);
  } else if (code == vartek::kFloat) {
    encoded.set_float_value(value.f);
  } else if (code == vartek::kDouble) {
    encoded.set_double_value(value.d);
  } else if (code == vartek::kString) {
    encoded.set_str_value(value.s);
  } else if (code == vartek::kBytearray || code == vartek::kRaw) {
    // Passed with its size, so zero bytes inside the data are kept.
    encoded.set_bytes_value(value.b.data(), value.b.size());
  } else if (code <= vartek::kInt64) {
    encoded.set_int_value(value.i);
  }
}

std::string Serialize(std::string_view topic, const vartek::Value* value, std::uint16_t code, std::uint64_t ts) {
  if (value == nullptr) return {};
  ::pellix::pb::Tag tag;
  setValue(*tag.mutable_value(), *value, code);
  // proto3 refuses text that is not UTF-8; such a record would never read back, so none is made.
  if (!ValidUTF8(topic) || !ValidUTF8(tag.value().str_value())) return {};
  tag.set_tag(std::string(topic));
  tag.set_value_type(code);
  tag.set_at_ms(ts);
  std::string bytes;
  if (!tag.SerializeToString(&bytes)) return {};
  return bytes;
}

void GetValue(const ::pellix::pb::Tag& tag, HubData& data) {
  const std::int32_t code = tag.value_type();
  // The code comes from the record and may be anything; an unknown one leaves the type name empty
  // and the value untouched.
  if (code < 0 || code > vartek::kMaxTypeCode) {
    data.DataType.clear();
    return;
  }
  data.DataType = std::string(vartek::TypeName(static_cast<std::uint32_t>(code)));
  const auto& value = tag.value();
  switch (code) {
    case vartek::kBoolean:
      data.Value = JsonValue(value.int_value() != 0);
      break;
    case vartek::kInt8:
    case vartek::kInt16:
    case vartek::kInt32:
    case vartek::kInt64:
      data.Value = JsonValue::Int(value.int_value());
      break;
    case vartek::kUint8:
    case vartek::kUint16:
    case vartek::kUint32:
    case vartek::kUint64:
      data.Value = JsonValue::Uint(value.uint_value());
      break;
    case vartek::kFloat:
      SetFloating(value.float_value(), 32, data);
      break;
    case vartek::kDouble:
      SetFloating(value.double_value(), 64, data);
      break;
    case vartek::kString:
      data.Value = JsonValue(value.str_value());
      break;
    default:  // bytearray and raw
      data.Value = JsonValue(HexText(value.bytes_value()));
      break;
  }
}

std::optional<HubData> ReadBack(std::string_view record) {
  ::pellix::pb::Tag tag;
  if (!tag.ParseFromArray(record.data(), static_cast<int>(record.size()))) return std::nullopt;
  auto parts = BreakTopic(tag.tag());
  // Past this check there are at least three parts, so the indexing below holds; further parts are
  // ignored.
  if (parts.empty()) return std::nullopt;
  HubData data;
  data.Module = std::move(parts[0]);
  data.Source = std::move(parts[1]);
  data.Name = std::move(parts[2]);
  data.AtMs = tag.at_ms();
  GetValue(tag, data);
  return data;
}

}  // namespace voq::corvane::pellix::dx
