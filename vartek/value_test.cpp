/*
 * Checks the two halves of a tag value's life: the native conversions and getters, and the
 * encoding to and decoding from bus bytes. A table pairs each type code with its input, its exact
 * bytes and the value expected back, and the other tests cover sign extension, text endings,
 * rejected input, ownership of encoded bytes and saturation. Expected bytes are written out in
 * little-endian order.
 */
#include "vartek/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "internal/plainlog/plainlog.h"
#include "vartek/dx_value.h"

namespace voq::vartek {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the encoded bytes so they can be compared as a vector; null data, as an invalid code
// gives, becomes an empty one.
Bytes Of(const DxBytes& encoded) {
  const auto* data = static_cast<const std::uint8_t*>(encoded.data());
  return data != nullptr ? Bytes(data, data + encoded.count()) : Bytes();
}

// Builds what decoding a signed or boolean code should give: i set and the other views left at
// zero.
Value OnlyI(std::int64_t i) {
  Value v;
  v.i = i;
  return v;
}
Value OnlyU(std::uint64_t u) {
  Value v;
  v.u = u;
  return v;
}

// Every type code: what a value encodes to, and what those bytes decode back into (only the view
// of the code is filled).
struct CodeCase {
  std::uint16_t code;
  Value in;
  Bytes bytes;
  Value out;
};

// Bytes run from low to high: -2 as int32 is FE FF FF FF, and 1.5f, whose bits are 0x3FC00000, is
// 00 00 C0 3F. Inputs made by NewValue carry several views, the expected outputs just one.
std::vector<CodeCase> CodeCases() {
  Value f;
  f.f = 1.5f;
  Value d;
  d.d = -2.25;
  Value s;
  s.s = "hi";
  Value b;
  b.b = {0, 1, 2};
  return {
      {kBoolean, NewValue(true), {1}, OnlyI(1)},
      {kInt8, NewValue(std::int64_t{-2}), {0xFE}, OnlyI(-2)},
      // Only the low bytes travel: 0x1234 as int8 is 0x34.
      {kInt8, NewValue(0x1234), {0x34}, OnlyI(0x34)},
      {kInt16, NewValue(-2), {0xFE, 0xFF}, OnlyI(-2)},
      {kInt32, NewValue(-2), {0xFE, 0xFF, 0xFF, 0xFF}, OnlyI(-2)},
      {kInt64, NewValue(std::int64_t{-2}), {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, OnlyI(-2)},
      {kUint8, NewValue(255u), {0xFF}, OnlyU(255)},
      {kUint16, NewValue(0xABCDu), {0xCD, 0xAB}, OnlyU(0xABCD)},
      {kUint32, NewValue(0xFFFFFFFFu), {0xFF, 0xFF, 0xFF, 0xFF}, OnlyU(0xFFFFFFFF)},
      {kUint64, NewValue(~std::uint64_t{0}), Bytes(8, 0xFF), OnlyU(~std::uint64_t{0})},
      {kFloat, f, {0x00, 0x00, 0xC0, 0x3F}, f},
      {kDouble, d, {0, 0, 0, 0, 0, 0, 0x02, 0xC0}, d},
      {kString, s, {'h', 'i', 0}, s},
      {kBytearray, b, {0, 1, 2}, b},
      {kRaw, b, {0, 1, 2}, b},
  };
}

TEST(DxValueTest, EveryTypeCodeEncodesAndDecodes) {
  for (const auto& c : CodeCases()) {
    SCOPED_TRACE(::testing::Message() << "code " << c.code);
    const DxBytes encoded = EncodeDxValue(c.in, c.code);
    EXPECT_EQ(Of(encoded), c.bytes);
    // Decodes the bytes written in the table, not the encoder's output, so matching mistakes in
    // the two directions cannot cancel out.
    auto decoded = DecodeDxValue(c.bytes.data(), static_cast<std::int32_t>(c.bytes.size()), c.code);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, c.out);
  }
}

TEST(DxValueTest, DecodingSignAndZeroExtends) {
  const std::uint8_t ff = 0xFF;
  auto boolean = DecodeDxValue(&ff, 1, kBoolean);
  ASSERT_TRUE(boolean);
  // The byte is read as a signed number, so 0xFF gives -1, and GetBoolean, which wants i above
  // zero, says false.
  EXPECT_EQ(boolean->i, -1);
  EXPECT_FALSE(GetBoolean(*boolean));
  auto uint8 = DecodeDxValue(&ff, 1, kUint8);
  ASSERT_TRUE(uint8);
  EXPECT_EQ(uint8->u, 255u);
  // The same byte as uint8 lands in u as 255 and leaves i alone.
  EXPECT_EQ(uint8->i, 0);
  const std::int32_t seven = 7;
  auto int32 = DecodeDxValue(&seven, 4, kInt32);
  ASSERT_TRUE(int32);
  EXPECT_EQ(GetInt(*int32), 7);
  // Reading an int32 through the wrong getter gives 0, not 7, because decoding does not fill d.
  EXPECT_EQ(GetDouble(*int32), 0);
}

TEST(DxValueTest, TextEndsAtFirstZeroOrAtTheCount) {
  // The zero sits at index 2, so the text is "ab" although the count covers six bytes.
  const char with_zero[6] = {'a', 'b', 0, 'c', 'd', 'e'};
  auto value = DecodeDxValue(with_zero, 6, kString);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->s, "ab");
  // Bytes without a closing zero are never read past the count.
  const char unterminated[3] = {'x', 'y', 'z'};
  // The count is 2 while the array holds three letters, so z must stay out.
  value = DecodeDxValue(unterminated, 2, kString);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->s, "xy");
  // A null pointer with count 0 is a valid empty text, whereas null with count 8 is refused for a
  // double in the next test.
  value = DecodeDxValue(nullptr, 0, kString);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->s, "");
}

