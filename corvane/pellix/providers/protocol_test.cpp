/*
 * Exercises protocol support at three levels: turning textual values into typed JSON, decoding and
 * checking registration documents, and a controller that keeps registrations and calls the
 * services they name. The controller tests script fake services and write registration files
 * first, then build the controller and expect those files to be loaded. Registrations made through
 * the API are added afterwards and come later in the order. Requests recorded by the fake services
 * and the fake platform show which target was chosen and what was sent, and the captured log shows
 * failures that callers do not receive.
 */
#include "corvane/pellix/providers/protocol.h"

#include <gtest/gtest.h>

#include "corvane/pellix/helper/module.h"
#include "corvane/pellix/providers/hub_test_fixture.h"

namespace voq::corvane::pellix::providers {
namespace {

using model::JsonValue;
using testing::HubTest;
using testing::MakeAccess;
using testing::MakeTag;
namespace fake = voq::testing::fakeplatform;

// Success gives an empty string, so comparing with "" means accepted and differing from "" means
// refused for whatever reason. An error whose own text is empty would look like success here.
std::string ErrorOf(const Result<>& result) {
  return result ? "" : result.error().message();
}

// The prefix selects the base and underscores may separate digits: "-0X1_f" is -(16 + 15) = -31,
// and "017" is octal, 8 + 7 = 15. The width in the type's name is not enforced, so "300" as int8
// stays 300, while leaving the 64-bit range is an error. A float is narrowed first: 1e40 exceeds
// the single-precision maximum of about 3.4e38, becomes +Inf and fails as JSON. Types that name no
// number or boolean leave the value as it is.
TEST(StandardizeDataValueTest, TextsBecomeTheValuesTheirTypesName) {
  const struct {
    std::string type;
    JsonValue value;
    std::string json;  // the value afterwards, or "error: " and the error's text
  } cases[] = {
      {"int16", "0x10", "16"},
      {"int", "-0X1_f", "-31"},
      {"int64", "0b101", "5"},
      {"int32", "0o17", "15"},
      {"int32", "017", "15"},
      {"int32", "1_000", "1000"},
      {"int8", "300", "300"},
      {"int64", "-9223372036854775808", "-9223372036854775808"},
      {"int64", "9223372036854775808", "error: strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"int16", "abc", "error: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"int", "_1", "error: strconv.ParseInt: parsing \"_1\": invalid syntax"},
      {"int", "1__0", "error: strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"int", "", "error: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"uint64", "18446744073709551615", "18446744073709551615"},
      {"uint", "0xff", "255"},
      {"uint8", "-1", "error: strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"uint", "18446744073709551616",
       "error: strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"float", "0.1", "0.1"},
      {"float", "1e40", "error: json: unsupported value: +Inf"},
      {"double", "0x1p-2", "0.25"},
      {"double", "1_5.5", "15.5"},
      {"double", "1e400", "error: strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"double", "1.5x", "error: strconv.ParseFloat: parsing \"1.5x\": invalid syntax"},
      {"double", "-Inf", "error: json: unsupported value: -Inf"},
      {"boolean", "T", "true"},
      {"boolean", "False", "false"},
      {"boolean", "yes", "error: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"string", JsonValue::Int(5), "5"},
      {"", "0x10", "\"0x10\""},
      {"raw", "0aff", "\"0aff\""},
  };
  for (const auto& c : cases) {
    model::AccessData data;
    data.DataType = c.type;
    data.DataValue = c.value;
    // The conversion rewrites the value inside the record and the result only tells whether it
    // worked, so the new value is read from the record.
    const auto converted = standardizeDataValue(data);
    EXPECT_EQ(converted ? data.DataValue.Dump() : "error: " + converted.error().message(), c.json)
        << c.type << " " << c.value.Dump();
  }
}

// A value of the wrong kind is thrown as a RoutePanic, whereas unparsable text comes back as an
// ordinary error. Even a value that already has the wanted kind, such as 5 for int32, is refused
// because numeric and boolean types expect text.
TEST(StandardizeDataValueTest, AValueThatIsNoTextWhereATypeWantsOneIsAFault) {
  model::AccessData data;
  data.DataType = "int32";
  data.DataValue = JsonValue::Int(5);
  EXPECT_THROW((void)standardizeDataValue(data), helper::RoutePanic);
  data.DataType = "boolean";
  data.DataValue = JsonValue(true);
  EXPECT_THROW((void)standardizeDataValue(data), helper::RoutePanic);
}

TEST(ProtocolRegistrationTest, RulesOfRegistrationsMadeThroughTheApi) {
  // Runs the stages in order and returns the text of the first failure, or "" when all pass. The
  // path check comes last, on a registration that is already decoded and valid.
  const auto check = [](const std::string& json) {
    ProtocolRegistration registration;
    const auto document = JsonValue::Parse(json);
    if (!document) return "decode: " + document.error().message();
    if (auto decoded = DecodeProtocolRegistration(*document, registration); !decoded) return decoded.error().message();
    if (auto valid = Validate(registration); !valid) return valid.error().message();
    return ErrorOf(CheckPathSegments(registration));
  };
  // A domain may hold a host, a port and a path, and a method's name may contain a dash.
  EXPECT_EQ(
      check(
          R"({"protocolName":"m","domainName":"127.0.0.1:8080/a-b.c","providers":["p"],"methods":{"tag-list":"tags"}})"),
      "");
  // Keys are matched without regard to case, and the methods may be left out.
  EXPECT_EQ(check(R"({"PROTOCOLNAME":"m","DomainName":"d","Providers":["p"]})"), "");
  EXPECT_NE(check(R"({"protocolName":"m","domainName":"a?b","providers":["p"]})"), "");
  // The raw string hands the two characters \t to the JSON parser, which turns them into a real
  // tab. The document therefore parses, and it is the tab in the domain that is refused.
  EXPECT_NE(check(R"({"protocolName":"m","domainName":"a\tb","providers":["p"]})"), "");
  EXPECT_NE(check(R"({"protocolName":"m","domainName":"d","providers":[]})"), "");
  EXPECT_NE(check(R"({"protocolName":"m","domainName":"d","providers":["p q"]})"), "");
  EXPECT_NE(check(R"({"protocolName":"m/x","domainName":"d","providers":["p"]})"), "");
  // A single string is not accepted in place of the list of providers.
  EXPECT_NE(check(R"({"protocolName":"m","domainName":"d","providers":"p"})"), "");
  // Dot segments, also encoded ones, would leave the platform API's "/api/v1/".
  for (const std::string domain : {"..", "a/../b", "%2e%2E", "x/%2e%2e%2fcore", "."}) {
    // Encoded forms have to be judged after decoding: "%2e%2E" is "..", and "x/%2e%2e%2fcore"
    // becomes "x/../core", where the encoded slash creates the extra segment.
    EXPECT_NE(check(R"({"protocolName":"m","domainName":")" + domain + R"(","providers":["p"]})"), "") << domain;
  }
  // The same rule covers the paths of methods, since they are appended to the domain.
  EXPECT_NE(check(R"({"protocolName":"m","domainName":"d","providers":["p"],"methods":{"direct-read":"../../core"}})"),
            "");
  // Only a whole segment of "." or ".." is refused; dots inside a longer segment, as in "a..b" or
  // ".c", are fine.
  EXPECT_EQ(check(R"({"protocolName":"m","domainName":"a..b/.c","providers":["p"],"methods":{"tag-list":"x.y"}})"), "");
}

class FieldbusTest : public HubTest {
 protected:
  // Call this after the registration files are written, because the tests expect them to be known
  // as soon as the controller exists.
  std::unique_ptr<FieldbusCtrl> Make() { return std::make_unique<FieldbusCtrl>(log_.Entry(), ctx_); }
};

// The same kind of domain is resolved differently by origin: a file's domain is used as the
// address itself, while one registered through the API is placed under the platform's "/api/v1/".
// Here "opcua" becomes the platform's address followed by "/api/v1/opcua".
TEST_F(FieldbusTest, ApiRegistrationsGoThroughThePlatformFileRegistrationsToTheirDomain) {
  auto& service = StartProtocolService("modbus");
  service.script("GET", "/list",
                 fake::Answer::Json(200, R"({"data":[{"prvdName":"mb","srcName":"s","tagName":"f"}]})"));
  WriteRegistrationFile("modbus.json", R"({"protocolName":"modbus","domainName":")" + service.address() +
                                           R"(","providers":["mb"],"methods":{"tag-list":"list"}})");
  platform_->app().script("GET", "/api/v1/opcua/tags",
                          fake::Answer::Json(200, R"({"data":[{"prvdName":"ua","srcName":"s","tagName":"a"}]})"));
  auto fieldbus = Make();
  ASSERT_TRUE(fieldbus->RegisterProtocol(
      R"({"protocolName":"opcua","domainName":"opcua","providers":["ua"],"methods":{"tag-list":"tags"}})"));

  const auto tags = fieldbus->GetProtocolTags();
  ASSERT_EQ(tags.size(), 2U);
  // Tags follow the order of the registrations, those from files before those from the API.
  EXPECT_EQ(tags[0].PrvdName, "mb");
  EXPECT_EQ(tags[1].PrvdName, "ua");
  EXPECT_EQ(service.routes().requests("GET", "/list").size(), 1U);
  const auto platformCalls = AppRequests("GET", "/api/v1/opcua/tags");
  ASSERT_EQ(platformCalls.size(), 1U);
  // Calls that go through the platform carry a bearer token.
  EXPECT_NE(platformCalls[0].header("Authorization").find("Bearer c0re"), std::string::npos);
  EXPECT_EQ(fieldbus->Protocol().GetProtocolDomain("opcua"), platform_->app_address() + "/api/v1/opcua");
  EXPECT_EQ(fieldbus->Protocol().GetProtocolDomain("modbus"), service.address());
  EXPECT_TRUE(log_.Contains("update protocol configuration, {ProtocolList:[modbus opcua] SourceList:map[modbus:"));
}

// The files sort as a.json, b/a.json, b/z.json, c.json, which gives first, second, third, broken.
// They are written in another order, so the expected list cannot come from the order of creation.
TEST_F(FieldbusTest, TheFolderIsReadInLexicalOrderAndBrokenFilesStillCount) {
  WriteRegistrationFile("b/z.json", R"({"protocolName":"third","domainName":"d3","providers":["p3"]})");
  WriteRegistrationFile("a.json", R"({"protocolName":"first","domainName":"d1","providers":["p1"]})");
  WriteRegistrationFile("b/a.json", R"({"protocolName":"second","domainName":"x?y","providers":["p 2"]})");
  // The text in place of the provider list makes decoding fail, yet the name is kept and the
  // protocol is still listed.
  WriteRegistrationFile("c.json", R"({"protocolName":"broken","providers":"oops"})");
  auto fieldbus = Make();
  EXPECT_EQ(fieldbus->Protocol().GetProtocols(), (std::vector<std::string>{"first", "second", "third", "broken"}));
  // Kept as written: no rule applies to the platform's own files.
  EXPECT_EQ(fieldbus->Protocol().GetProtocolDomain("second"), "x?y");
  EXPECT_TRUE(fieldbus->Protocol().CheckProtocolProvider("second", "p 2"));
  EXPECT_TRUE(
      log_.Contains("unmarshal protocols file:" + helper::CurrentHubDefaults()->protocols_folder + "/c.json failed"));
}

// Registering a known name again keeps its position, so the list stays a, b instead of becoming b,
// a. The new entry replaces the old one entirely: provider "r" is served and "p" no longer is.
TEST_F(FieldbusTest, RegistrationsAreReplacedInPlaceAndRemovedByName) {
  auto fieldbus = Make();
  ASSERT_TRUE(fieldbus->RegisterProtocol(R"({"protocolName":"a","domainName":"d","providers":["p"]})"));
  ASSERT_TRUE(fieldbus->RegisterProtocol(R"({"protocolName":"b","domainName":"d","providers":["q"]})"));
  ASSERT_TRUE(fieldbus->RegisterProtocol(R"({"protocolName":"a","domainName":"e","providers":["r"]})"));
  EXPECT_EQ(fieldbus->Protocol().GetProtocols(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fieldbus->Protocol().CheckProtocolProvider("a", "r"));
  EXPECT_FALSE(fieldbus->Protocol().CheckProtocolProvider("a", "p"));

  EXPECT_EQ(ErrorOf(fieldbus->RemoveProtocol(R"({"protocolName":"zzz"})")), "protocol not found");
  // A document without the protocol's name gets a different error from one naming an unknown
  // protocol.
  EXPECT_EQ(ErrorOf(fieldbus->RemoveProtocol(R"({"name":"a"})")), "delete message content error");
  EXPECT_NE(ErrorOf(fieldbus->RemoveProtocol("[1]")), "");
  // A name that is present but not text is thrown, not returned as an error.
  EXPECT_THROW((void)fieldbus->RemoveProtocol(R"({"protocolName":7})"), helper::RoutePanic);
  EXPECT_TRUE(fieldbus->RemoveProtocol(R"({"protocolName":"a"})"));
  EXPECT_EQ(fieldbus->Protocol().GetProtocols(), (std::vector<std::string>{"b"}));
  // Registering applies the path check as well, so a domain of ".." is refused here too.
  EXPECT_NE(ErrorOf(fieldbus->RegisterProtocol(R"({"protocolName":"c","domainName":"..","providers":["p"]})")), "");
}

// Both services serve "p" and both would answer, so a wrong choice shows up as a request recorded
// by the second service. The file names follow the service names, which puts first.json ahead of
// second.json.
TEST_F(FieldbusTest, DirectReadsAndWritesGoToTheFirstProtocolServingTheProvider) {
  auto& first = StartProtocolService("first");
  auto& second = StartProtocolService("second");
  for (auto* service : {&first, &second}) {
    service->script("PUT", "/read", fake::Answer::Json(200, R"({"v": 1.50})"));
    service->script("PUT", "/write", fake::Answer::Json(200, R"({"own":"reply"})"));
  }
  for (auto* service : {&first, &second}) {
    WriteRegistrationFile(service->name() + ".json",
                          R"({"protocolName":")" + service->name() + R"(","domainName":")" + service->address() +
                              R"(","providers":["p"],"methods":{"direct-read":"read","direct-write":"write"}})");
  }
  auto fieldbus = Make();

