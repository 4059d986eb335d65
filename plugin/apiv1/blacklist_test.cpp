// The blacklist, the canonical path it judges, and the payload's validation.
#include "plugin/apiv1/blacklist.h"

#include <gtest/gtest.h>

#include "plugin/apiv1/entry.h"

namespace voq::plugin::apiv1 {
namespace {

// A function that returns a value cannot use ASSERT, so a list that does not decode fails the test
// here and comes back empty, and the caller goes on without touching a missing value.
std::vector<APIv1Entry> Default() {
  auto decoded = DecodeConf(kDefaultBlackList);
  EXPECT_TRUE(decoded) << decoded.error().message();
  return decoded ? decoded->BlackList : std::vector<APIv1Entry>{};
}

// The list is compared by position as well as content, so an entry added to or moved in
// kDefaultBlackList must be added or moved here too. An empty method is what an entry without one
// decodes to.
TEST(BlackList, BuiltInEntriesInOrder) {
  const auto list = Default();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/auth", ""},
      {"/devicedb", ""},
      {"/modbusmaster-tcp/import", ""},
      {"/modbusmaster-tcp/export", ""},
      {"/tags/monitor/enable", ""},
      {"/pellix/enable", ""},
      {"/pellix/disable", ""},
      {"/device/route", ""},
      {"/azure-iotedge", "POST"},
      {"/azure-iotedge/modules/*", "POST"},
      {"/azure-iotedge/certificate", "POST"},
  };
  // Fatal, because the loop indexes expected by the length of list.
  ASSERT_EQ(list.size(), expected.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].Path, expected[i].first) << i;
    EXPECT_EQ(list[i].Method, expected[i].second) << i;
  }
}

TEST(BlackList, MatchesCanonicalPathsBySegment) {
  struct Case {
    const char* path;
    const char* method;
    bool blocked;
  };
  const auto list = Default();
  // Either reading of an escaped slash is enough to block. "/azure-iotedge/modules/m1%2Flogs"
  // decodes to five parts and misses, but as sent "m1/logs" is one segment, which the "*" covers.
  // "/auth%2Fx" passes because it reads as "auth" and "x" or as the single segment "auth/x", and
  // no entry has either.
  for (const Case& c : {
           Case{"/auth", "GET", true}, Case{"/auth", "DELETE", true}, Case{"auth", "PATCH", true},
           Case{"/auth/", "GET", true}, Case{"//auth", "GET", true}, Case{"/auth?user=admin", "GET", true},
           Case{"/%61uth", "GET", true}, Case{"/x/../auth", "GET", true}, Case{"/./devicedb/.", "PUT", true},
           Case{"/tags/monitor/enable", "POST", true},
           Case{"/auth/login", "POST", false},                             // one more segment than the entry
           Case{"/Auth", "GET", false},                                    // names compare exactly
           Case{"/authx", "GET", false}, Case{"/auth%3Fx", "GET", false},  // an escaped "?" stays in the segment
           Case{"/azure-iotedge", "GET", false}, Case{"/azure-iotedge", "POST", true},
           Case{"/azure-iotedge", "post", false}, Case{"/azure-iotedge/modules/m1", "POST", true},
           Case{"/azure-iotedge/modules/m1/", "POST", true}, Case{"/azure-iotedge/modules/m1", "PUT", false},
           Case{"/azure-iotedge/modules", "POST", false}, Case{"/azure-iotedge/modules/", "POST", false},
           Case{"/azure-iotedge/modules/m1/logs", "POST", false}, Case{"/azure-iotedge/certificate", "POST", true},
           Case{"/system/update", "PUT", false},
           // An escaped "/": judged decoded, and as sent, where it stays inside its segment.
           Case{"/%2Fauth", "GET", true}, Case{"/devicedb%2F", "GET", true}, Case{"/auth%2Fx", "GET", false},
           Case{"/azure-iotedge/modules%2Fm1", "POST", true}, Case{"/azure-iotedge/modules/m1%2Flogs", "POST", true},
           // Climbing above the API's base is never allowed, escaped or not.
           Case{"/..", "GET", true}, Case{"/system/../../auth", "GET", true},
           Case{"/%2e%2e/api/v1/system", "GET", true}, Case{"/a%zz", "GET", true},  // an escape that does not decode
       }) {
    const auto checked = checkBlackList(list, c.path, c.method, {});
    EXPECT_EQ(!checked.has_value(), c.blocked) << c.path << " " << c.method;
    // A path that cannot be resolved and a path on the list are refused with the same text, so a
    // blocked case does not show which of the two happened.
    if (!checked) {
      EXPECT_EQ(checked.error().message(), "request is not allowed");
    }
  }
  // Headers take no part in the decision.
  EXPECT_TRUE(checkBlackList(list, "/system", "GET", {{{"Authorization", "x"}}}));
}

