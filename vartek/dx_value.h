#pragma once
// The byte form in which the tag bus stores a value (host byte order):
//   codes 0-3 the low 1, 1, 2, 4 bytes of i; 4 all of i; 5-7 the low 1, 2, 4 bytes of u; 8 all of u;
//   9 f; 10 d; 11 the text and one closing zero byte; 12 and 13 the bytes as they are.
#include <cstdint>
#include <memory>

#include "internal/errors/error.h"
#include "vartek/value.h"

namespace voq::vartek {

// The bus form of one value. Fixed-width numbers of 8 bytes point into the encoded Value and the
// narrower ones into a small cell inside this object, so both must outlive the bus call; texts
// and byte sequences are a copy held here until FreeDxValue or the end of this object.
class DxBytes {
 public:
  DxBytes() = default;
  DxBytes(DxBytes&& other) noexcept;
  DxBytes& operator=(DxBytes&& other) noexcept;
  DxBytes(const DxBytes&) = delete;
  DxBytes& operator=(const DxBytes&) = delete;
  ~DxBytes() = default;

  // Nothing when the value cannot be sent (count 0).
  [[nodiscard]] const void* data() const;
  // 0 means the value cannot be sent.
  [[nodiscard]] std::int32_t count() const { return count_; }
  [[nodiscard]] std::uint16_t code() const { return code_; }

 private:
  friend DxBytes EncodeDxValue(const Value& value, std::uint16_t code);
  friend void FreeDxValue(DxBytes& bytes);

  enum class Source : std::uint8_t { kNone, kField, kCell, kCopy };
  Source source_ = Source::kNone;
  const void* field_ = nullptr;
  union {
    std::uint8_t u8;
    std::uint16_t u16;
    std::uint32_t u32;
  } cell_{};
  std::unique_ptr<std::uint8_t[]> copy_;
  std::int32_t count_ = 0;
  std::uint16_t code_ = 0;
};

// The bus form of a value under a type code. The count is 0 for a code above 13 and for codes 12
// and 13 with no bytes (and for a text or byte sequence too long for a 32-bit count).
DxBytes EncodeDxValue(const Value& value, std::uint16_t code);
// Releases the copy of a text or byte sequence early; does nothing for the other codes.
void FreeDxValue(DxBytes& bytes);

// A new value from the bus form, with only the view of the code filled. Errors: "invalid type %d"
// for a code above 13; "invalid size %d for type %d" when the bytes are fewer than the code's
// width (or the count is negative). A text ends at its first zero byte and never past the count.
Result<Value> DecodeDxValue(const void* data, std::int32_t count, std::uint16_t code);

// The width of a fixed-width code's bus form; 0 for codes 11 to 13 and invalid codes.
std::int32_t FixedWidth(std::uint16_t code);

}  // namespace voq::vartek
