// The checks and the normalisation of groups, and the numbering of new ones.
#include "plugin/message/validate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voq::plugin::message {
namespace {

// A valid group with the members of `extra` added (or replaced) at the end.
std::string Group(const std::string& extra = "", const std::string& threshold = R"({"mode":"immediately"})") {
  // Extra members come last because the decoder keeps the last value of a repeated key. Passing
  // "outputTopic":5 thus replaces "dev/data", and a test can break one member of an otherwise
  // valid group.
  std::string body = R"({"outputTopic":"dev/data","sendOutThreshold":)" + threshold + R"(,"enable":true)";
  if (!extra.empty()) body += "," + extra;
  return body + "}";
}

// Folds both outcomes into one string, so a table can expect "<accepted>" or an error text with
// the same comparison, and a wrong acceptance shows up in the failure output.
std::string Error(const Result<ConfEntry>& result) {
  return result ? std::string("<accepted>") : result.error().message();
}

// The rows follow the order in which CheckGroup runs its checks, from the parse to the threshold
// rules. Except for the row with several fields, each is meant to trip one check, so a changed
// message or a lost check points to its row.
TEST(ValidateMessage, RefusesWithTheFirstFailingCheck) {
  // One character past the limit of 255, to pin the bound itself.
  const std::string long_topic(256, 't');
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // The texts are compared in full, so any change of wording, field path or line order in the
  // checks has to be made here as well. A size of 0 for "bySize" and a time of 0 for "byTime" are
  // within the field ranges and are caught later, by paramCheck. In the row with several fields
  // the newlines separate five failures, while the send-out time, which was not sent, adds no
  // line.
  const std::vector<Case> cases = {
      {"not JSON", "{", "invalid JSON text"},
      {"wrong kind", Group(R"("outputTopic":5)"),
       "json: cannot unmarshal number 5 into Go struct field ConfEntry.outputTopic of type string"},
      {"no topic", R"({"sendOutThreshold":{"mode":"immediately"},"enable":true})",
       "Key: 'ConfEntry.Topic' Error:Field validation for 'Topic' failed on the 'required' tag"},
      {"long topic", Group(R"("outputTopic":")" + long_topic + "\""),
       "Key: 'ConfEntry.Topic' Error:Field validation for 'Topic' failed on the 'max' tag"},
      {"no mode", Group("", "{}"),
       "Key: 'ConfEntry.Threshold.Mode' Error:Field validation for 'Mode' failed on the 'required' tag"},
      {"unknown mode", Group("", R"({"mode":"weekly"})"),
       "Key: 'ConfEntry.Threshold.Mode' Error:Field validation for 'Mode' failed on the 'oneof' tag"},
      {"several fields, in field order",
       Group(R"("description":")" + std::string(1025, 'd') + R"(","pollingInterval":86401,"minPublishInterval":-1)",
             R"({"mode":"bySize","size":262145,"sizeIdleTimer":{"time":86401}})"),
       "Key: 'ConfEntry.Description' Error:Field validation for 'Description' failed on the 'max' tag\n"
       "Key: 'ConfEntry.Threshold.Size' Error:Field validation for 'Size' failed on the 'max' tag\n"
       "Key: 'ConfEntry.Threshold.SizeIdleTimer.Time' Error:Field validation for 'Time' failed on the 'max' tag\n"
       "Key: 'ConfEntry.MinPublishInterval' Error:Field validation for 'MinPublishInterval' failed on the 'min' tag\n"
       "Key: 'ConfEntry.Interval' Error:Field validation for 'Interval' failed on the 'max' tag"},
      {"long format", Group(R"("format":")" + std::string(4097, '.') + "\""),
       "Key: 'ConfEntry.Format' Error:Field validation for 'Format' failed on the 'max' tag"},
      {"sampling mode", Group(R"("samplingMode":"sometimes")"), "invalid sampling mode input"},
      {"enable missing", R"({"outputTopic":"t","sendOutThreshold":{"mode":"immediately"}})", "enable required"},
      {"enable null", R"({"outputTopic":"t","sendOutThreshold":{"mode":"immediately"},"enable":null})",
       "enable required"},
      {"enable in another case", R"({"outputTopic":"t","sendOutThreshold":{"mode":"immediately"},"Enable":true})",
       "enable required"},
      {"empty property value", Group(R"("properties":[{"key":"class","value":""}])"), "Properties min len need > 0"},
      {"duplicate property", Group(R"("properties":[{"key":"class","value":"a"},{"key":"class","value":"b"}])"),
       "duplicate properties input"},
      {"provider name", Group(R"("tags":{"":{"s":["a"]}})"), "invalid module name length (0<len<=255)"},
      {"source name", Group(R"("tags":{"p":{")" + std::string(256, 's') + R"(":["a"]}})"),
       "invalid source name length (0<len<=255)"},
      {"tag name", Group(R"("tags":{"p":{"s":[""]}})"), "invalid tag name length (0<len<=255)"},
      {"by size without size", Group("", R"({"mode":"bySize","size":0})"),
       "mode: send out by size need input valid max size"},
      {"idle timer without time", Group("", R"({"mode":"bySize","size":10,"sizeIdleTimer":{"enable":true}})"),
       "enable idle timer need input valid time"},
      {"by time without time", Group("", R"({"mode":"byTime","time":0})"),
       "mode: send out by time need input valid upload interval"},
  };
  for (const auto& c : cases) EXPECT_EQ(Error(validateMessage(c.body)), c.error) << c.name;
}