  auto read = fieldbus->DirectRead(MakeAccess("p", "s", "t"));
  EXPECT_FALSE(read.error);
  // The reply is passed on byte for byte; parsing and writing it again could turn 1.50 into 1.5.
  EXPECT_EQ(read.bytes, R"({"v": 1.50})");
  const auto reads = first.routes().requests("PUT", "/read");
  ASSERT_EQ(reads.size(), 1U);
  // The whole record is sent even for a read, with unset fields as 0, "" and null.
  EXPECT_EQ(reads[0].body, R"({"prvdName":"p","srcName":"s","tagName":"t","ts":0,"dataType":"","dataValue":null})");
  EXPECT_TRUE(second.routes().requests().empty());
  EXPECT_TRUE(log_.Contains("[DIRECT_READ] URL: " + first.address() + "/read"));

  // A write answers with what it sent, not with the service's reply; a value is converted first.
  auto write = fieldbus->DirectProtocolMethod(
      R"({"method":"direct-write","data":{"prvdName":"p","srcName":"s","tagName":"t","dataType":"int16","dataValue":"0x10"}})");
  EXPECT_FALSE(write.error);
  // The text "0x10" travels as the number 16, and the missing timestamp is filled in as 0.
  const std::string sent = R"({"prvdName":"p","srcName":"s","tagName":"t","ts":0,"dataType":"int16","dataValue":16})";
  EXPECT_EQ(write.bytes, sent);
  ASSERT_EQ(first.routes().requests("PUT", "/write").size(), 1U);
  EXPECT_EQ(first.routes().requests("PUT", "/write")[0].body, sent);

