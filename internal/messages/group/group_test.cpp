/*
 * Checks a group's JSON form, its size cap, the mode codes and the message ids through their
 * public functions. The configuration tests mostly parse variants of one shared text, kGroup, and
 * look at the record or at what is written back from it; the others feed literal inputs and
 * compare exact results. Error messages are matched in full, so rewording one breaks a test here.
 */
#include <gtest/gtest.h>

#include "internal/messages/group/conf_entry.h"
#include "internal/messages/group/message_id.h"
#include "internal/messages/group/modes.h"

namespace voq::internal::messages::group {
namespace {

// The keys stand in field order, without white space or optional members, because the round trip
// compares this text byte for byte with the written form. The second property has no value, and
// none may appear on writing.
constexpr const char* kGroup =
    R"({"id":3,"description":"d","outputTopic":"t/1","properties":[{"key":"k","value":"v"},{"key":"e"}],)"
    R"("tags":{"events":{},"modbus":{"plc":["a"]}},)"
    R"("sendOutThreshold":{"mode":"bySize","size":5120,"time":0,"sizeIdleTimer":{"enable":true,"time":30}},)"
    R"("minPublishInterval":2,"samplingMode":"allValues","customSamplingRate":false,"pollingInterval":5,)"
    R"("onChange":false,"enable":true,"format":""})";

// "aws-azure" contains both words and gets 131072, which pins the order of the two searches.
TEST(ThresholdEntryTest, MaxSizeFollowsTheConnectionID) {
  const struct {
    std::string id;
    std::int64_t cap;
  } cases[] = {{"voq-1", 262144}, {"my-aws", 131072}, {"aws-azure", 131072}, {"azure-1", 261120}};
  for (const auto& c : cases) {
    // A fresh object each round, so that no cap carries over from the case before.
    ThresholdEntry threshold;
    threshold.SetMaxSize(c.id);
    EXPECT_EQ(threshold.GetMaxSize(), c.cap) << c.id;
  }
}

TEST(ConfEntryTest, RoundTripsInFieldOrder) {
  auto entry = ParseConfEntry(kGroup);
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  // ToJSON returns an ordered_json, which keeps insertion order; a plain nlohmann::json would sort
  // the keys and fail this comparison.
  EXPECT_EQ(ToJSON(*entry).dump(), kGroup);
  ASSERT_EQ(entry->Properties.size(), 2u);
  EXPECT_EQ(entry->Properties[1].key(), "e");
  EXPECT_TRUE(entry->Threshold.SizeIdleTimer.Enable);
}

TEST(ConfEntryTest, OptionalMembersAndMaxSize) {
  std::string text = kGroup;
  // Drops the closing brace so that more members can follow; what is appended below has to bring
  // its own.
  text.pop_back();
  std::string other = text;
  // 16 is the length of the replaced key, and 6 below that of the replaced mode.
  other.replace(other.find("sendOutThreshold"), 16, "SendOutThreshold");
  other.replace(other.find("bySize"), 6, "byTime");
  // "maxSize" is never read; keys match in any letter case.
  other.replace(other.find(R"("sizeIdleTimer")"), 0, R"("maxSize":99,)");
  auto entry = ParseConfEntry(other + R"(,"sendOutFormat":"","formatMode":"jq"})");
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  // SetMaxSize was not called, so seeing the default proves that the 99 in the text went nowhere.
  EXPECT_EQ(entry->Threshold.GetMaxSize(), kDefaultMaxSize);
  EXPECT_EQ(entry->Threshold.Mode, "byTime");
  EXPECT_EQ(entry->Threshold.Size, 5120);
  const auto json = ToJSON(*entry);
  EXPECT_EQ(json.dump().find("maxSize"), std::string::npos);
  EXPECT_EQ(json["sendOutFormat"], "");
  EXPECT_EQ(json["formatMode"], "jq");
  EXPECT_FALSE(json.contains("sendFirstRecordImmediately"));

  // An absent optional must not come back as an empty text or as null.
  auto absent = ParseConfEntry(kGroup);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(ToJSON(*absent).contains("sendOutFormat"));
  EXPECT_FALSE(ToJSON(*absent).contains("formatMode"));
  auto nulls = ParseConfEntry(text + R"(,"sendOutFormat":null,"sendFirstRecordImmediately":false,"properties":null,)"
                                     R"("tags":null,"sendOutThreshold":null,"enable":null})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().message();
  EXPECT_FALSE(nulls->SendOutFormat.has_value());
  EXPECT_EQ(nulls->SendFirst, false);

  V1ConfEntry v1;
  ASSERT_TRUE(FromJSON(nlohmann::json::parse(text + R"(,"connectionID":"voq-1"})"), &v1).has_value());
  EXPECT_EQ(v1.ConnectionID, "voq-1");
  EXPECT_EQ(v1.ID, 3);
  // back() is the member inserted last, so this pins the connection id behind the shared fields.
  EXPECT_EQ(ToJSON(v1).back(), "voq-1");
}

// Each text holds a single wrong value, so the expected message does not depend on the order in
// which keys are read. A nested field shows its full dotted path.
TEST(ConfEntryTest, WrongKindsAreErrorsNamingTheField) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"id":"3"})", "json: cannot unmarshal string into Go struct field ConfEntry.id of type int64"},
      {R"({"pollingInterval":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field ConfEntry.pollingInterval of type int"},
      {R"({"sendOutThreshold":{"sizeIdleTimer":{"enable":1}}})",
       "json: cannot unmarshal number 1 into Go struct field ConfEntry.sendOutThreshold.sizeIdleTimer.enable of "
       "type bool"},
      {R"([1])", "json: cannot unmarshal array into Go struct field ConfEntry of type group.ConfEntry"},
      {"{", "invalid JSON text"},
      // null is no text, number or switch of a group.
      {R"({"samplingMode":null})",
       "json: cannot unmarshal null into Go struct field ConfEntry.samplingMode of type string"},
      {R"({"customSamplingRate":null})",
       "json: cannot unmarshal null into Go struct field ConfEntry.customSamplingRate of type bool"},
      {R"({"sendOutThreshold":{"time":null}})",
       "json: cannot unmarshal null into Go struct field ConfEntry.sendOutThreshold.time of type int"},
  };
  for (const auto& c : cases) {
    auto entry = ParseConfEntry(c.text);
    // This has to be an ASSERT, since calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(entry.has_value()) << c.text;
    EXPECT_EQ(entry.error().message(), c.error);
  }
}