TEST(ValidateMessage, ChecksWhatItDecodes) {
  using namespace std::string_literals;
  // The three bytes of the UTF-8 mark, put in front of a body. The NUL cases below need the s
  // suffix on their literals: without it the text would be cut at the NUL and the bytes after it
  // would never reach the decoder.
  const std::string bom = "\xEF\xBB\xBF";
  // Valid apart from the absent key. In the NUL row an "enable":true follows the end of the
  // decoded text, and the body must still be refused, which shows that the check does not search
  // the raw bytes.
  const std::string no_enable = R"({"outputTopic":"t","sendOutThreshold":{"mode":"immediately"}})";
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // The decoder skips a byte-order mark and ends the text at a NUL: the checks see the same.
  for (const auto& c : std::vector<Case>{
           {"after a mark", bom + Group(), "<accepted>"},
           {"before a NUL", Group() + "\0trailing"s, "<accepted>"},
           {"no enable after a mark", bom + no_enable, "enable required"},
           {"no enable before a NUL", no_enable + "\0{\"enable\":true}"s, "enable required"},
           {"bad mode after a mark", bom + Group("", R"({"mode":"nonsense"})"),
            "Key: 'ConfEntry.Threshold.Mode' Error:Field validation for 'Mode' failed on the 'oneof' tag"},
           {"the last of a repeated key", Group(R"("enable":null)"), "enable required"},
       }) {
    // Both acceptance and refusal are compared, so a mark or a NUL must neither break a good body
    // nor hide a fault in a bad one.
    EXPECT_EQ(Error(validateMessage(c.body)), c.error) << c.name;
  }
  // The routes that take one group number it themselves: any id passes.
  for (const std::int64_t id : {std::int64_t{-1}, std::int64_t{92}, std::int64_t{5000}}) {
    // All three ids lie outside 0 to 91 and would be refused in a list. Here they must come back
    // unchanged.
    auto checked = validateMessage(Group(R"("id":)" + std::to_string(id)));
    ASSERT_TRUE(checked) << id << ": " << checked.error().message();
    EXPECT_EQ(checked->ID, id);
  }
}

