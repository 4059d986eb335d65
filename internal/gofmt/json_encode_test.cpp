/*
 * Pins the exact text EncodeJSON writes and the conversion NumbersToFloat makes in place. One test
 * runs a table of values through the encoder and compares whole strings; the other parses a
 * document, converts it and checks both the stored types and the text. The tests share no state,
 * so their order does not matter.
 */
#include "internal/gofmt/json_encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace voq::internal::gofmt {
namespace {

TEST(EncodeJSONTest, WritesValuesTheWayTheCloudSideDoes) {
  using nlohmann::json;
  // The largest unsigned 64-bit value is here because a detour through double would round it up to
  // 18446744073709551616.
  const struct {
    json value;
    std::string text;
  } cases[] = {
      {json(1.0), "1"},
      {json(100000.0), "100000"},
      {json(0.1), "0.1"},
      {json(-2.5), "-2.5"},
      {json(1e-7), "1e-7"},
      {json(1.5e-6), "0.0000015"},
      {json(1e21), "1e+21"},
      {json(1e20), "100000000000000000000"},
      // Shortest digits, then zeros: not every digit of the binary value.
      {json(1742267765724840960.0), "1742267765724841000"},
      {json(999999999999999868928.0), "999999999999999900000"},
      {json(-0.0), "-0"},
      {json(5e-324), "5e-324"},
      {json(1.7976931348623157e308), "1.7976931348623157e+308"},
      {json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {json(std::numeric_limits<double>::infinity()), "null"},
      {json(-std::numeric_limits<double>::infinity()), "null"},
      {json(std::int64_t{-42}), "-42"},
      {json(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {json("a<b>&\"c\"\n"), R"("a\u003cb\u003e\u0026\"c\"\n")"},
      {json("caf\xc3\xa9"), "\"caf\xc3\xa9\""},
      {json("bad\xff"), R"("bad\ufffd")"},
      {json::parse(R"({"b":[1,true,null],"a":{"z":"x","y":{}}})"), R"({"a":{"y":{},"z":"x"},"b":[1,true,null]})"},
      {json::array(), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJSON(c.value), c.text);
}

// Text alone cannot show the conversion, since 1 held as a float is also written as 1; hence the
// type checks before the comparison.
TEST(EncodeJSONTest, NumbersToFloatReadsEveryIntegerAsAFloat) {
  auto value = nlohmann::json::parse(R"({"a":[1,-2,{"b":3}],"c":1.5,"d":"4"})");
  NumbersToFloat(value);
  EXPECT_TRUE(value["a"][0].is_number_float());
  EXPECT_TRUE(value["a"][1].is_number_float());
  EXPECT_TRUE(value["a"][2]["b"].is_number_float());
  EXPECT_TRUE(value["d"].is_string());
  EXPECT_EQ(EncodeJSON(value), R"({"a":[1,-2,{"b":3}],"c":1.5,"d":"4"})");
}

}  // namespace
}  // namespace voq::internal::gofmt
