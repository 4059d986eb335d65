// The format test: sample values by tag type, the list-body form, the send-out format, failures.
#include "plugin/message/format_check.h"

#include <gtest/gtest.h>

namespace voq::plugin::message {
namespace {

std::vector<TestTag> Tags(const std::string& type, int count = 1, const std::string& provider = "p") {
  std::vector<TestTag> tags;
  for (int i = 0; i < count; ++i) tags.push_back({provider, "s", "t" + std::to_string(i), type});
  return tags;
}

std::string Tried(const std::string& format, const std::vector<TestTag>& tags,
                  const std::optional<std::string>& send_out = std::nullopt) {
  auto result = testMessageFormat(format, send_out, tags);
  return result ? result->dump() : "error: " + result.error().message();
}

TEST(TestMessageFormat, SampleValuesFollowTheFirstWordTheTypeContains) {
  const std::string format = "{(.tagName): .dataValue}";
  for (const auto& [type, value] : std::vector<std::pair<std::string, std::string>>{{"uint16", "11"},
                                                                                    {"int", "11"},
                                                                                    {"float", "0.22"},
                                                                                    {"double", "0.22"},
                                                                                    {"string", "\"hello\""},
                                                                                    {"bytearray", "\"FF,FF\""},
                                                                                    {"raw", "\"FFFF\""},
                                                                                    {"boolean", "true"}}) {
    EXPECT_EQ(Tried(format, Tags(type)), R"({"t0":)" + value + "}") << type;
  }
  EXPECT_EQ(Tried(format, Tags("complex")), "error: unknown tag type:complex");
  // Events carry their own sample whatever the type says.
  EXPECT_EQ(Tried("{(.tagName): [.dataType, .dataValue, .eventSeverity, .eventUser]}", Tags("complex", 1, "events")),
            R"({"t0":["string","event message","info","vusk"]})");
}

TEST(TestMessageFormat, MergesTheRecordsAndReadsDataForAListBody) {
  // The built-in layout, also for an empty or blank-only format.
  const std::string built_in =
      R"({"tags":{"p":{"s":{"t0":{"values":[{"updateTimeStamp":"2020-02-14T05:53:23Z","value":11}]},)"
      R"("t1":{"values":[{"updateTimeStamp":"2020-02-14T05:53:23Z","value":11}]}}}}})";
  EXPECT_EQ(Tried(kDefaultFormat, Tags("int32", 2)), built_in);
  EXPECT_EQ(Tried("", Tags("int32", 2)), built_in);
  EXPECT_EQ(Tried(" \t\r\n", Tags("int32", 2)), built_in);

  // A format beginning with "[" gives the member "data" of the merged object, lists concatenated.
  EXPECT_EQ(Tried("  [.tagName, .dataValue]", Tags("int32", 2)), R"(["t0",11,"t1",11])");
  EXPECT_EQ(Tried("{v: [.dataValue]}", Tags("int32", 2)), R"({"v":[11,11]})");
  // Carriage returns go before compiling.
  EXPECT_EQ(Tried("{v:\r\n.dataValue}", Tags("int32")), R"({"v":11})");
  // An output that is no list of objects merges to nothing.
  EXPECT_EQ(Tried(".dataValue", Tags("int32")), "{}");
}

TEST(TestMessageFormat, SendOutFormatReshapesTheWholeBody) {
  EXPECT_EQ(Tried("{(.tagName): .dataValue}", Tags("int32", 2), "{wrapped: .}"), R"({"wrapped":{"t0":11,"t1":11}})");
  EXPECT_EQ(Tried("{(.tagName): .dataValue}", Tags("int32"), ""), R"({"t0":11})");
  EXPECT_EQ(Tried("{(.tagName): .dataValue}", Tags("int32"), "[.]"), "{}");
}

TEST(TestMessageFormat, CompileAndApplyFailuresSayWhichStep) {
  EXPECT_EQ(Tried("{", Tags("int32")).rfind("error: format compile error: ", 0), 0u);
  EXPECT_EQ(Tried("{(.tagName): .dataValue}", Tags("int32"), "{").rfind("error: format compile error: ", 0), 0u);
  EXPECT_EQ(Tried("error(\"boom\")", Tags("int32")).rfind("error: format apply error: ", 0), 0u);
}

TEST(TestMessageFormat, ProgramsThatCrashOrOverrunTheHelperAreRefused) {
  // libjq 1.6 crashes on the first two in the process that runs them; the others never end or
  // grow without end. Each costs the helper that ran it, and the next program runs as ever.
  for (const std::string program : {"([] | .[2147483647] = 1)", "([] | .[1e9] = 1)", "last(repeat(1))"}) {
    const std::string format = "{(.tagName): (.dataValue | " + program + ")}";
    auto tested = testMessageFormat(format, std::nullopt, Tags("int32"));
    ASSERT_FALSE(tested) << program;
    EXPECT_EQ(tested.error().message().rfind("format apply error: jq: ", 0), 0u) << tested.error().message();
    auto sent = testMessageFormat("{(.tagName): .dataValue}", "[.] | " + program, Tags("int32"));
    ASSERT_FALSE(sent) << program;
    EXPECT_EQ(sent.error().message().rfind("format apply error: jq: ", 0), 0u) << sent.error().message();
    EXPECT_EQ(Tried("{(.tagName): .dataValue}", Tags("int32")), R"({"t0":11})");
  }
  // The caller going away ends the test too.
  const auto gone = internal::task::Context::WithCancel(internal::task::Context::Background());
  gone->cancel();
  auto tested = testMessageFormat("{a: 1}", std::nullopt, Tags("int32"), gone);
  ASSERT_FALSE(tested);
  EXPECT_EQ(tested.error().message(), "format compile error: context canceled");
}

TEST(CheckGroupFormats, RefusesOnlyWhatCrashesOrOverrunsTheHelper) {
  internal::messages::group::ConfEntry entry;
  entry.Tags["p"]["s"] = {"a", "b"};
  entry.Tags["events"]["audit"] = {"login"};
  struct Case {
    std::string format;
    std::optional<std::string> send_out;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, ""},
      {"{(.tagName): .dataValue}", "{body: .}", ""},
      // Ordinary failures on the samples pass, as before: the real values may suit the format.
      {".dataValue + \"x\"", std::nullopt, ""},
      {"{", "map(", ""},
      {"if .prvdName == \"events\" then ([] | .[2147483647] = 1) else . end", std::nullopt, "format apply error: jq: "},
      {"", "[repeat(1)] | length", "format apply error: jq: "},
      // A send-out format is checked even when the record format fails on the samples.
      {".dataValue + \"x\"", "[] | .[1e9] = 1", "format apply error: jq: "},
  };
  for (const auto& c : cases) {
    entry.Format = c.format;
    entry.SendOutFormat = c.send_out;
    auto checked = checkGroupFormats(entry);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.format << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << c.format;
      EXPECT_EQ(checked.error().message().rfind(c.error, 0), 0u) << checked.error().message();
    }
  }
}

TEST(ParseTestFormat, ReadsTheRequestAndRefusesWrongKinds) {
  auto request = ParseTestFormat(
      R"({"Format":"f","sendOutFormat":"s","tags":[{"prvdName":"p","srcName":"s","tagName":"t","dataType":"int"}]})");
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->Format, "f");
  EXPECT_EQ(request->SendOutFormat, "s");
  ASSERT_EQ(request->Tags.size(), 1u);
  EXPECT_EQ(request->Tags[0].DataType, "int");
  EXPECT_FALSE(ParseTestFormat("{}")->SendOutFormat);

  EXPECT_EQ(ParseTestFormat("").error().message(), "EOF");
  EXPECT_EQ(ParseTestFormat("{").error().message(), "invalid JSON text");
  EXPECT_EQ(ParseTestFormat(R"({"format":1})").error().message(),
            "json: cannot unmarshal number 1 into Go struct field TestFormat.format of type string");
}

}  // namespace
}  // namespace voq::plugin::message