TEST(ValidateMessage, AcceptsAndNormalises) {
  // Characters, not bytes, count: 255 two-byte characters fit a topic.
  std::string topic;
  // The topic takes 510 bytes, so a check that counted bytes would refuse it with the "max" rule.
  for (int i = 0; i < 255; ++i) topic += "\xc3\xa9";
  auto wide = validateMessage(Group(R"("outputTopic":")" + topic + R"(","enable":false)"));
  ASSERT_TRUE(wide) << wide.error().message();
  EXPECT_FALSE(wide->Enable);

  // No sampling mode is sent, so the default applies, and with it the change filter. As
  // customSamplingRate is absent too, the 30 seconds are dropped and the interval becomes 0.
  auto defaults = validateMessage(Group(R"("format":"a\r\nb","pollingInterval":30)", R"({"mode":"immediately"})"));
  ASSERT_TRUE(defaults) << defaults.error().message();
  EXPECT_EQ(defaults->SamplingMode, "allChangedValues");
  EXPECT_TRUE(defaults->OnChange);
  EXPECT_EQ(defaults->Interval, 0);
  EXPECT_EQ(defaults->Format, "a\nb");

  // The first three members are the input, and the last two are what paramCheck should make of it.
  struct Case {
    std::string sampling;
    std::string threshold;
    bool custom;
    std::int64_t interval;
    bool on_change;
  };
  // Traced through paramCheck: a "latest" mode without a custom rate copies the threshold's time,
  // hence 60 and 5, and 0 where the time is 0. "bySize" forces 0 although a time of 60 is present,
  // and so does "allValues". The one row with a custom rate keeps the 7 that was sent, not the 60
  // of the threshold.
  for (const auto& c : std::vector<Case>{
           {"latestValues", R"({"mode":"byTime","time":60})", false, 60, false},
           {"latestValues", R"({"mode":"bySize","size":10,"time":60})", false, 0, false},
           {"latestChangedValues", R"({"mode":"immediately","time":5})", false, 5, true},
           {"allValues", R"({"mode":"byTime","time":60})", false, 0, false},
           {"latestValues", R"({"mode":"byTime","time":60})", true, 7, false},
           {"latestValues", R"({"mode":"immediately","size":0,"time":0})", false, 0, false},
       }) {
    // Every row sends an interval of 7 and onChange true, so any other result in the table must
    // come from the normalisation and not from the input.
    auto checked = validateMessage(Group(R"("samplingMode":")" + c.sampling + R"(","customSamplingRate":)" +
                                             (c.custom ? "true" : "false") + R"(,"pollingInterval":7,"onChange":true)",
                                         c.threshold));
    ASSERT_TRUE(checked) << c.sampling << " " << c.threshold << ": " << checked.error().message();
    EXPECT_EQ(checked->Interval, c.interval) << c.sampling << " " << c.threshold;
    EXPECT_EQ(checked->OnChange, c.on_change) << c.sampling << " " << c.threshold;
  }
}

