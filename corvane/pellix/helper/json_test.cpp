/*
 * Compares exact JSON texts for replies, escapes, failing numbers and indentation, then checks the
 * lookup and time stamp helpers. The JSON cases build a Json implicitly from a plain value and
 * mostly go through Text, which folds success and failure into one comparable string.
 */
#include "corvane/pellix/helper/json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "corvane/pellix/helper/utils.h"

namespace voq::corvane::pellix::helper {
namespace {

std::string Text(const Json& value) {
  auto encoded = Encode(value);
  // The prefix lets a test expect a failure with the same string comparison as a success.
  return encoded ? *encoded : "error: " + encoded.error().message();
}

TEST(HubJsonTest, RespBodyCountsListsArraysAndBytesOnly) {
  model::Tag tag{.PrvdName = "p",
                 .SrcName = "s",
                 .TagName = "t",
                 .DataType = "int32",
                 .DataSize = 0,
                 .DataUnit = "",
                 .Access = "rw"};
  const struct {
    // Json holds a value of any row's type, so one table can cover them all; the raw strings show
    // the members in key order, "count" before "data".
    Json value;
    std::string json;
  } cases[] = {
      {std::vector<std::string>{}, R"({"count":0,"data":[]})"},
      {std::vector<model::Tag>{tag},
       R"({"count":1,"data":[{"prvdName":"p","srcName":"s","tagName":"t","dataType":"int32","dataSize":0,"dataUnit":"","access":"rw"}]})"},
      {tag,
       R"({"data":{"prvdName":"p","srcName":"s","tagName":"t","dataType":"int32","dataSize":0,"dataUnit":"","access":"rw"}})"},
      {Bytes{"hi!\xff"}, R"({"count":4,"data":"aGkh/w=="})"},
      {std::map<std::string, int>{{"b", 2}, {"a", 1}}, R"({"data":{"a":1,"b":2}})"},
      {*model::JsonValue::Parse("[1.50, 2]"), R"({"count":2,"data":[1.50,2]})"},
      {Json(), R"({"data":null})"},
  };
  // The count of a byte list is its 4 bytes, not the 8 base64 characters: "hi!" becomes aGkh and
  // the byte ff becomes /w==.
  for (const auto& c : cases) EXPECT_EQ(Text(RespBody(c.value)), c.json);
}

TEST(HubJsonTest, TextsAreEscapedAndNumbersWithoutJsonFormFail) {
  EXPECT_EQ(Text(Resp{{"m", "<a&b>"}}), R"({"m":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(Text(std::numeric_limits<double>::quiet_NaN()), "error: json: unsupported value: NaN");
  // The first element is already written when the second fails, yet the result is only the error,
  // because Encode drops the partial text.
  EXPECT_EQ(Text(std::vector<float>{0.1F, -std::numeric_limits<float>::infinity()}),
            "error: json: unsupported value: -Inf");
  EXPECT_EQ(Text(std::vector<float>{0.1F}), "[0.1]");
  EXPECT_EQ(Text(std::optional<std::string>()), "null");
}

TEST(HubJsonTest, FilesAreIndentedByOneSpace) {
  // The last text holds a comma, a colon and braces, which must come through without line breaks
  // or added spaces.
  const Json value =
      Resp{{"list", std::vector<int>{1, 2}}, {"empty", std::vector<int>{}}, {"o", Resp{}}, {"t", "a,b:{c}"}};
  EXPECT_EQ(*EncodeIndent(value),
            "{\n \"empty\": [],\n \"list\": [\n  1,\n  2\n ],\n \"o\": {},\n \"t\": \"a,b:{c}\"\n}");
  EXPECT_EQ(Indent(R"({"a":"x\"y","b":[{}]})", " "), "{\n \"a\": \"x\\\"y\",\n \"b\": [\n  {}\n ]\n}");
}

TEST(HubUtilsTest, ContainOfMatchesElementsOfTheSameTypeAndMapKeys) {
  // "b" is there twice, so the expected index 1 shows that the first match wins.
  const std::vector<std::string> texts = {"a", "b", "b"};
  EXPECT_EQ(ContainOf(std::string("b"), texts), std::make_pair(std::size_t{1}, true));
  EXPECT_EQ(ContainOf(1, texts), std::make_pair(std::size_t{0}, false));
  EXPECT_EQ(ContainOf(std::string("z"), texts), std::make_pair(std::size_t{0}, false));
  const std::map<std::string, int> map = {{"k", 5}};
  // A map hit reports index 0, just like a miss, so only the flag tells them apart. The value 5 is
  // not found because keys alone are searched.
  EXPECT_EQ(ContainOf(std::string("k"), map), std::make_pair(std::size_t{0}, true));
  EXPECT_EQ(ContainOf(5, map), std::make_pair(std::size_t{0}, false));
  EXPECT_EQ(ContainOf(1, 7), std::make_pair(std::size_t{0}, false));
}

TEST(HubUtilsTest, TimeStampIsRfc3339InUtcWithWholeSeconds) {
  // The extra 999 milliseconds must be cut off, not rounded up to second 06.
  const auto time =
      std::chrono::system_clock::time_point(std::chrono::seconds(1704164645) + std::chrono::milliseconds(999));
  EXPECT_EQ(FormatTimeStamp(time), "2024-01-02T03:04:05Z");
  EXPECT_EQ(GetTimeStamp().size(), 20U);
}

}  // namespace
}  // namespace voq::corvane::pellix::helper