  auto refused = fieldbus->DirectProtocolMethod(
      R"({"Method":"direct-write","Data":{"prvdName":"p","srcName":"s","tagName":"t","dataType":"int16","dataValue":"abc"}})");
  ASSERT_TRUE(refused.error);
  EXPECT_FALSE(refused.bytes);
  // The count is still 1 from the earlier write: a value that cannot be converted stops the call
  // before a request is made.
  EXPECT_EQ(first.routes().requests("PUT", "/write").size(), 1U);
  EXPECT_EQ(fieldbus->DirectProtocolMethod(R"({"Method":"other"})").error, Error("invalid method for protocol"));

  // A service that refuses: its body is the error.
  first.script("PUT", "/read", fake::Answer::Json(500, "broken"));
  read = fieldbus->DirectRead(MakeAccess("p", "s", "t"));
  EXPECT_EQ(read.error, Error("broken"));
  // The body is returned as bytes too, so bytes being present does not mean success; check the
  // error first.
  EXPECT_EQ(read.bytes, "broken");
}

// The service claims "system" in its registration, but the name is refused anyway. A provider that
// no registration lists is an error as well, not a case for the platform's tag API.
TEST_F(FieldbusTest, ReservedAndUnservedProvidersMakeNoRequest) {
  auto& service = StartProtocolService("svc");
  WriteRegistrationFile("svc.json", R"({"protocolName":"svc","domainName":")" + service.address() +
                                        R"(","providers":["system","p"],"methods":{"direct-read":"read"}})");
  auto fieldbus = Make();
  EXPECT_EQ(fieldbus->DirectRead(MakeAccess("system", "s", "t")).error,
            Error("system tags are reserved, read only currently."));
  EXPECT_EQ(fieldbus->DirectWrite(MakeAccess("nobody", "s", "t")).error, Error("no matched source in target provider"));
  EXPECT_TRUE(service.routes().requests().empty());
}