// In "/tags//a/./b/../c" the empty segment and "." are skipped and ".." removes "b", which leaves
// "/tags/a/c". The query is cut off first and appended untouched, so its "%20" is not escaped
// again. In "c%2F.." the dots are only part of a segment, so nothing is dropped.
TEST(BlackList, RequestTargetIsTheJudgedPathWithTheOriginalQuery) {
  struct Case {
    const char* path;
    const char* target;
  };
  for (const Case& c : {
           Case{"/system/update", "/system/update"},
           Case{"system/update/", "/system/update"},
           Case{"/tags//a/./b/../c?x=1&y=a%20b", "/tags/a/c?x=1&y=a%20b"},
           // An escaped "/" stays inside its segment; only the escape's spelling is the encoder's.
           Case{"/tags/a%2Fb", "/tags/a%2Fb"},
           Case{"/tags/a%2fb/%2E/c%2F..", "/tags/a%2Fb/c%2F.."},
           Case{"/tags/a%3Fb?c", "/tags/a%3Fb?c"},
           Case{"/tags/a b", "/tags/a%20b"},
           Case{"/tags/a#b", "/tags/a%23b"},
           Case{"?scan=true", "/?scan=true"},
           Case{"/", "/"},
       }) {
    const auto target = RequestTarget(c.path);
    ASSERT_TRUE(target) << c.path;
    EXPECT_EQ(*target, c.target) << c.path;
  }
  // The first ".." uses up "a" and the second finds nothing left to drop.
  EXPECT_FALSE(RequestTarget("/a/../.."));
}

TEST(APIV1Validator, DecodingAndFieldRules) {
  struct Case {
    const char* payload;
    const char* error;  // empty: valid
  };
  const std::string path_required =
      "Key: 'APIv1Entry.Path' Error:Field validation for 'Path' failed on the 'required' tag";
  const std::string method_required =
      "Key: 'APIv1Entry.Method' Error:Field validation for 'Method' failed on the 'required' tag";
  const std::string method_oneof =
      "Key: 'APIv1Entry.Method' Error:Field validation for 'Method' failed on the 'oneof' tag";
  // The path's line comes first because Validate checks Path before Method.
  const std::string both = path_required + "\n" + method_oneof;
  const std::string both_required = path_required + "\n" + method_required;
  // The expected texts point into the strings above, which outlive the loop. "null" decodes
  // without error but sets nothing, so both required rules fail. A null element of the header list
  // becomes an empty map and passes, while a null header value becomes an empty text and is
  // refused.
  for (const Case& c : {
           Case{R"({"path":"/system","method":"GET"})", ""},
           Case{R"({"Path":"/system","METHOD":"DELETE","headers":[{"X-A":"1"},null]})", ""},
           Case{R"({"method":"GET"})", path_required.c_str()},
           Case{R"({"path":"","method":"GET"})", path_required.c_str()},
           Case{R"({"path":"/x"})", method_required.c_str()},
           Case{R"({"path":"/x","method":"get"})", method_oneof.c_str()},
           Case{R"({"path":"/x","method":"HEAD"})", method_oneof.c_str()},
           Case{R"({"method":"OPTIONS"})", both.c_str()},
           Case{"null", both_required.c_str()},
           Case{R"({"path":"/x","method":"GET","headers":[{"X-A":""}]})", "invalid headers input"},
           Case{R"({"path":"/x","method":"GET","headers":[{"":"v"}]})", "invalid headers input"},
           Case{R"({"path":"/x","method":"GET","headers":[{"X-A":null}]})", "invalid headers input"},
           Case{R"({"path":1,"method":"GET"})",
                "json: cannot unmarshal number into Go struct field APIv1Entry.path of type string"},
           Case{R"({"path":"/x","method":"GET","headers":{"X-A":"1"}})",
                "json: cannot unmarshal object into Go struct field APIv1Entry.headers of type []map[string]string"},
           Case{R"({"path":"/x","method":"GET","headers":[{"X-A":1}]})",
                "json: cannot unmarshal number into Go struct field APIv1Entry.headers of type string"},
           Case{R"(["/x"])", "json: cannot unmarshal array into Go value of type apiv1.APIv1Entry"},
           Case{"", "unexpected end of JSON input"},
       }) {
    // Each case needs a fresh entry: decoding leaves a field alone when its member is absent, so a
    // reused one would carry over an earlier case's path.
    APIv1Entry entry;
    const auto valid = APIV1Validator(c.payload, entry);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(valid) << c.payload << ": " << valid.error().message();
    } else {
      ASSERT_FALSE(valid) << c.payload;
      EXPECT_EQ(valid.error().message(), c.error) << c.payload;
    }
  }
  // A syntax error gives the decoder's own text.
  APIv1Entry entry;
  const auto broken = APIV1Validator("{path}", entry);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("invalid character")) << broken.error().message();
}

}  // namespace
}  // namespace voq::plugin::apiv1
