#pragma once
// Reading a record's fields out of a JSON object and writing a record as a JSON object with its
// members in field order.
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/pellix/model/json_value.h"
#include "internal/errors/error.h"

namespace voq::corvane::pellix::model {

// Decodes members the way Go's decoder fills a struct: a member matches its key exactly or, when
// no member does, without regard to case; a missing member or null leaves the field as it is; a
// value of another kind is an error that names the record and the key.
class ObjectReader {
 public:
  // `object` must be an object (see ExpectObject); `record` names the record in errors ("Tag").
  ObjectReader(const JsonValue& object, std::string_view record) : object_(object), record_(record) {}

  [[nodiscard]] const JsonValue* Find(std::string_view key) const;
  [[nodiscard]] Result<> Text(std::string_view key, std::string& field) const;
  // An unsigned integer of the given width, written without fraction or exponent.
  [[nodiscard]] Result<> Unsigned(std::string_view key, std::uint64_t& field, int bits) const;
  [[nodiscard]] Result<> Unsigned(std::string_view key, std::uint32_t& field) const;
  // Any value, numbers as their text; null and a missing member give null.
  void Any(std::string_view key, JsonValue& field) const;

 private:
  [[nodiscard]] Error Mismatch(std::string_view key, std::string_view found, std::string_view type) const;

  const JsonValue& object_;
  std::string record_;
};

// A document for a record must be an object, or null (which leaves the record empty). The error
// names the record's Go-style type ("model.Tag").
[[nodiscard]] Result<> ExpectObject(const JsonValue& document, std::string_view type);

// Writes members one after the other, in the order of the calls.
class ObjectWriter {
 public:
  ObjectWriter& Text(std::string_view key, std::string_view value);
  ObjectWriter& Unsigned(std::string_view key, std::uint64_t value);
  ObjectWriter& Value(std::string_view key, const JsonValue& value);
  // A member whose value is JSON text already.
  ObjectWriter& Raw(std::string_view key, std::string_view json);
  [[nodiscard]] std::string Finish();

 private:
  void Key(std::string_view key);
  std::string out_ = "{";
};

}  // namespace voq::corvane::pellix::model
