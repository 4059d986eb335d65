/*
 * Exercises the JSON format alone, with no queue, timer or send loop around it: first the free
 * functions that stamp, merge and compare values, then whole format objects. Init runs before an
 * object is used. From there records pass through InputItems to become items, Append merges the
 * items into one buffer, Bytes serialises that buffer and PreSendHandle rewrites a finished body.
 * Outcomes are read from return values and from the captured log.
 */
#include "internal/messages/output/json_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/messages/output/test_fixture.h"
#include "internal/gofmt/json_encode.h"

namespace voq::internal::messages::output {
namespace {

using testing::Conf;
using testing::Logs;
using testing::Record;

task::ContextPtr Background() {
  return task::Context::Background();
}

std::string Text(const AppendDataType& item) {
  return gofmt::EncodeJSON(item);
}

TEST(UpdateTimeStampTest, UTCWithCutMilliseconds) {
  // The argument counts microseconds since the epoch, and digits below a millisecond are cut, not
  // rounded: .123999 gives .123.
  EXPECT_EQ(UpdateTimeStamp(1700000000123999), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(UpdateTimeStamp(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(UpdateTimeStamp(951782400999000), "2000-02-29T00:00:00.999Z");
  EXPECT_EQ(UpdateTimeStamp(253402300799000000), "9999-12-31T23:59:59.000Z");
}

TEST(MergeIntoTest, ObjectsMergeListsGrowOtherValuesAreReplaced) {
  // Each member covers one case: "a" is an object on both sides and merges member by member, its
  // lists joining to [1,2]; "b" and "c" change kind and are replaced; "d" is missing from the item
  // and stays; "e" is new and is kept although it is null.
  auto buffer = nlohmann::json::parse(R"({"a":{"v":[1]},"b":1,"c":[1],"d":{"x":1}})");
  const auto item = nlohmann::json::parse(R"({"a":{"v":[2],"w":3},"b":"s","c":{"k":1},"e":null})");
  MergeInto(buffer, item, false);
  EXPECT_EQ(Text(buffer), R"({"a":{"v":[1,2],"w":3},"b":"s","c":{"k":1},"d":{"x":1},"e":null})");
  // With true as the last argument a list replaces the old one instead of growing it: v becomes
  // [9], while w, absent from the item, stays 3.
  MergeInto(buffer, nlohmann::json::parse(R"({"a":{"v":[9]}})"), true);
  EXPECT_EQ(Text(buffer["a"]), R"({"v":[9],"w":3})");
}

TEST(SameValueTest, KindsAndContents) {
  using nlohmann::json;
  EXPECT_TRUE(SameValue(json(1), json(1)));
  // Number kinds count, also signed against unsigned and inside lists, whereas nlohmann's own ==
  // calls 1 and 1.0 equal.
  EXPECT_FALSE(SameValue(json(1), json(1.0)));
  EXPECT_FALSE(SameValue(json(std::uint64_t{1}), json(std::int64_t{1})));
  EXPECT_FALSE(SameValue(json::parse("[1]"), json::parse("[1.0]")));
  EXPECT_TRUE(SameValue(json::parse(R"({"a":[1,{"b":"c"}]})"), json::parse(R"({"a":[1,{"b":"c"}]})")));
  EXPECT_FALSE(SameValue(json::parse(R"({"a":1})"), json::parse(R"({"b":1})")));
  EXPECT_FALSE(SameValue(json(std::nan("")), json(std::nan(""))));
}

TEST(JSONFormatTest, BuiltInLayoutItems) {
  Logs logs;
  JSON format(nullptr, logs.log, Conf("bySize"), std::chrono::seconds(1));
  format.Init();
  EXPECT_FALSE(format.HasFormater());
  // The send-out control passes true here for lists from the queue and false for the latest
  // records it gathers at a flush.
  auto items = format.InputItems({Record("a<b>", 1.5, 1700000000123999), Record("b", "x&y")}, true, Background());
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(Text((*items)[0]),
            R"({"tags":{"p":{"s":{"a\u003cb\u003e":{"values":[{"updateTimeStamp":"2023-11-14T22:13:20.123Z",)"
            R"("value":1.5}]}}}}})");
  for (auto& item : *items) ASSERT_TRUE(format.Append(item).has_value());
  // Appending an item for a tag that is already in the buffer lengthens its "values" list, so "b"
  // ends with two entries.
  ASSERT_TRUE(format.Append((*items)[1]).has_value());
  EXPECT_EQ(format.Bytes(),
            R"({"tags":{"p":{"s":{"a\u003cb\u003e":{"values":[{"updateTimeStamp":"2023-11-14T22:13:20.123Z",)"
            R"("value":1.5}]},"b":{"values":[{"updateTimeStamp":"2023-11-14T22:13:20.123Z","value":"x\u0026y"},)"
            R"({"updateTimeStamp":"2023-11-14T22:13:20.123Z","value":"x\u0026y"}]}}}}})");
  // An empty list gives no items at all, which makes the main loop skip the batch.
  EXPECT_FALSE(format.InputItems({}, true, Background()).has_value());
  format.Reset();
  // IsEmpty has to recognise this "{}", since flush relies on it to send nothing for an empty
  // buffer.
  EXPECT_EQ(format.Bytes(), "{}");
  EXPECT_TRUE(format.IsEmpty(format.Bytes()));
}

TEST(JSONFormatTest, RecordFormatItems) {
  Logs logs;
  auto conf = Conf("bySize");
  conf.Format =
      R"(if .tagName == "skip" then null elif .tagName == "stop" then 5 else {t: .tagName, v: .dataValue} end)";
  JSON format(nullptr, logs.log, conf, std::chrono::seconds(1));
  format.Init();
  ASSERT_TRUE(format.HasFormater());
  EXPECT_FALSE(format.ExtractDataArr());
  auto items = format.InputItems(
      {Record("a", 1), Record("skip", 2), Record("b", nlohmann::json::parse(R"([3])")), Record("stop", 4),
       Record("c", 5)},
      false, Background());
  ASSERT_TRUE(items.has_value());
  // Five records give two items: null for "skip" leaves out that record alone, while the bare 5
  // for "stop" ends the conversion, so "c" is not reached. The items made before it are kept.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(Text((*items)[0]), R"({"t":"a","v":1})");
  // The integer 1 comes back from jq as a float, also when nested in a list, yet it is still
  // encoded as 1 without a fraction.
  EXPECT_TRUE((*items)[0]["v"].is_number_float());
  EXPECT_TRUE((*items)[1]["v"][0].is_number_float());
}

TEST(JSONFormatTest, FormatsThatFail) {
  Logs logs;
  auto conf = Conf("bySize");
  conf.Format = "{a: .tagName";
  conf.SendOutFormat = "map(";
  JSON broken(nullptr, logs.log, conf, std::chrono::seconds(1));
  broken.Init();
  EXPECT_FALSE(broken.HasFormater());
  EXPECT_FALSE(broken.HasFlushFormater());
  EXPECT_TRUE(logs.Contains("[ERRO]"));
  EXPECT_TRUE(logs.Contains("compile jq group format failed, err:jq: 1 compile error"));
  EXPECT_TRUE(logs.Contains("compile jq sendout format failed, err:jq: 1 compile error"));
  // The built-in layout takes over.
  EXPECT_TRUE(broken.InputItems({Record("a", 1)}, false, Background()).has_value());

  // The raw string needs its own delimiter because the program contains a parenthesis followed by
  // a quote, which would end a plain one.
  conf.Format = R"jq(if .tagName == "bad" then error("no \(.tagName)") else . end)jq";
  conf.SendOutFormat = R"(if .x then . else error("no x") end)";
  JSON failing(nullptr, logs.log, conf, std::chrono::seconds(1));
  failing.Init();
  // An error on one record loses the whole batch, the good record "a" before it included.
  EXPECT_FALSE(failing.InputItems({Record("a", 1), Record("bad", 1)}, false, Background()).has_value());
  EXPECT_TRUE(logs.Contains("format apply error: no bad"));
  EXPECT_EQ(failing.PreSendHandle(R"({"y":1})", Background()), R"({"y":1})");
  EXPECT_TRUE(logs.Contains("sendout format apply error: no x"));
  // The missing space after the comma shows that the body was parsed and written anew; a body
  // handed back after a failure keeps its text, as above.
  EXPECT_EQ(failing.PreSendHandle(R"({"x":[1, 2]})", Background()), R"({"x":[1,2]})");
}

TEST(JSONFormatTest, AFormatThatCrashesOrLoopsCostsItsBatchOnly) {
  Logs logs;
  auto conf = Conf("bySize");
  // libjq 1.6 crashes on the first, and never ends the second.
  conf.Format =
      R"(if .tagName == "crash" then ([] | .[2147483647] = 1) elif .tagName == "loop" then last(repeat(1)) )"
      R"(else {t: .tagName} end)";
  conf.SendOutFormat = R"(if .crash then ([] | .[1e9] = 1) else . end)";
  JSON format(nullptr, logs.log, conf, std::chrono::seconds(1));
  format.Init();
  ASSERT_TRUE(format.HasFormater());
  // The crash takes "a" down with it but not this process, because the program runs in a helper.
  EXPECT_FALSE(format.InputItems({Record("a", 1), Record("crash", 1)}, false, Background()).has_value());
  EXPECT_TRUE(logs.Contains("format apply error: jq: the program crashed the helper"));
  EXPECT_EQ(format.PreSendHandle(R"({"crash":true})", Background()), R"({"crash":true})");
  EXPECT_TRUE(logs.Contains("sendout format apply error: jq: "));

  // The group's own context (Stop ends it) ends a run that would go on.
  const auto stopping = task::Context::WithTimeout(Background(), std::chrono::milliseconds(100));
  EXPECT_FALSE(format.InputItems({Record("loop", 1)}, false, stopping).has_value());
  EXPECT_TRUE(logs.Contains("format ended by the group's stop: context deadline exceeded"));
  // A run ended by its context is logged under its own text, so a stop does not look like an error
  // in the format.
  EXPECT_FALSE(logs.Contains("format apply error: context"));

  // And the next batch is formatted as ever.
  auto items = format.InputItems({Record("b", 1)}, false, Background());
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(Text((*items)[0]), R"({"t":"b"})");
}

TEST(JSONFormatTest, ASendOutFormatCutShortByTheStopGivesNoBody) {
  Logs logs;
  auto conf = Conf("bySize");
  conf.SendOutFormat = R"(if .loop then last(repeat(1)) else {out: .} end)";
  JSON format(nullptr, logs.log, conf, std::chrono::seconds(1));
  format.Init();
  ASSERT_TRUE(format.HasFlushFormater());
  // A program that fails keeps the body; the group's stop ending it is no failure of the program,
  // and nothing goes out.
  const auto stopping = task::Context::WithTimeout(Background(), std::chrono::milliseconds(100));
  EXPECT_EQ(format.PreSendHandle(R"({"loop":true})", stopping), "");
  // With a context that has already ended, even a format that would finish at once gives an empty
  // body.
  const auto stopped = task::Context::WithCancel(Background());
  stopped->cancel();
  EXPECT_EQ(format.PreSendHandle(R"({"a":1})", stopped), "");
  EXPECT_FALSE(logs.Contains("sendout format apply error: context"));
  EXPECT_EQ(format.PreSendHandle(R"({"a":1})", Background()), R"({"out":{"a":1}})");
}

TEST(JSONFormatTest, WhiteSpaceFormatIsTheBuiltInLayoutAndBracketsSelectListBodies) {
  Logs logs;
  auto conf = Conf("bySize");
  // White space alone counts as no format, so nothing is reported as a compile error.
  conf.Format = " \n\t ";
  conf.SendOutFormat = "";
  JSON blank(nullptr, logs.log, conf, std::chrono::seconds(1));
  blank.Init();
  EXPECT_FALSE(blank.HasFormater());
  EXPECT_FALSE(blank.HasFlushFormater());
  EXPECT_FALSE(logs.Contains("[ERRO]"));

  conf.Format = "  [{n: .tagName}]";
  JSON list(nullptr, logs.log, conf, std::chrono::seconds(1));
  list.Init();
  EXPECT_TRUE(list.ExtractDataArr());
  EXPECT_EQ(list.Bytes(), "");  // no "data" member yet
  // Both batches go into one buffer with no Reset between them, so their items join in one array.
  // The loop variable is a copy, since elements of an initializer list are const and could not be
  // moved from.
  for (auto records : {std::vector{Record("a", 1), Record("b", 2)}, std::vector{Record("c", 3)}}) {
    const auto items = list.InputItems(std::move(records), false, Background());
    ASSERT_TRUE(items.has_value());
    for (const auto& item : *items) ASSERT_TRUE(list.Append(item).has_value());
  }
  EXPECT_EQ(list.Bytes(), R"([{"n":"a"},{"n":"b"},{"n":"c"}])");
}

TEST(JSONFormatTest, NaNAndInfinitiesAreWrittenAsNull) {
  Logs logs;
  JSON format(nullptr, logs.log, Conf("bySize"), std::chrono::seconds(1));
  format.Init();
  const auto items = format.InputItems({Record("a", std::numeric_limits<double>::quiet_NaN())}, false, Background());
  ASSERT_TRUE(items.has_value());
  for (const auto& item : *items) ASSERT_TRUE(format.Append(item).has_value());
  // JSON has no token for NaN, so null keeps the body parseable.
  EXPECT_NE(format.Bytes().find(R"("value":null)"), std::string::npos);
}

}  // namespace
}  // namespace voq::internal::messages::output