// A registration that lists the provider but names no direct methods leads to the platform: reads
// use the tag monitor API and writes are published to the tag hub.
TEST_F(FieldbusTest, FallbacksUseThePlatformTagApiWithEscapedNames) {
  WriteRegistrationFile("plain.json", R"({"protocolName":"plain","domainName":"unused","providers":["p q"]})");
  platform_->app().script("GET", "/api/v1/tags/monitor/p q/s/1", fake::Answer::Json(200, R"({"data":[]})"));
  auto fieldbus = Make();

  auto read = fieldbus->DirectRead(MakeAccess("p q", "s/1", "a,b&c=d"));
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.bytes, R"({"data":[]})");
  const auto reads = platform_->app().requests();
  ASSERT_FALSE(reads.empty());
  // Escaping keeps each name in one piece: "s/1" stays one path segment as s%2F1, and the comma,
  // ampersand and equals sign cannot split the tags parameter. The fake's script above is keyed by
  // the decoded path.
  EXPECT_EQ(reads.back().target, "/api/v1/tags/monitor/p%20q/s%2F1?tags=a%2Cb%26c%3Dd");

  model::AccessData data = MakeAccess("p q", "s", "t");
  data.DataValue = JsonValue::Int(3);
  auto write = fieldbus->DirectWrite(data);
  EXPECT_FALSE(write.error);
  EXPECT_EQ(write.bytes, model::ToJSON(data));
  // What is published is the same JSON that the caller gets back.
  EXPECT_EQ(platform_->tag_hub().publishes(), std::vector<std::string>{model::ToJSON(data)});

  // A platform that cannot be reached: the error of the fallback is empty.
  platform_->stop();
  read = fieldbus->DirectRead(MakeAccess("p q", "s", "t"));
  // The error is present although its text is empty, so callers must test for its presence and not
  // for its message.
  ASSERT_TRUE(read.error);
  EXPECT_EQ(read.error->message(), "");
}

