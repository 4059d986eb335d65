/*
 * Turns a Value into the bytes that the bus sends, and bytes from the bus back into a Value.
 * Encoding notes whether the bytes lie in the caller's Value, in the DxBytes itself or in a heap
 * copy, and data() makes the pointer from that note. Decoding checks the type code and the length
 * first, then copies the bytes out, so its result does not depend on the input buffer.
 */
#include "vartek/dx_value.h"

#include <cstring>
#include <limits>

#include "internal/gofmt/gofmt.h"

namespace voq::vartek {

DxBytes::DxBytes(DxBytes&& other) noexcept
    : source_(other.source_),
      field_(other.field_),
      cell_(other.cell_),
      copy_(std::move(other.copy_)),
      count_(other.count_),
      code_(other.code_) {
  // The other object must not claim a heap copy that it has just given away; from here it answers
  // null and count 0, though its code stays.
  other.source_ = Source::kNone;
  other.count_ = 0;
}

DxBytes& DxBytes::operator=(DxBytes&& other) noexcept {
  if (this != &other) {
    source_ = other.source_;
    field_ = other.field_;
    cell_ = other.cell_;
    copy_ = std::move(other.copy_);
    count_ = other.count_;
    code_ = other.code_;
    other.source_ = Source::kNone;
    other.count_ = 0;
  }
  return *this;
}

// Computed on each call so that a moved DxBytes still points at its own cell.
const void* DxBytes::data() const {
  switch (source_) {
    case Source::kField:
      return field_;
    case Source::kCell:
      return &cell_;
    case Source::kCopy:
      return copy_.get();
    case Source::kNone:
      break;
  }
  return nullptr;
}

// The result 0 also serves as the minimum length in DecodeDxValue, which lets a text or byte
// sequence be empty. Unknown codes get 0 too, so that function rejects them before it asks.
std::int32_t FixedWidth(std::uint16_t code) {
  switch (code) {
    case kBoolean:
    case kInt8:
    case kUint8:
      return 1;
    case kInt16:
    case kUint16:
      return 2;
    case kInt32:
    case kUint32:
    case kFloat:
      return 4;
    case kInt64:
    case kUint64:
    case kDouble:
      return 8;
    default:
      return 0;
  }
}

DxBytes EncodeDxValue(const Value& value, std::uint16_t code) {
  DxBytes bytes;
  bytes.code_ = code;
  auto cell = [&bytes](auto narrowed) {
    std::memcpy(&bytes.cell_, &narrowed, sizeof narrowed);
    bytes.source_ = DxBytes::Source::kCell;
    bytes.count_ = static_cast<std::int32_t>(sizeof narrowed);
  };
  // Only the address is kept, so the encoded Value must stay alive and unchanged while the bytes
  // are in use. This holds for kFloat as well, although it is narrower than the others.
  auto field = [&bytes](const auto& member) {
    bytes.field_ = &member;
    bytes.source_ = DxBytes::Source::kField;
    bytes.count_ = static_cast<std::int32_t>(sizeof member);
  };
  auto copy = [&bytes](const std::uint8_t* data, std::size_t size, std::size_t count) {
    // Returning here leaves the source at kNone and the count at 0, which callers take as failure.
    // An empty text still passes, because its closing zero makes the count 1.
    if (count == 0 || count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return;
    bytes.copy_ = std::make_unique_for_overwrite<std::uint8_t[]>(count);
    if (size > 0) std::memcpy(bytes.copy_.get(), data, size);
    // The text abc comes with size 3 and count 4, so byte 3 becomes the zero; byte sequences pass
    // equal numbers and get none.
    if (count > size) bytes.copy_[size] = 0;
    bytes.source_ = DxBytes::Source::kCopy;
    bytes.count_ = static_cast<std::int32_t>(count);
  };
  switch (code) {
    case kBoolean:
    case kInt8:
      // The narrowing casts keep the low bits with no range check: 300 goes out under kInt8 as 44.
      cell(static_cast<std::int8_t>(value.i));
      break;
    case kInt16:
      cell(static_cast<std::int16_t>(value.i));
      break;
    case kInt32:
      cell(static_cast<std::int32_t>(value.i));
      break;
    case kInt64:
      field(value.i);
      break;
    case kUint8:
      cell(static_cast<std::uint8_t>(value.u));
      break;
    case kUint16:
      cell(static_cast<std::uint16_t>(value.u));
      break;
    case kUint32:
      cell(static_cast<std::uint32_t>(value.u));
      break;
    case kUint64:
      field(value.u);
      break;
    case kFloat:
      field(value.f);
      break;
    case kDouble:
      field(value.d);
      break;
    case kString:
      copy(reinterpret_cast<const std::uint8_t*>(value.s.data()), value.s.size(), value.s.size() + 1);
      break;
    case kBytearray:
    case kRaw:
      copy(value.b.data(), value.b.size(), value.b.size());
      break;
    default:
      break;
  }
  return bytes;
}

void FreeDxValue(DxBytes& bytes) {
  if (bytes.source_ != DxBytes::Source::kCopy) return;
  bytes.copy_.reset();
  bytes.source_ = DxBytes::Source::kNone;
  bytes.count_ = 0;
}

Result<Value> DecodeDxValue(const void* data, std::int32_t count, std::uint16_t code) {
  if (code > kMaxTypeCode) return Fail(internal::gofmt::Sprintf("invalid type %d", code));
  // No bytes at all reads as an empty text or byte sequence, and as too short for a number.
  const std::int32_t available = data != nullptr ? count : (count < 0 ? count : 0);
  // Null data with count 8 under kInt32 has 0 bytes against a width of 4 and fails, and the
  // message names the caller's 8. Extra bytes are accepted; a number reads just its first ones.
  const std::int32_t width = FixedWidth(code);
  if (available < width || available < 0) {
    return Fail(internal::gofmt::Sprintf("invalid size %d for type %d", count, code));
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  auto read = [bytes]<class T>(T* out) { std::memcpy(out, bytes, sizeof(T)); };
  Value value;
  switch (code) {
    case kBoolean:
    case kInt8: {
      std::int8_t v;
      read(&v);
      // The sign is extended: byte 0xFF gives -1 here and 255 under kUint8.
      value.i = v;
      break;
    }
    case kInt16: {
      std::int16_t v;
      read(&v);
      value.i = v;
      break;
    }
    case kInt32: {
      std::int32_t v;
      read(&v);
      value.i = v;
      break;
    }
    case kInt64:
      read(&value.i);
      break;
    case kUint8: {
      std::uint8_t v;
      read(&v);
      value.u = v;
      break;
    }
    case kUint16: {
      std::uint16_t v;
      read(&v);
      value.u = v;
      break;
    }
    case kUint32: {
      std::uint32_t v;
      read(&v);
      value.u = v;
      break;
    }
    case kUint64:
      read(&value.u);
      break;
    case kFloat:
      read(&value.f);
      break;
    case kDouble:
      read(&value.d);
      break;
    case kString: {
      // The text ends at its first zero byte, and never past the bytes that were given.
      const char* text = static_cast<const char*>(data);
      value.s.assign(text, available > 0 ? strnlen(text, static_cast<std::size_t>(available)) : 0);
      break;
    }
    default:  // 12 and 13
      // An empty sequence is a valid result here, although EncodeDxValue gives count 0 for one.
      if (available > 0) value.b.assign(bytes, bytes + available);
      break;
  }
  return value;
}

}  // namespace voq::vartek
