/*
 * Reads typed fields out of a parsed JSON object and builds JSON objects as text. Each read goes
 * through Find and either sets the caller's field, leaves it alone, or returns an error made by
 * Mismatch; a failed read does not change the field. The writer appends to a single string that
 * starts with the opening brace, so members come out in call order and Finish has to be the last
 * call.
 */
#include "corvane/pellix/model/json_object.h"

#include <charconv>

#include "internal/base/text.h"
#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pellix::model {

using voq::internal::base::EqualFold;
using voq::internal::gofmt::JSONQuote;
using voq::internal::gofmt::Sprintf;

// With both "Name" and "name" present, asking for "name" takes the exact one; the scan runs only
// when there is none. The pointer refers into the object given to the reader, which must outlive
// it.
const JsonValue* ObjectReader::Find(std::string_view key) const {
  const auto& members = object_.object();
  if (const auto it = members.find(key); it != members.end()) return &it->second;
  for (const auto& [name, member] : members) {
    if (EqualFold(name, key)) return &member;
  }
  return nullptr;
}

Error ObjectReader::Mismatch(std::string_view key, std::string_view found, std::string_view type) const {
  return Error(Sprintf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", found, record_, key, type));
}

Result<> ObjectReader::Text(std::string_view key, std::string& field) const {
  const JsonValue* member = Find(key);
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_string()) return std::unexpected(Mismatch(key, member->kind_name(), "string"));
  field = member->string();
  return {};
}

Result<> ObjectReader::Unsigned(std::string_view key, std::uint64_t& field, int bits) const {
  const JsonValue* member = Find(key);
  if (member == nullptr || member->is_null()) return {};
  const std::string type = Sprintf("uint%d", bits);
  if (!member->is_number()) return std::unexpected(Mismatch(key, member->kind_name(), type));
  const std::string& text = member->number_text();
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // For 32 bits this is 4294967295. Shifting a 64-bit value by 64 is undefined, hence the separate
  // case.
  const std::uint64_t limit = bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
  // Parsing stops at a '.' or 'e' and refuses a minus sign, so "1.5", "1e3" and "-1" are all
  // errors rather than rounded or wrapped.
  if (error != std::errc() || end != text.data() + text.size() || value > limit) {
    return std::unexpected(Mismatch(key, "number " + text, type));
  }
  field = value;
  return {};
}

Result<> ObjectReader::Unsigned(std::string_view key, std::uint32_t& field) const {
  // Starts from the current value, so that a missing or null member writes the same number back.
  std::uint64_t value = field;
  if (auto read = Unsigned(key, value, 32); !read) return read;
  field = static_cast<std::uint32_t>(value);
  return {};
}

void ObjectReader::Any(std::string_view key, JsonValue& field) const {
  const JsonValue* member = Find(key);
  // Unlike the typed reads, this overwrites the field with null when the member is missing.
  field = member == nullptr ? JsonValue() : *member;
}

Result<> ExpectObject(const JsonValue& document, std::string_view type) {
  if (document.is_object() || document.is_null()) return {};
  return Fail(Sprintf("json: cannot unmarshal %s into Go value of type %s", document.kind_name(), type));
}

void ObjectWriter::Key(std::string_view key) {
  // The text starts as "{", so a length above 1 means that a member is already there.
  if (out_.size() > 1) out_ += ',';
  out_ += JSONQuote(key);
  out_ += ':';
}

ObjectWriter& ObjectWriter::Text(std::string_view key, std::string_view value) {
  Key(key);
  out_ += JSONQuote(value);
  return *this;
}

ObjectWriter& ObjectWriter::Unsigned(std::string_view key, std::uint64_t value) {
  Key(key);
  out_ += std::to_string(value);
  return *this;
}

ObjectWriter& ObjectWriter::Value(std::string_view key, const JsonValue& value) {
  Key(key);
  value.DumpTo(out_);
  return *this;
}

ObjectWriter& ObjectWriter::Raw(std::string_view key, std::string_view json) {
  Key(key);
  // Appended unchecked and unquoted: the caller must pass one complete JSON value.
  out_ += json;
  return *this;
}

std::string ObjectWriter::Finish() {
  out_ += '}';
  // Moves the text out, so the writer must not be used afterwards.
  return std::move(out_);
}

}  // namespace voq::corvane::pellix::model
