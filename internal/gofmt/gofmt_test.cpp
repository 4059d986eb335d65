/*
 * Checks the formatting and JSON escaping functions by comparing their output, or its length where
 * it is very long, with expected values. The tests share no state and mostly go through Sprintf,
 * so directive parsing, padding and error markers are exercised together.
 */
#include "internal/gofmt/gofmt.h"

#include <gtest/gtest.h>

#include <chrono>

namespace voq::internal::gofmt {
namespace {

using namespace std::chrono_literals;

// The calls run while the table is built; the loop then compares. EXPECT_EQ goes on after a
// failure, so one run reports each wrong row.
TEST(GoFormat, VerbsAndValues) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {Sprintf("get token error, status code: %v", 404), "get token error, status code: 404"},
      {Sprintf("%v %v %v", true, false, nullptr), "true false <nil>"},
      {Sprintf("%s|%v|%+v", Error("boom"), Error("boom"), Error("boom")), "boom|boom|boom"},
      {Sprintf("%+v|%+v|%+d|%+.1f", 5, 1.5, 5, 1.5), "5|1.5|+5|+1.5"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("tasks[%d/%d] name:%s skip", 1, 3, "x"), "tasks[1/3] name:x skip"},
      {Sprintf("%02d:%03d|%5s|%-5s|", 7, 42, "ab", "ab"), "07:042|   ab|ab   |"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%.2f %f", 3.14159, 2.5), "3.14 2.500000"},
      {Sprintf("%v %v %v %v", 1.25, 1e6, 123456.0, 0.0001), "1.25 1e+06 123456 0.0001"},
      {Sprintf("%v %v", 1e21, 1e-05), "1e+21 1e-05"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%t", true), "true"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%v and %v", 1), "1 and %!v(MISSING)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v", std::int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Sprintf("%v", std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The limit is exclusive: 999999 is honoured and 1000000 gives the marker, after which the value
// prints as if no number had been given.
TEST(GoFormat, WidthAndPrecisionBounds) {
  EXPECT_EQ(Sprintf("%999999999d|", 5), "%!(BADWIDTH)5|");
  EXPECT_EQ(Sprintf("%99999999999999999999d", 5), "%!(BADWIDTH)5");  // beyond int
  EXPECT_EQ(Sprintf("%.2147483647f", 1.5), "%!(BADPREC)1.500000");
  EXPECT_EQ(Sprintf("%1000000.1000000f", 1.5), "%!(BADWIDTH)%!(BADPREC)1.500000");
  EXPECT_EQ(Sprintf("%-1000000s|", "a"), "%!(BADWIDTH)a|");
  EXPECT_EQ(Sprintf("%999999d", 5).size(), 999999u);
  EXPECT_EQ(Sprintf("%.999999d", 5).size(), 999999u);
  // Floats come out whole, however long.
  const std::string big = Sprintf("%f", 1e308);
  // 1e308 has 309 digits before the point; the point and six decimals add 7.
  EXPECT_EQ(big.size(), 309u + 7u);
  EXPECT_EQ(big.substr(0, 5), "10000");
  EXPECT_EQ(big.substr(big.size() - 7), ".000000");
  // A zero, the point and 600 decimals.
  EXPECT_EQ(Sprintf("%.600f", 0.5).size(), 602u);
}

// The values sit in different units: 1500ns needs a fraction, 3600s keeps its zero minutes and
// seconds, and the negative one gets its sign in front.
TEST(GoFormat, Durations) {
  EXPECT_EQ(Sprintf("%v", 5s), "5s");
  EXPECT_EQ(Sprintf("%v", 1250ms), "1.25s");
  EXPECT_EQ(Sprintf("%v", 90s), "1m30s");
  EXPECT_EQ(Sprintf("%v", 3600s), "1h0m0s");
  EXPECT_EQ(Sprintf("%v", 500ms), "500ms");
  EXPECT_EQ(Sprintf("%v", 1500ns), "1.5\u00b5s");
  EXPECT_EQ(Sprintf("%v", 0s), "0s");
  EXPECT_EQ(Sprintf("%v", -2s), "-2s");
}

TEST(GoFormat, JSONEscaping) {
  EXPECT_EQ(JSONQuote("a<b>&\"\\\n\t\x01"), "\"a\\u003cb\\u003e\\u0026\\\"\\\\\\n\\t\\u0001\"");
  // 0xff starts no UTF-8 sequence, so that byte alone is replaced and the ok after it survives.
  EXPECT_EQ(JSONQuote("\xff" "ok"), "\"\\ufffdok\"");
  EXPECT_EQ(JSONQuote("h\u00e9\u2028"), "\"h\u00e9\\u2028\"");
  EXPECT_EQ(HTMLEscapeJSON(R"({"a":"<x & y>"})"), R"({"a":"\u003cx \u0026 y\u003e"})");
}

}  // namespace
}  // namespace voq::internal::gofmt
