#pragma once
// Field rules of the tag hub's records, checked the way a struct validator checks tagged fields:
// each field's rules in order, the first that fails is that field's error, and every failed field
// gives one line "Key: '<record>.<field>' Error:Field validation for '<field>' failed on the
// '<rule>' tag".
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "corvane/pellix/model/json_value.h"
#include "internal/errors/error.h"

namespace voq::corvane::pellix::model {

// The rule "tagname": 1 to 128 of ASCII letters, digits, "~", ".", "_" and "-".
[[nodiscard]] bool ValidateName(std::string_view field);
[[nodiscard]] inline bool ValidateName(const std::string& field) {
  return ValidateName(std::string_view(field));
}
// A field that is not text never passes.
[[nodiscard]] bool ValidateName(const JsonValue& field);

class Validation {
 public:
  // `record` prefixes every key ("Tag", "SystemTag.Tag").
  explicit Validation(std::string record) : record_(std::move(record)) {}

  // Starts the checks of one field; later rules of a field are skipped once one failed.
  Validation& Field(std::string_view name);
  Validation& Required(bool present);
  // Length in characters (not bytes) from min to max.
  Validation& Length(std::string_view text, std::size_t min, std::size_t max);
  Validation& MaxLength(std::string_view text, std::size_t max);
  Validation& Max(std::uint64_t value, std::uint64_t max);
  Validation& Min(std::int64_t value, std::int64_t min);
  // A rule of the caller's own, under its name ("excludesall", ...).
  Validation& Check(std::string_view rule, bool passed) { return Rule(rule, passed); }
  Validation& PrintableASCII(std::string_view text);
  Validation& TagName(std::string_view text);
  Validation& OneOf(std::string_view text, std::span<const std::string_view> allowed);

  // Every line of the failed fields, joined by newlines; no error when all passed.
  [[nodiscard]] Result<> Outcome() const;

 private:
  Validation& Rule(std::string_view rule, bool passed);

  std::string record_;
  std::string field_;
  bool fieldFailed_ = false;
  std::string lines_;
};

}  // namespace voq::corvane::pellix::model