TEST(DxValueTest, DecodingRejectsBadCodesAndShortInput) {
  // Eight readable bytes stand behind the non-null cases, so what gets refused is the code or the
  // count.
  const std::uint64_t eight = 8;
  struct Case {
    const void* data;
    std::int32_t count;
    std::uint16_t code;
    const char* error;
  };
  const Case cases[] = {
      {&eight, 8, 14, "invalid type 14"},
      {&eight, 8, 1000, "invalid type 1000"},
      {&eight, 4, kInt64, "invalid size 4 for type 4"},
      {&eight, 0, kBoolean, "invalid size 0 for type 0"},
      {&eight, -1, kBytearray, "invalid size -1 for type 12"},
      {nullptr, 8, kDouble, "invalid size 8 for type 10"},
  };
  for (const auto& c : cases) {
    auto value = DecodeDxValue(c.data, c.count, c.code);
    ASSERT_FALSE(value.has_value()) << c.error;
    // The message gives the count first and the code second: in "invalid size 4 for type 4" the
    // last 4 is kInt64.
    EXPECT_EQ(value.error().message(), c.error);
  }
}

TEST(DxValueTest, EncodingGivesNothingToSendForEmptyBytesAndBadCodes) {
  // A count of 0 is how the encoder says there is nothing to send; Publish turns it into an
  // "EncodeDxValue fail" error.
  EXPECT_EQ(EncodeDxValue(Value{}, kBytearray).count(), 0);
  EXPECT_EQ(EncodeDxValue(Value{}, kRaw).count(), 0);
  EXPECT_EQ(EncodeDxValue(NewValue(1), 14).count(), 0);
  EXPECT_EQ(EncodeDxValue(NewValue(1), 14).data(), nullptr);
  // The empty text still sends its closing zero.
  const DxBytes empty = EncodeDxValue(Value{}, kString);
  // The braces make a vector of one zero byte, not an empty vector.
  EXPECT_EQ(Of(empty), Bytes{0});
}

TEST(DxValueTest, EncodedBytesSurviveAMoveAndAreReleasedByFree) {
  DxBytes moved = EncodeDxValue(NewValue(0x0102), kInt16);
  DxBytes narrow = std::move(moved);
  // The two bytes of 0x0102 must still be reachable through the new owner after the move.
  EXPECT_EQ(Of(narrow), (Bytes{0x02, 0x01}));
  EXPECT_EQ(moved.count(), 0);  // NOLINT(bugprone-use-after-move): a moved-from value sends nothing

  // The value needs a name because the encoded bytes of an int64 point into it; a temporary would
  // be gone by the next line.
  const Value wide = NewValue(std::int64_t{5});
  DxBytes field = EncodeDxValue(wide, kInt64);
  EXPECT_EQ(field.data(), &wide.i);  // fixed-width numbers of 8 bytes are not copied
  FreeDxValue(field);                // nothing to release
  EXPECT_EQ(field.data(), &wide.i);

  Value text = NewValue("abc");
  DxBytes copy = EncodeDxValue(text, kString);
  // Text is copied because it needs a closing zero, so changing the value afterwards leaves the
  // encoded bytes as they were.
  text.s = "xyz";  // the copy does not follow the value
  EXPECT_EQ(Of(copy), (Bytes{'a', 'b', 'c', 0}));
  FreeDxValue(copy);
  // Here there was a copy to release, so the pointer is cleared, unlike the borrowed field above.
  EXPECT_EQ(copy.data(), nullptr);
}

