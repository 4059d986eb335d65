/*
 * Checks the conversion from JSON to native and bus values with tables of inputs, codes and
 * expected results. Expected values are Translated variants, and variants are equal only if they
 * hold the same alternative, so a right number at the wrong width fails too. Inputs go through the
 * JSON parser where number text matters and are built directly where they are strings or booleans.
 */
#include "corvane/pellix/hubd/translate.h"

#include <gtest/gtest.h>

#include <limits>

namespace voq::corvane::pellix::hubd {
namespace {

using model::JsonValue;

// A text that does not parse fails the test without ending it, and null stands in so that the
// remaining rows still run.
JsonValue Json(const char* text) {
  auto parsed = JsonValue::Parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : JsonValue();
}

TEST(TranslateTest, NumbersAtTheWidthOfTheirType) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // Integers are parsed from digits alone: "1.5" and "1e3" give 0, not 1 or 1000. The limits are
  // tried from both sides, as with -128, which fits int8, and -300, which saturates to it. The
  // last three rows have codes with no numeric parsing and expect the JSON number back.
  const struct {
    const char* json;
    std::uint32_t code;
    Translated expected;
  } cases[] = {
      {"300", vartek::kInt64, std::int64_t{300}},
      {"300", vartek::kInt8, std::int8_t{127}},
      {"-300", vartek::kInt8, std::int8_t{-128}},
      {"-128", vartek::kInt8, std::int8_t{-128}},
      {"40000", vartek::kInt16, std::int16_t{32767}},
      {"-2147483649", vartek::kInt32, std::numeric_limits<std::int32_t>::min()},
      {"-9223372036854775808", vartek::kInt64, std::numeric_limits<std::int64_t>::min()},
      {"99999999999999999999", vartek::kInt64, std::numeric_limits<std::int64_t>::max()},
      {"1.5", vartek::kInt32, std::int32_t{0}},
      {"1e3", vartek::kInt64, std::int64_t{0}},
      {"-1", vartek::kUint8, std::uint8_t{0}},
      {"256", vartek::kUint8, std::uint8_t{255}},
      {"70000", vartek::kUint16, std::uint16_t{65535}},
      {"4294967295", vartek::kUint32, std::uint32_t{4294967295U}},
      {"18446744073709551616", vartek::kUint64, std::numeric_limits<std::uint64_t>::max()},
      {"0.1", vartek::kFloat, 0.1F},
      {"1e40", vartek::kFloat, kInf},
      {"-1e40", vartek::kFloat, -kInf},
      {"1e-50", vartek::kFloat, 0.0F},
      {"1e400", vartek::kDouble, std::numeric_limits<double>::infinity()},
      {"2.5", vartek::kDouble, 2.5},
      {"12", vartek::kString, Json("12")},
      {"1", vartek::kBoolean, Json("1")},
      {"7", 241, Json("7")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translate(Json(c.json), c.code), c.expected) << c.json << " as " << c.code;
  }
}

TEST(TranslateTest, HexadecimalTextForBytes) {
  const std::vector<std::uint8_t> bytes = {0x0A, 0xFF};
  EXPECT_EQ(translate(JsonValue("0aff"), vartek::kRaw), Translated(bytes));
  EXPECT_EQ(translate(JsonValue("0AFF"), vartek::kBytearray), Translated(bytes));
  // One text for each way to fail: no hexadecimal digits, an odd length, and a space within an
  // even length.
  for (const char* text : {"zz", "abc", "0a f"}) {
    EXPECT_EQ(translate(JsonValue(text), vartek::kRaw), Translated(JsonValue(text))) << text;
  }
  // Hexadecimal text is decoded for the two byte codes only, and only when the value is a string.
  EXPECT_EQ(translate(JsonValue("0aff"), vartek::kString), Translated(JsonValue("0aff")));
  EXPECT_EQ(translate(Json("[1]"), vartek::kRaw), Translated(Json("[1]")));
  EXPECT_EQ(translate(JsonValue(true), vartek::kBoolean), Translated(JsonValue(true)));
}

TEST(TranslateTest, TypeNamesOfAPublish) {
  // The codes are written as plain numbers, so a change to the constants themselves would show up
  // here. Note that "raw" is 13 and "bytearray" 12.
  const struct {
    const char* name;
    std::uint16_t code;
  } cases[] = {{"boolean", 0},    {"int8", 1},  {"int16", 2},   {"int32", 3},   {"int64", 4},
               {"int", 4},        {"uint8", 5}, {"uint16", 6},  {"uint32", 7},  {"uint64", 8},
               {"uint", 8},       {"float", 9}, {"double", 10}, {"string", 11}, {"raw", 13},
               {"bytearray", 12}, {"", 241},    {"Int", 241},   {"int128", 241}};
  for (const auto& c : cases) EXPECT_EQ(PublishTypeCode(c.name), c.code) << c.name;
}

// Each native type lands in its own field: text in s, booleans and signed integers in i, unsigned
// ones in u, floats in f, bytes in b.
TEST(TranslateTest, BusValues) {
  EXPECT_EQ(ToBusValue(Json("12")).s, "12");
  EXPECT_EQ(ToBusValue(JsonValue(true)).i, 1);
  EXPECT_EQ(ToBusValue(std::int8_t{127}).i, 127);
  EXPECT_EQ(ToBusValue(std::uint64_t{7}).u, 7u);
  EXPECT_EQ(ToBusValue(0.5F).f, 0.5F);
  EXPECT_EQ(ToBusValue(std::vector<std::uint8_t>{1, 2}).b, (std::vector<std::uint8_t>{1, 2}));
  // An object comes out as an empty value, a loss that KindFits exists to catch.
  EXPECT_EQ(ToBusValue(Json(R"({"a":1})")), vartek::Value{});
}

}  // namespace
}  // namespace voq::corvane::pellix::hubd