TEST(ValidateMessages, ChecksEveryElementAndKeepsTheListAsSent) {
  // An empty array is a valid list and not an error, so a replacement by no groups at all passes
  // the checks.
  auto empty = validateMessages("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The first group holds what normalisation would alter: a carriage return, an interval without a
  // custom rate and no sampling mode.
  const std::string list = "[" + Group(R"("format":"x\r\ny","pollingInterval":30,"onChange":true)") + "," +
                           Group(R"("samplingMode":"allValues")") + "]";
  auto kept = validateMessages(list);
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(kept->size(), 2u);
  // Had the normalised copy been returned, these would read "allChangedValues", "x\ny" and 0. The
  // filter is true in either case.
  EXPECT_EQ((*kept)[0].SamplingMode, "");
  EXPECT_EQ((*kept)[0].Format, "x\r\ny");
  EXPECT_EQ((*kept)[0].Interval, 30);
  EXPECT_TRUE((*kept)[0].OnChange);

  // Two good groups in front do not save the list: the third is reached, and its error is returned
  // alone, without its position.
  const std::string third_bad = "[" + Group() + "," + Group() + "," + Group(R"("samplingMode":"never")") + "]";
  EXPECT_EQ(validateMessages(third_bad).error().message(), "invalid sampling mode input");
  EXPECT_EQ(validateMessages("").error().message(), "unexpected end of JSON input");
  // A single group sent to the list check is refused by its kind, before any rule of the group is
  // looked at.
  EXPECT_EQ(validateMessages(Group()).error().message(),
            "json: cannot unmarshal object into Go value of type []group.ConfEntry");
}

// What the decoder reads of a body (after a byte-order mark, up to a NUL) is what is checked, and
// the ids a list keeps must fit and differ.
TEST(ValidateMessages, ChecksTheListItStores) {
  using namespace std::string_literals;
  const std::string bom = "\xEF\xBB\xBF";
  // The first group breaks the field rules and has an id out of range. Its field lines are
  // expected because CheckGroup runs before the id test, and the ids of 5000 are not reached as
  // the first group already ends the loop.
  const std::string bad = "[" + Group(R"("id":-13,"outputTopic":"")", R"({"mode":"nonsense","size":-5})") + "," +
                          Group(R"("id":5000)") + "," + Group(R"("id":5000)") + "]";
  // Topic, mode and size appear in field order, joined by newlines into a single message.
  const std::string bad_error =
      "Key: 'ConfEntry.Topic' Error:Field validation for 'Topic' failed on the 'required' tag\n"
      "Key: 'ConfEntry.Threshold.Mode' Error:Field validation for 'Mode' failed on the 'oneof' tag\n"
      "Key: 'ConfEntry.Threshold.Size' Error:Field validation for 'Size' failed on the 'min' tag";
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // The first four rows wrap the same bad list in different ways and expect the same error, so the
  // wrapping must not change what is checked. The ids 92 and -1 lie just outside the two ends of
  // the allowed range.
  for (const auto& c : std::vector<Case>{
           {"as it is", bad, bad_error},
           {"before a NUL", bad + "\0"s, bad_error},
           {"before a NUL and more", bad + "\0[]"s, bad_error},
           {"after a mark", bom + bad, bad_error},
           {"no enable after a mark", bom + R"([{"outputTopic":"t","sendOutThreshold":{"mode":"immediately"}}])",
            "enable required"},
           {"id above 91", "[" + Group(R"("id":92)") + "]", "invalid group id"},
           {"negative id", "[" + Group(R"("id":-1)") + "]", "invalid group id"},
       }) {
    auto checked = validateMessages(c.body);
    EXPECT_EQ(checked ? std::string("<accepted>") : checked.error().message(), c.error) << c.name;
  }

  // The highest id passes, and so do two groups without an id: they are left for AssignIDs, which
  // validateMessages does not call. One body starts with a mark and the other has bytes after a
  // NUL, yet both must give three groups.
  for (const auto& body : {bom + "[" + Group(R"("id":91)") + "," + Group() + "," + Group() + "]",
                           "[" + Group(R"("id":91)") + "," + Group() + "," + Group() + "]\0[]"s}) {
    auto kept = validateMessages(body);
    ASSERT_TRUE(kept) << kept.error().message();
    ASSERT_EQ(kept->size(), 3u);
    EXPECT_EQ((*kept)[0].ID, 91);
  }
}

// A group file is read as stored (no route bounds: an older build may have kept others), but a count
// of bytes or seconds below 0 means nothing, and the file is not run.
TEST(DecodeGroupList, RefusesAStoredGroupWithANegativeSizeOrTime) {
  struct Case {
    std::string name;
    std::string threshold;
    std::string extra;
    std::string line;  // empty: read
  };
  // The polling row uses the smallest signed 64-bit value, the far end of what the field can hold.
  // The last row has 172800 and 120, which the routes refuse as above 86400 and 60 but which a
  // stored file may hold. The row of zeros pins the lower bound as allowed.
  for (const auto& c : std::vector<Case>{
           {"a negative size", R"({"mode":"bySize","size":-1})", "", "ConfEntry.Threshold.Size"},
           {"a negative send-out time", R"({"mode":"byTime","time":-60})", "", "ConfEntry.Threshold.Time"},
           {"a negative idle timer", R"({"mode":"bySize","size":10,"sizeIdleTimer":{"enable":true,"time":-1}})", "",
            "ConfEntry.Threshold.SizeIdleTimer.Time"},
           {"a negative publish interval", R"({"mode":"immediately"})", R"("minPublishInterval":-1)",
            "ConfEntry.MinPublishInterval"},
           {"a negative polling interval", R"({"mode":"immediately"})", R"("pollingInterval":-9223372036854775808)",
            "ConfEntry.Interval"},
           {"zero everywhere", R"({"mode":"immediately","size":0,"time":0})", R"("pollingInterval":0)", ""},
           {"past the routes' bounds", R"({"mode":"byTime","time":172800})", R"("minPublishInterval":120)", ""},
       }) {
    SCOPED_TRACE(c.name);
    // The group under test comes second, after a valid one, so the check must go past the first
    // entry and then fail the list as a whole.
    const auto list = DecodeGroupList("[" + Group() + "," + Group(c.extra, c.threshold) + "]");
    if (c.line.empty()) {
      EXPECT_TRUE(list) << list.error().message();
    } else {
      ASSERT_FALSE(list);
      // Looks only for the key's path, which tells the three fields reported as "Time" or similar
      // apart without pinning the rest of the line.
      EXPECT_NE(list.error().message().find("Key: '" + c.line + "'"), std::string::npos) << list.error().message();
    }
  }
}

TEST(AssignIDs, NumbersNewGroupsAfterTheLargestAndStopsAt91) {
  // Builds entries that have nothing but an id, which is all that AssignIDs reads. A failure
  // becomes {-1}, which no successful row here can produce.
  auto ids = [](std::vector<std::int64_t> given) -> std::vector<std::int64_t> {
    std::vector<ConfEntry> list(given.size());
    for (std::size_t i = 0; i < given.size(); ++i) list[i].ID = given[i];
    if (!AssignIDs(list)) return {-1};
    std::vector<std::int64_t> out;
    for (const auto& entry : list) out.push_back(entry.ID);
    return out;
  };
  // The largest id is 3, so the new group gets 4. In the next row the largest is 2, and the zeros
  // on either side of it become 3 and 4 in list order. With zeros alone the numbering starts at 1.
  EXPECT_EQ(ids({1, 3, 0}), (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_EQ(ids({0, 2, 0}), (std::vector<std::int64_t>{3, 2, 4}));
  EXPECT_EQ(ids({0, 0}), (std::vector<std::int64_t>{1, 2}));
  // 91 is the last number that can be given. From 91 the next would be 92, which ValidGroupID
  // refuses, so the last row fails.
  EXPECT_EQ(ids({90, 0}), (std::vector<std::int64_t>{90, 91}));
  EXPECT_EQ(ids({91, 0}), (std::vector<std::int64_t>{-1}));
}

TEST(FillModes, OldRecordsGetTheirModeFromTheSize) {
  // The first two entries have an empty mode and differ in size, to take both branches. The third
  // has its mode set and must keep it, whatever its size.
  std::vector<ConfEntry> list(3);
  list[0].Threshold.Size = 4096;
  list[1].Threshold.Size = 1000;
  list[2].Threshold.Mode = "immediately";
  FillModes(list);
  EXPECT_EQ(list[0].Threshold.Mode, "byTime");
  EXPECT_EQ(list[1].Threshold.Mode, "bySize");
  EXPECT_EQ(list[2].Threshold.Mode, "immediately");
}

}  // namespace
}  // namespace voq::plugin::message