TEST(ValueTest, NewValueFillsEveryNumericView) {
  const Value yes = NewValue(true);
  EXPECT_TRUE(GetBoolean(yes));
  EXPECT_EQ(GetInt(yes), 1);
  EXPECT_EQ(GetUint(yes), 1u);
  // A boolean sets i and u but leaves the floating views at 0.
  EXPECT_EQ(GetDouble(yes), 0);
  EXPECT_EQ(NewValue(false), Value{});

  const Value minus = NewValue(std::int8_t{-1});
  EXPECT_EQ(GetInt(minus), -1);
  // The 64 bits of -1 read without a sign give 2^64 - 1.
  EXPECT_EQ(GetUint(minus), 18446744073709551615u);
  EXPECT_EQ(GetFloat(minus), -1.0f);

  const Value real = NewValue(-2.7);
  // Truncation goes toward zero, so -2.7 gives -2 and not -3, while u stops at 0.
  EXPECT_EQ(GetInt(real), -2);
  EXPECT_EQ(GetUint(real), 0u);
  EXPECT_EQ(GetFloat(real), static_cast<float>(-2.7));

  const Value big = NewValue(std::uint64_t{1} << 63);
  // 2^63 does not fit int64, so i shows the same bits as the lowest number and d keeps the true
  // size.
  EXPECT_EQ(GetInt(big), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(GetDouble(big), 9.223372036854775808e18);

  const Value single = NewValue(2.5f);
  EXPECT_EQ(GetDouble(single), 2.5);
  EXPECT_EQ(GetInt(single), 2);
  EXPECT_EQ(GetUint(single), 2u);

  EXPECT_EQ(GetStr(NewValue(std::string("text"))), "text");
  EXPECT_EQ(GetStr(NewValue("literal")), "literal");
  EXPECT_EQ(GetBytes(NewValue(Bytes{1, 2})), (Bytes{1, 2}));
  EXPECT_EQ(GetRaw(NewValue(Bytes{3})), (Bytes{3}));
}

TEST(ValueTest, FloatToIntegerSaturates) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kUmax = std::numeric_limits<std::uint64_t>::max();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    std::int64_t i;
    std::uint64_t u;
  };
  // At 2^63 the two targets part: int64 saturates to 2^63 - 1, while uint64 holds the number
  // exactly. At 2^64 both saturate.
  const Case cases[] = {
      {std::nan(""), 0, 0},
      {1e30, kMax, kUmax},
      {-1e30, kMin, 0},
      {kInf, kMax, kUmax},
      {-kInf, kMin, 0},
      {9223372036854775808.0, kMax, 9223372036854775808u},
      {-9223372036854775808.0, kMin, 0},
      {18446744073709551616.0, kMax, kUmax},
      {-0.5, 0, 0},
      {0.99, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Value v = NewValue(c.in);
    EXPECT_EQ(v.i, c.i);
    EXPECT_EQ(v.u, c.u);
  }
  EXPECT_EQ(NewValue(std::numeric_limits<float>::quiet_NaN()).i, 0);
  // 3e38 still fits a float but is far above int64, so the float path has to saturate as well.
  EXPECT_EQ(NewValue(3e38f).i, kMax);
  // 1e300 is beyond the float range, so f becomes infinity.
  EXPECT_TRUE(std::isinf(NewValue(1e300).f));
}

TEST(ValueTest, AbsentValuesReadAsZero) {
  // A typed null pointer selects the pointer overloads, which are the ones that accept an absent
  // value.
  const Value* none = nullptr;
  EXPECT_FALSE(GetBoolean(none));
  EXPECT_EQ(GetInt(none), 0);
  EXPECT_EQ(GetUint(none), 0u);
  EXPECT_EQ(GetFloat(none), 0);
  EXPECT_EQ(GetDouble(none), 0);
  EXPECT_EQ(GetStr(none), "");
  EXPECT_TRUE(GetBytes(none).empty());
  EXPECT_TRUE(GetRaw(none).empty());
}

TEST(ValueTest, UnsupportedKindsGiveAnEmptyValueAndALogLine) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  internal::plainlog::SetOutput(log, false);
  // A map also has begin and end, so it is logged as map only because KindOf tests for maps before
  // ranges.
  const Value from_map = NewValue(std::map<std::string, int>{{"a", 1}});
  const Value from_nothing = NewValue(nullptr);
  // A vector of int is not the byte vector that NewValue takes, so it falls through to the
  // catch-all template and is logged as slice.
  const Value from_list = NewValue(std::vector<int>{1});
  // The log is switched back before the file is read, so nothing else gets into the text compared
  // below.
  internal::plainlog::SetOutput(stderr, true);
  EXPECT_EQ(from_map, Value{});
  EXPECT_EQ(from_nothing, Value{});
  EXPECT_EQ(from_list, Value{});
  std::rewind(log);
  char text[256] = {};
  const std::size_t read = std::fread(text, 1, sizeof text - 1, log);
  std::fclose(log);
  EXPECT_EQ(std::string(text, read), "kind: map\nkind: invalid\nkind: slice\n");
}

TEST(ValueTest, TypeNames) {
  EXPECT_EQ(TypeName(kBoolean), "boolean");
  EXPECT_EQ(TypeName(kBytearray), "bytearray");
  EXPECT_EQ(TypeName(kRaw), "raw");
  // 14 is the first code past kRaw; it gives an empty name instead of reading beyond the table.
  EXPECT_EQ(TypeName(14), "");
  EXPECT_EQ(TypeCodeOf("uint16"), std::optional<std::uint16_t>(kUint16));
  // An unknown name gives no code at all, because 0 would mean boolean.
  EXPECT_EQ(TypeCodeOf("char"), std::nullopt);
}

}  // namespace
}  // namespace voq::vartek