// Sorted by file name, the bad and empty services come before the good one, so its tag is found
// only if a failure does not end the loop.
TEST_F(FieldbusTest, TagListsSkipProtocolsThatFailOrAnswerNothingUsable) {
  auto& good = StartProtocolService("good");
  auto& empty = StartProtocolService("empty");
  auto& bad = StartProtocolService("bad");
  good.script("GET", "/tags", fake::Answer::Json(200, R"({"data":[{"prvdName":"g","srcName":"s","tagName":"t"}]})"));
  // A successful reply without "data" adds no tags.
  empty.script("GET", "/tags", fake::Answer::Json(200, R"({"other":[]})"));
  bad.script("GET", "/tags", fake::Answer::Json(503, "down"));
  for (auto* service : {&good, &empty, &bad}) {
    WriteRegistrationFile(service->name() + ".json", R"({"protocolName":")" + service->name() + R"(","domainName":")" +
                                                         service->address() +
                                                         R"(","providers":["x"],"methods":{"tag-list":"tags"}})");
  }
  // Without a "tag-list" method the protocol is passed over.
  WriteRegistrationFile("z-none.json", R"({"protocolName":"none","domainName":"d","providers":["x"]})");
  auto fieldbus = Make();
  const auto tags = fieldbus->GetProtocolTags();
  ASSERT_EQ(tags.size(), 1U);
  EXPECT_EQ(tags[0].PrvdName, "g");
  EXPECT_TRUE(log_.Contains("get protocol tags bad request: " + bad.address() + "/tags"));
}

}  // namespace
}  // namespace voq::corvane::pellix::providers
