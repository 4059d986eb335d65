// The AWS answers to the core's vendor operations and the documents that go on the wire, without
// a broker.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "connections/aws/job_update.h"
#include "connections/aws/json_encode.h"
#include "connections/aws/provider.h"
#include "connections/aws/root_ca.h"
#include "internal/util/log.h"

namespace voq::connections::aws {
namespace {

// The 1024 is the reply size limit, in bytes, that the length test below probes from both sides.
provider Provider() {
  return provider(internal::util::Entry(), 1024);
}

TEST(ProviderTest, VendorAnswers) {
  auto aws = Provider();
  EXPECT_EQ(aws.ConnectionStateStr(1, 1), "1,1");
  EXPECT_EQ(aws.GetCompleteDesiredKey(), "state.desired");
  EXPECT_EQ(aws.GetInstallationReportedKey(), "state.reported.installations");
  // An object under "state" comes back as its JSON text, a string without its quotes, and a
  // missing "state" as empty text.
  EXPECT_EQ(aws.GetPartialDesired(R"({"state":{"a":{"b":1}},"version":2})"), R"({"a":{"b":1}})");
  EXPECT_EQ(aws.GetPartialDesired(R"({"state":"text"})"), "text");
  EXPECT_EQ(aws.GetPartialDesired(R"({"version":2})"), "");
  EXPECT_TRUE(aws.IsReportSuccess(0));
  EXPECT_FALSE(aws.IsReportSuccess(1));
  EXPECT_FALSE(aws.IsReportSuccess(-1));
  EXPECT_EQ(aws.MessageErrStr(-3), "-3");
  EXPECT_TRUE(aws.Start());

  // "data" is unwrapped only when "dbOnchangeType" is there: marked input without "data" gives
  // empty text, while unmarked input and text that is no JSON pass through unchanged.
  EXPECT_EQ(aws.ReportedFilter(R"({"dbOnchangeType":"update","data":{"x":1}})"), R"({"x":1})");
  EXPECT_EQ(aws.ReportedFilter(R"({"dbOnchangeType":"update","data":"text"})"), "text");
  EXPECT_EQ(aws.ReportedFilter(R"({"dbOnchangeType":"update"})"), "");
  EXPECT_EQ(aws.ReportedFilter(R"({"data":{"x":1}})"), R"({"data":{"x":1}})");
  EXPECT_EQ(aws.ReportedFilter("not json"), "not json");
}

TEST(ProviderTest, CommandReplyObjectAndItsLengthLimit) {
  auto aws = Provider();
  EXPECT_EQ(aws.CmdResponse("ok", 200), R"({"data":"ok"})");
  EXPECT_EQ(aws.CmdResponse(R"({"a":"<b>&"})", 200), R"({"data":"{\"a\":\"\u003cb\u003e\u0026\"}"})");
  // {"data":"…"} takes 11 bytes besides the text: 1013 bytes of text make exactly 1024.
  const std::string fits(1013, 'a');
  EXPECT_EQ(aws.CmdResponse(fits, 200).size(), 1024u);
  EXPECT_EQ(aws.CmdResponse(fits, 200), R"({"data":")" + fits + R"("})");
  // One byte more makes 1014 + 11 = 1025: the text is replaced whole by the error message, never
  // cut short.
  EXPECT_EQ(aws.CmdResponse(fits + "a", 400),
            R"({"data":"{ \"statusCode\": 400, \"message\": \"response length is too long\" }"})");
}

TEST(JobUpdateTest, TemplateWithTheReplyAndTheNumbers) {
  const std::string expected =
      "{\n"
      "\t\t\"status\": \"SUCCEEDED\",\n"
      "\t\t\"statusDetails\": {\"data\":\"reboot refused\"},\n"
      "\t\t\"expectedVersion\": 5,\n"
      "\t\t\"executionNumber\": 2,\n"
      "\t\t\"includeJobExecutionState\": false,\n"
      "\t\t\"includeJobDocument\": false,\n"
      "\t\t\"stepTimeoutInMinutes\": 1\n"
      "\t}";
  // The arguments are execution number 2, then version 5, the reverse of their order in the
  // document; different values make a swap show up.
  EXPECT_EQ(JobExecutionUpdate(R"({"data":"reboot refused"})", 2, 5), expected);
  // A reply that is no JSON leaves null in the details.
  const std::string null_details = JobExecutionUpdate("plain", 1, 1);
  // The match runs from the tabs to the comma, so a quoted "null" would not pass.
  EXPECT_NE(null_details.find("\t\t\"statusDetails\": null,\n"), std::string::npos) << null_details;
  // The reply object is written compactly with its members sorted.
  const std::string sorted = JobExecutionUpdate(R"({ "z": 1, "a": [ 1, 2 ] })", 1, 1);
  EXPECT_NE(sorted.find(R"("statusDetails": {"a":[1,2],"z":1},)"), std::string::npos) << sorted;
}

TEST(JobUpdateTest, JobIdsThatCannotBeATopicLevel) {
  EXPECT_TRUE(ValidJobID("job-1_A"));
  // The NUL case needs its explicit length: built from the bare literal, the string would end at
  // "a", which is a valid id.
  for (const std::string& id : std::vector<std::string>{"", "a/b", "a+", "#", std::string("a\0b", 3)}) {
    EXPECT_FALSE(ValidJobID(id)) << id;
  }
}

TEST(JSONEncodeTest, SortedCompactEscapedAndGoNumbers) {
  struct Case {
    const char* in;
    const char* out;
  };
  // 1.0 loses its fraction, 1e21 gains a plus sign, and the 18-digit integer keeps every digit,
  // which a double could not hold. Of duplicate keys the last one wins.
  const Case cases[] = {
      {R"({ "b": 1, "a": { "d": [true, null], "c": "x" } })", R"({"a":{"c":"x","d":[true,null]},"b":1})"},
      {R"({"html":"<a href=\"x\">&</a>"})", R"({"html":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})"},
      {"[1.0, 1.5, -0.25, 1e21, 1e-7, 0.000001, 123456789012345678]",
       "[1,1.5,-0.25,1e+21,1e-7,0.000001,123456789012345678]"},
      {R"("\u00e9")", "\"\xc3\xa9\""},
      {R"({"a":1,"a":2})", R"({"a":2})"},
  };
  for (const auto& c : cases) {
    auto encoded = ReencodeJSON(c.in);
    // Ends the test at the first failed case, since the next line dereferences the result.
    ASSERT_TRUE(encoded) << c.in;
    EXPECT_EQ(*encoded, c.out) << c.in;
  }
  // Broken and empty input must come back as an error, not as an exception.
  EXPECT_FALSE(ReencodeJSON("{bad"));
  EXPECT_FALSE(ReencodeJSON(""));
}

TEST(RootCATest, IsThePublicAmazonRootCA1) {
  const std::string pem(AmazonRootCA1());
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_NE(pem.find("-----END CERTIFICATE-----"), std::string::npos);
  // Where Debian's certificate bundle is installed, our copy is byte for byte the same.
  const std::filesystem::path debian = "/usr/share/ca-certificates/mozilla/Amazon_Root_CA_1.crt";
  // The skip leaves the test here, after the two marker checks have already run.
  if (!std::filesystem::exists(debian)) GTEST_SKIP() << "ca-certificates is not installed";
  std::ifstream in(debian);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(pem, text.str());
}

}  // namespace
}  // namespace voq::connections::aws
