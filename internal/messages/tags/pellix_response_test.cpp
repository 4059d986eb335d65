/*
 * Pins the exact text of the paths and bodies sent to the tag hub, and the records or error text
 * that come out of its answers. The functions are called directly, with no hub or thread involved.
 * Results are compared as whole strings, so a change in escaping, key order or error wording shows
 * up here.
 */
#include "internal/messages/tags/pellix_response.h"

#include <gtest/gtest.h>

#include <string>

namespace voq::internal::messages::tags {
namespace {

TEST(PellixWire, ReadPathEscapesNamesFromTheConfiguration) {
  EXPECT_EQ(ReadPath("P", "S", {"A", "B"}), "tags/monitor/P/S?tags=A,B");
  // Commas inside a name turn into %2C while the three joining commas stay raw, so four names
  // still read as four.
  EXPECT_EQ(ReadPath("a/b&c", "s?x", {"t&1", "t,2", "t/3?", "t=4 5"}),
            "tags/monitor/a%2Fb%26c/s%3Fx?tags=t%261,t%2C2,t%2F3%3F,t%3D4%205");
  // Dots are escaped too: a provider named ".." would otherwise read as a step up in the path.
  EXPECT_EQ(ReadPath("..", ".", {"x"}), "tags/monitor/%2E%2E/%2E?tags=x");
}

TEST(PellixWire, SystemTagsBody) {
  EXPECT_EQ(SystemTagsBody("message-group:voq-1:2", "status", {"cpuUsage", "memoryUsage"}),
            R"({"id":"message-group_voq-1_2","list":{"system":{"status":["cpuUsage","memoryUsage"]}}})");
  // The source name disappears along with its tags, leaving "system" as an empty object.
  EXPECT_EQ(SystemTagsBody("message-group:voq-1:2", "status", {}),
            R"({"id":"message-group_voq-1_2","list":{"system":{}}})");
  // Names are JSON text, never part of the document's shape.
  EXPECT_EQ(SystemTagsBody("g", "s\"<", {"a\"}"}), R"({"id":"g","list":{"system":{"s\"\u003c":["a\"}"]}}})");
}

TEST(PellixWire, ReadAnswers) {
  // The second record spells its provider key "PRVDNAME", which must still fill PrvdName.
  auto records = DecodeReadAnswer(
      R"({"data":[{"prvdName":"P","srcName":"S","tagName":"A","dataValue":7,"ts":1700000000000001,"dataType":"int32","unit":"%"},
                  {"PRVDNAME":"P","srcName":"S","tagName":"B","dataValue":"x","ts":2,"dataType":"string","eventSeverity":"s","eventUser":"u"}],
          "count":2})");
  ASSERT_TRUE(records) << records.error().message();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].TagName, "A");
  // The JSON library compares numbers by value, so this holds whether 7 is kept as an integer or
  // as a float.
  EXPECT_EQ((*records)[0].Value, nlohmann::json(7.0));
  EXPECT_EQ((*records)[0].Ts, 1700000000000001u);
  EXPECT_EQ((*records)[0].Type, "int32");
  EXPECT_EQ((*records)[1].PrvdName, "P");
  EXPECT_EQ((*records)[1].EventSeverity, "s");
  EXPECT_EQ((*records)[1].EventUser, "u");

  // Valid answers without records are successes with an empty list, even when the count claims 3.
  for (const char* empty : {"{}", "null", R"({"data":null})", R"({"data":[]})", R"({"count":3})"}) {
    auto none = DecodeReadAnswer(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }

  struct Bad {
    const char* body;
    const char* error;
  };
  // The offset counts from 1: in "not json" the n could still begin null, so the o, the second
  // character, is the first one refused.
  const Bad bad[] = {
      {"not json", "invalid character 'o' at offset 2"},
      {"[]", "json: cannot unmarshal array into Go value of type helper.RespBody"},
      {R"({"data":"x"})",
       "json: cannot unmarshal string into Go struct field RespBody.data of type []tagservice.TagfResponse"},
      {R"({"count":"x"})", "json: cannot unmarshal string into Go struct field RespBody.count of type int"},
      {R"({"data":[{"ts":-1}]})",
       "json: cannot unmarshal number -1 into Go struct field TagfResponse.ts of type uint64"},
  };
  for (const auto& [body, error] : bad) {
    auto decoded = DecodeReadAnswer(body);
    ASSERT_FALSE(decoded) << body;
    EXPECT_EQ(decoded.error().message(), error) << body;
  }
}

}  // namespace
}  // namespace voq::internal::messages::tags
