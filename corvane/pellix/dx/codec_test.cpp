/*
 * Checks the codec mainly by round trip: a bus value is serialized, read back and compared as JSON
 * text, so one comparison covers the member chosen, the type name and the formatting. One case
 * compares raw bytes instead, since a round trip would not notice a changed wire layout. The rest
 * cover topics with too few or too many parts, input that gives no record or no result, and the
 * decoding of JSON into HubData.
 */
#include "corvane/pellix/dx/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvane/pellix/dx/topic.h"

namespace voq::corvane::pellix::dx {
namespace {

using vartek::Value;

std::string ReadBackJSON(const std::string& record) {
  const auto data = ReadBack(record);
  // An unreadable record becomes a word that is no JSON, so a comparison fails with a clear
  // message instead of dereferencing nothing.
  return data ? ToJSON(*data) : std::string("unreadable");
}

TEST(CodecTest, EveryTypeCodeThroughTheRecordIntoJSON) {
  // The members hold different values, so the JSON shows which one a code picked: signed codes
  // give -7, unsigned ones 250. Boolean reads the signed member too and is true because -7 is not
  // zero.
  Value value;
  value.i = -7;
  value.u = 250;
  value.f = 0.1F;
  value.d = 2.5;
  // The quote and angle brackets also check the escaping of the JSON text.
  value.s = "a\"<b>";
  value.b = {0x0A, 0xFF};
  const char* const prefix = R"({"prvdName":"p","srcName":"s","tagName":"t","ts":1700000000000000,)";
  const struct {
    std::uint16_t code;
    const char* rest;
  } cases[] = {
      {0, R"("dataType":"boolean","dataValue":true})"},
      {1, R"("dataType":"int8","dataValue":-7})"},
      {2, R"("dataType":"int16","dataValue":-7})"},
      {3, R"("dataType":"int32","dataValue":-7})"},
      {4, R"("dataType":"int64","dataValue":-7})"},
      {5, R"("dataType":"uint8","dataValue":250})"},
      {6, R"("dataType":"uint16","dataValue":250})"},
      {7, R"("dataType":"uint32","dataValue":250})"},
      {8, R"("dataType":"uint64","dataValue":250})"},
      {9, R"("dataType":"float","dataValue":0.1})"},
      {10, R"("dataType":"double","dataValue":2.5})"},
      {11, R"("dataType":"string","dataValue":"a\"\u003cb\u003e"})"},
      {12, R"("dataType":"bytearray","dataValue":"0aff"})"},
      {13, R"("dataType":"raw","dataValue":"0aff"})"},
      {14, R"("dataType":"","dataValue":null})"},
  };
  for (const auto& c : cases) {
    // Code 14 is past the known types: a record is still made, but it reads back with an empty
    // type name and a null value.
    const std::string record = Serialize("p/s/t", &value, c.code, 1'700'000'000'000'000);
    ASSERT_FALSE(record.empty()) << c.code;
    EXPECT_EQ(ReadBackJSON(record), std::string(prefix) + c.rest) << c.code;
  }
  EXPECT_EQ(Serialize("p/s/t", nullptr, 4, 1), "");
}

TEST(CodecTest, OnlyTheMemberOfTheTypeIsEncoded) {
  const Value value = vartek::NewValue(std::int64_t{-1});  // fills every numeric member
  const std::string record = Serialize("p/s/t", &value, vartek::kInt64, 1);
  // Field by field: 0a 05 and five letters are the topic, 10 01 the time stamp 1, 1a 02 the nested
  // value of two bytes, 20 04 the type code 4. Inside the value, 18 01 is -1 in zigzag form, and
  // no other numeric member appears although all were filled.
  const std::string golden("\x0a\x05p/s/t\x10\x01\x1a\x02\x18\x01\x20\x04", 15);
  EXPECT_EQ(record, golden);
}

TEST(CodecTest, BooleansBytesAndFloatsWithoutJSONForm) {
  const auto json = [](std::uint16_t code, Value value) { return ReadBackJSON(Serialize("p/s/t", &value, code, 0)); };
  const std::string prefix = R"({"prvdName":"p","srcName":"s","tagName":"t","ts":0,)";
  // Any number but zero counts as true, not just 1.
  Value two;
  two.i = 2;
  EXPECT_EQ(json(vartek::kBoolean, two), prefix + R"("dataType":"boolean","dataValue":true})");
  EXPECT_EQ(json(vartek::kBoolean, Value{}), prefix + R"("dataType":"boolean","dataValue":false})");
  EXPECT_EQ(json(vartek::kRaw, Value{}), prefix + R"("dataType":"raw","dataValue":""})");

  const struct {
    std::uint16_t code;
    double number;
    const char* text;
  } exceptions[] = {
      {vartek::kDouble, std::nan(""), "NaN"},
      {vartek::kDouble, std::numeric_limits<double>::infinity(), "+Inf"},
      {vartek::kDouble, -std::numeric_limits<double>::infinity(), "-Inf"},
      {vartek::kFloat, std::nan(""), "NaN"},
      {vartek::kFloat, std::numeric_limits<double>::infinity(), "+Inf"},
      {vartek::kFloat, -std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : exceptions) {
    Value value;
    value.d = c.number;
    // Both members are filled so that either code finds the number; NaN and the infinities survive
    // the narrowing to float.
    value.f = static_cast<float>(c.number);
    const auto type = c.code == vartek::kFloat ? "float" : "double";
    EXPECT_EQ(json(c.code, value), prefix + R"("dataType":")" + type +
                                       R"(","dataValue":null,"exception":"JSON unsupported value: )" + c.text + "\"}");
  }
}

TEST(CodecTest, TopicsOfOneToFourParts) {
  EXPECT_EQ(GetTopic("p", "s", "t"), "p/s/t");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(BreakTopic("p").empty());
  EXPECT_TRUE(BreakTopic("p/s").empty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "invalid topic: p\ninvalid topic: p/s\n");
  EXPECT_EQ(BreakTopic("p/s/t"), (std::vector<std::string>{"p", "s", "t"}));
  EXPECT_EQ(BreakTopic("a/b/c/d"), (std::vector<std::string>{"a", "b", "c", "d"}));

  const Value value = vartek::NewValue(std::int64_t{5});
  // The fourth part is dropped on reading back: Name is c, not c/d.
  const auto four = ReadBack(Serialize("a/b/c/d", &value, vartek::kInt8, 3));
  ASSERT_TRUE(four);
  EXPECT_EQ(four->Module, "a");
  EXPECT_EQ(four->Source, "b");
  EXPECT_EQ(four->Name, "c");
  ::testing::internal::CaptureStdout();
  // Serialize checks the topic's text but not its parts, so a record is made here and ReadBack is
  // what turns it down.
  EXPECT_FALSE(ReadBack(Serialize("a/b", &value, vartek::kInt8, 3)));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "invalid topic: a/b\n");
}

TEST(CodecTest, UnreadableRecords) {
  // Each byte has its continuation bit set, so the first number in the record never ends.
  EXPECT_FALSE(ReadBack(std::string("\xff\xff\xff", 3)));
  // proto3 refuses text that is not UTF-8: no record is made for it.
  Value bad;
  // C3 opens a two-byte character, but 28 is an ordinary parenthesis and not a continuation byte.
  bad.s = "\xc3\x28";
  EXPECT_EQ(Serialize("p/s/t", &bad, vartek::kString, 1), "");
}

TEST(CodecTest, HubDataDecodesWithNumbersAsText) {
  // The number is the largest int64; a double would round it to 9223372036854775808, so it must be
  // kept as text.
  const std::string text = R"({"prvdName":"p","srcName":"s","tagName":"t","ts":17,"dataUnit":"V","dataType":"int64",)"
                           R"("dataValue":9223372036854775807,"exception":"x"})";
  const auto json = model::JsonValue::Parse(text);
  ASSERT_TRUE(json);
  const auto data = DecodeHubData(*json);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->AtMs, 17u);
  EXPECT_EQ(data->Unit, "V");
  EXPECT_EQ(data->Value.number_text(), "9223372036854775807");
  EXPECT_EQ(ToJSON(*data), text);
  // Unit and exception are left out when empty, while an empty value is still written as null.
  EXPECT_EQ(ToJSON(HubData{}), R"({"prvdName":"","srcName":"","tagName":"","ts":0,"dataType":"","dataValue":null})");
  EXPECT_FALSE(DecodeHubData(*model::JsonValue::Parse(R"({"ts":-1})")));
}

}  // namespace
}  // namespace voq::corvane::pellix::dx
