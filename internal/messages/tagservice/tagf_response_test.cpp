/*
 * Checks how bus values become typed JSON, how records are written and read, and how the tag map
 * treats null. Written forms and error messages are compared as exact text, so a change in key
 * order, escaping, number format or wording fails here.
 */
#include "internal/messages/tagservice/tagf_response.h"

#include <gtest/gtest.h>

#include "internal/gofmt/json_encode.h"
#include "internal/messages/tagservice/tag_entry.h"

namespace voq::internal::messages::tagservice {
namespace {

using gofmt::EncodeJSON;

TEST(ValueOfTypeTest, FollowsTheTypeCodeTable) {
  vartek::Value value;
  // i and u differ, so a code that reads the wrong one of the two fails.
  value.i = -1;
  value.u = 7;
  value.f = 0.1f;
  value.d = 0.1;
  value.s = "text";
  value.b = {0x0a, 0xff};
  // The codes are plain numbers, so a renumbered vartek constant fails a case. Code 42 has no type
  // and must give 0 although the value's fields are set; the null rows check the zero forms.
  const struct {
    std::uint16_t code;
    const vartek::Value* value;
    std::string type;
    std::string json;
  } cases[] = {
      {0, &value, "boolean", "false"},  // -1 is not above 0
      {3, &value, "int32", "-1"},
      {8, &value, "uint64", "7"},
      {9, &value, "float", "0.1"},  // 32-bit shortest form
      {10, &value, "double", "0.1"},
      {11, &value, "string", R"("text")"},
      {12, &value, "bytearray", R"("0aff")"},
      {13, &value, "raw", R"("0aff")"},
      {42, &value, "int64", "0"},
      {0, nullptr, "boolean", "false"},
      {4, nullptr, "int64", "0"},
      {9, nullptr, "float", "0"},
      {11, nullptr, "string", R"("")"},
      {12, nullptr, "bytearray", R"("")"},
  };
  for (const auto& c : cases) {
    const TypedValue typed = ValueOfType(c.code, c.value);
    EXPECT_EQ(typed.Type, c.type) << c.code;
    EXPECT_EQ(EncodeJSON(typed.Value), c.json) << c.code;
  }
  value.i = 1;
  // The other side of the boundary: -1 gave false above, 1 gives true.
  EXPECT_EQ(ValueOfType(0, &value).Value, true);
  // Integers keep their kind, so the on-change filter can tell 1 from 1.0.
  EXPECT_TRUE(ValueOfType(4, &value).Value.is_number_integer());
  EXPECT_TRUE(ValueOfType(5, &value).Value.is_number_unsigned());
}

TEST(TagfResponseTest, JSONFormLeavesOutEmptyEventFields) {
  vartek::Value value;
  value.d = 21.5;
  TagfResponse record = NewTagfResponse("modbus", "plc<1>", "temp", &value, 10, 1700000000123456);
  EXPECT_EQ(RecordsJSON({record}),
            R"([{"prvdName":"modbus","srcName":"plc\u003c1\u003e","tagName":"temp","dataValue":21.5,)"
            R"("ts":1700000000123456,"dataType":"double"}])");
  record.EventSeverity = "notice";
  record.EventUser = "admin";
  record.Value = "detail";
  // With the type cleared, "dataType" must still be written, as an empty string.
  record.Type.clear();
  EXPECT_EQ(RecordsJSON({record}),
            R"([{"prvdName":"modbus","srcName":"plc\u003c1\u003e","tagName":"temp","dataValue":"detail",)"
            R"("ts":1700000000123456,"dataType":"","eventSeverity":"notice","eventUser":"admin"}])");
  EXPECT_EQ(RecordsJSON({}), "[]");
}

TEST(TagfResponseTest, ReadsTheTagHubsRecords) {
  // One input covers several rules: a key in capitals, the unknown key "unit", a null "eventUser"
  // and numbers nested inside the data value.
  auto record = TagfResponseFromJSON(nlohmann::json::parse(
      R"({"PRVDNAME":"p","srcName":"s","tagName":"t","dataValue":{"v":[1,2]},"ts":5,"dataType":"int32",)"
      R"("unit":"C","eventUser":null})"));
  ASSERT_TRUE(record.has_value()) << record.error().message();
  EXPECT_EQ(record->PrvdName, "p");
  EXPECT_EQ(record->Ts, 5u);
  // The 1 was parsed as an integer inside an array inside an object, so it is a float only if the
  // conversion goes down through both.
  EXPECT_TRUE(record->Value["v"][0].is_number_float());
  EXPECT_EQ(record->Type, "int32");

  auto bad = TagfResponseFromJSON(nlohmann::json::parse(R"({"ts":-1})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal number -1 into Go struct field TagfResponse.ts of type uint64");
}

TEST(TagEntryTest, RoundTripsAndReadsNullAsEmpty) {
  auto tags = TagEntryFromJSON(
      nlohmann::json::parse(R"({"modbus":{"plc":["a","b"]},"events":{},"remote-ctrl":null,"system":{"s":null}})"),
      "ConfEntry.tags");
  ASSERT_TRUE(tags.has_value()) << tags.error().message();
  // The output is sorted although the input was not. The null provider comes back as {} and the
  // null source as [].
  EXPECT_EQ(ToJSON(*tags).dump(),
            R"({"events":{},"modbus":{"plc":["a","b"]},"remote-ctrl":{},"system":{"s":[]}})");
  // The error carries the path passed in, not the provider "p" or the source "s".
  auto bad = TagEntryFromJSON(nlohmann::json::parse(R"({"p":{"s":[1]}})"), "ConfEntry.tags");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal number 1 into Go struct field ConfEntry.tags of type string");
}

}  // namespace
}  // namespace voq::internal::messages::tagservice