TEST(ModesTest, CodesOfTheModeTexts) {
  EXPECT_EQ(SamplingModeCode("latestValues"), 5);
  EXPECT_EQ(SamplingModeCode("allChangedValues"), 6);
  EXPECT_EQ(SamplingModeCode("latestChangedValues"), 7);
  EXPECT_EQ(SamplingModeCode("allValues"), 4);
  EXPECT_EQ(SamplingModeCode("other"), 4);
  EXPECT_EQ(SendOutModeCode("byTime"), 11);
  EXPECT_EQ(SendOutModeCode("bySize"), 12);
  EXPECT_EQ(SendOutModeCode("immediately"), 13);
  EXPECT_EQ(SendOutModeCode(""), 13);
}

TEST(MessageIDTest, CounterWrapsToOne) {
  std::int64_t counter = 0;
  counter = NextMessageCounter(counter);
  EXPECT_EQ(MessageID(3, counter), 300000000000000001);
  // One below the maximum: the next step still reaches 99999999999999998, and only the one after
  // it returns to 1.
  counter = kMaxMessageCounter - 1;
  counter = NextMessageCounter(counter);
  EXPECT_EQ(MessageID(3, counter), 399999999999999998);
  counter = NextMessageCounter(counter);
  EXPECT_EQ(counter, 1);
  EXPECT_EQ(MessageID(3, counter), 300000000000000001);
  // 9.1 * 10^18 plus the largest counter stays under the signed 64-bit maximum of about 9.22 *
  // 10^18; 93 * 10^17 is already past it.
  EXPECT_EQ(MessageID(91, kMaxMessageCounter), 9199999999999999998);
  EXPECT_LT(MessageID(93, 1), 0);  // wraps, without undefined behaviour
}

}  // namespace
}  // namespace voq::internal::messages::group
