/*
 * Checks JsonValue by the text it gives back: numbers survive Parse and Dump unchanged, strings
 * come out escaped, malformed input is refused, and the numeric factories write the shortest form
 * for their width. Inputs are literal JSON or C++ numbers, and results are compared with exact
 * text.
 */
#include "corvane/pellix/model/json_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace voq::corvane::pellix::model {
namespace {

// Each number would change if it went through a machine type: 18446744073709551617 is 2^64 + 1,
// 1.50 would lose its last zero, -0 its sign as an integer, and 1e400 is beyond a double.
TEST(JsonValueTest, NumbersKeepTheTextTheyWereWrittenWith) {
  const auto parsed = JsonValue::Parse(
      R"( {"big":18446744073709551617,"half":1.50,"zero":-0,"huge":1e400,"list":[1,"two",null,true]} )");
  ASSERT_TRUE(parsed) << parsed.error().message();
  const auto& object = parsed->object();
  EXPECT_EQ(object.at("big").number_text(), "18446744073709551617");
  EXPECT_EQ(object.at("half").number_text(), "1.50");
  EXPECT_EQ(object.at("zero").number_text(), "-0");
  EXPECT_EQ(object.at("huge").number_text(), "1e400");
  // Written back with the members sorted by name, numbers untouched.
  EXPECT_EQ(parsed->Dump(),
            R"({"big":18446744073709551617,"half":1.50,"huge":1e400,"list":[1,"two",null,true],"zero":-0})");
}

TEST(JsonValueTest, TextsAreEscapedForThePeers) {
  const auto parsed = JsonValue::Parse(R"({"k":"<a&b>\u00e9\n","k":"last"})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->object().at("k").string(), "last");  // the last duplicate wins
  EXPECT_EQ(JsonValue("<a&b>\n").Dump(), R"("\u003ca\u0026b\u003e\n")");
}

TEST(JsonValueTest, InvalidTextIsAnError) {
  // "01" fails for its leading zero and "[1,]" for its trailing comma, though lenient readers take
  // both.
  for (const char* text : {"", "{", "[1,]", "01", "nul", "{\"a\" 1}"}) {
    EXPECT_FALSE(JsonValue::Parse(text)) << text;
  }
}

TEST(JsonValueTest, FloatingNumbersInTheirShortestFormForTheirWidth) {
  struct Case {
    JsonValue value;
    const char* text;
  };
  // Neighbouring cases fix where the notation switches: 1e20 is plain digits but 1e21 is not, and
  // 1e-6 is plain but 1e-7 is not. 0.1F widened to a double needs 0.10000000149011612, which is
  // why Float formats at 32 bits.
  const Case cases[] = {
      {JsonValue::Float(0.1F), "0.1"},
      {JsonValue::Double(0.1), "0.1"},
      {JsonValue::Double(static_cast<double>(0.1F)), "0.10000000149011612"},
      {JsonValue::Float(3.4028235e38F), "3.4028235e+38"},
      {JsonValue::Float(1e21F), "1e+21"},
      {JsonValue::Float(1e20F), "100000000000000000000"},
      {JsonValue::Double(1e-7), "1e-7"},
      {JsonValue::Double(1e-6), "0.000001"},
      {JsonValue::Double(123456789.0), "123456789"},
      {JsonValue::Double(-2.5), "-2.5"},
      {JsonValue::Double(-0.0), "-0"},
      {JsonValue::Double(1.5e300), "1.5e+300"},
      {JsonValue::Int(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {JsonValue::Uint(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {JsonValue::Double(std::nan("")), "null"},
      {JsonValue::Float(std::numeric_limits<float>::infinity()), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value.Dump(), c.text);
}

}  // namespace
}  // namespace voq::corvane::pellix::model
