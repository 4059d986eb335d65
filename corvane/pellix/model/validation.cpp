/*
 * Turns field checks into one error text. A caller names a field, chains rules on it and moves to
 * the next; each rule works out a yes or no and hands it to Rule, which keeps the first failure of
 * the field as a line. Outcome gives those lines as a single error. Field has to come before the
 * rules it covers, since it sets the name they report and clears the failed flag.
 */
#include "corvane/pellix/model/validation.h"

#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pellix::model {

namespace {

// Counts code points: an accented letter stored in two bytes adds 1.
std::size_t CharacterCount(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    // Continuation bytes of UTF-8 belong to the character before them.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool NameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '~' || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

bool ValidateName(std::string_view field) {
  // Size is in bytes, which equals characters for any name that passes, since the loop admits
  // ASCII alone.
  if (field.empty() || field.size() > 128) return false;
  for (const char c : field) {
    if (!NameCharacter(c)) return false;
  }
  return true;
}

bool ValidateName(const JsonValue& field) {
  return field.is_string() && ValidateName(field.string());
}

Validation& Validation::Field(std::string_view name) {
  field_ = name;
  fieldFailed_ = false;
  return *this;
}

Validation& Validation::Rule(std::string_view rule, bool passed) {
  // Arguments of later rules in a chain are still evaluated after a failure; just their result is
  // dropped, so they must be valid for any field value.
  if (fieldFailed_ || passed) return *this;
  fieldFailed_ = true;
  if (!lines_.empty()) lines_ += '\n';
  lines_ += voq::internal::gofmt::Sprintf("Key: '%s.%s' Error:Field validation for '%s' failed on the '%s' tag",
                                          record_, field_, field_, rule);
  return *this;
}

Validation& Validation::Required(bool present) {
  return Rule("required", present);
}

Validation& Validation::Length(std::string_view text, std::size_t min, std::size_t max) {
  const std::size_t count = CharacterCount(text);
  // If min fails, the field is already marked and the max call adds nothing, so at most one line
  // results.
  Rule("min", count >= min);
  return Rule("max", count <= max);
}

Validation& Validation::MaxLength(std::string_view text, std::size_t max) {
  return Rule("max", CharacterCount(text) <= max);
}

Validation& Validation::Max(std::uint64_t value, std::uint64_t max) {
  return Rule("max", value <= max);
}

Validation& Validation::Min(std::int64_t value, std::int64_t min) {
  return Rule("min", value >= min);
}

Validation& Validation::PrintableASCII(std::string_view text) {
  bool printable = true;
  // Bytes of 0x80 and above fail whether char is signed (negative, below the space) or unsigned
  // (above the tilde). Empty text passes.
  for (const char c : text) printable = printable && c >= ' ' && c <= '~';
  return Rule("printascii", printable);
}

Validation& Validation::TagName(std::string_view text) {
  return Rule("tagname", ValidateName(text));
}

// The match is exact and case-sensitive; empty text fails unless it is in the list.
Validation& Validation::OneOf(std::string_view text, std::span<const std::string_view> allowed) {
  bool found = false;
  for (const auto candidate : allowed) found = found || candidate == text;
  return Rule("oneof", found);
}

Result<> Validation::Outcome() const {
  if (lines_.empty()) return {};
  return Fail(lines_);
}

}  // namespace voq::corvane::pellix::model
