/*
 * Runs the stateless mapping functions and the deep merge on small documents and compares what
 * comes back. Tests that reach an endpoint use a fixture with a fake platform, which gives
 * scripted answers and records the requests, so the returned text and the sent request are both
 * checked. The others pass plain arguments and need no fixture. Bad input stands beside good
 * input: its error text, or the document handed back untouched, is compared as well.
 */
#include "plugin/devicedb/mapping.h"

#include <gtest/gtest.h>

#include <thread>

#include "corvane/pkg/share/utils/json.h"
#include "corvane/pkg/share/utils/utils.h"
#include "internal/jsonpath/jsonpath.h"
#include "plugin/devicedb/merge.h"
#include "plugin/devicedb/test_platform.h"

namespace voq::plugin::devicedb {
namespace {

using namespace std::chrono_literals;
using testing::fakeplatform::Answer;
using Background = internal::task::Context;

// Compares decoded documents, so spacing and member order don't count. A comparison that itself
// fails gives false, not a crash.
bool SameJSON(const std::string& a, const std::string& b) {
  auto equal = corvane::pkg::share::utils::AreEqualJSON(a, b);
  return equal && *equal;
}

// A text that does not decode marks the test as failed but lets it run on with a null document.
nlohmann::json Decode(std::string_view text) {
  auto value = corvane::pkg::share::utils::DecodeJSON(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : nlohmann::json();
}

using MappingTest = PlatformTest;

// The endpoint names POST, yet the requests must arrive as GET. The error text still quotes the
// endpoint's own method. A null "data" is a good, empty answer, while a missing "data" is an
// error.
TEST_F(MappingTest, RestGetReadsDataAndAlwaysSendsGet) {
  struct Case {
    std::string answer;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {R"({"data":{"a":1}})", true, R"({"a":1})"},
      {R"({"data":"x"})", true, "x"},
      {R"({"data":null})", true, ""},
      {R"({"ok":true})", false, "api request:{p POST}, result empty"},
  };
  for (const auto& c : cases) {
    platform().app().script("GET", "/api/v1/p", Answer::Json(200, c.answer));
    auto text = restGet(Background::Background(), API{.Path = "p", .Method = "POST"});
    // Stops the test on a mismatch, because the next line reads the value or the error according
    // to c.ok.
    ASSERT_EQ(text.has_value(), c.ok) << c.answer;
    EXPECT_EQ(c.ok ? *text : text.error().message(), c.text);
  }
  const auto seen = platform().app().routes().requests("GET", "/api/v1/p");
  // Four cases make four requests, so an answer is neither cached nor asked for twice.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_TRUE(platform().app().routes().requests("POST", "/api/v1/p").empty());

  // For a refused request the error carries the message from the answer's body. The path begins
  // with a slash here and has none in the cases above; both end up below /api/v1/.
  platform().app().script("GET", "/api/v1/bad", Answer::Json(400, R"({"error":{"message":"no such thing"}})"));
  auto refused = restGet(Background::Background(), API{.Path = "/bad", .Method = "GET"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no such thing");
}

TEST_F(MappingTest, RestSetWritesWithTheEndpointsMethodAndEndsWithItsContext) {
  platform().properties().set("device/wan", R"({"name":"y"})");
  auto written = restSet(Background::Background(), API{.Path = "device/wan", .Method = "PATCH"}, R"({"name":"x"})");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, R"({"name":"x"})");
  const auto writes = platform().properties().writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].method, "PATCH");
  EXPECT_EQ(writes[0].body, R"({"name":"x"})");

  // This answer never comes, so the call below can end through its context alone.
  platform().app().script("GET", "/api/v1/silent", Answer{.hang = true});
  auto context = Background::WithCancel(Background::Background());
  // Cancels once the platform has seen the request, so the cancellation meets a call in flight.
  // The thread is declared after the context that it uses and is therefore joined before that
  // context goes.
  std::jthread canceller([&] {
    ASSERT_TRUE(testing::support::Eventually(
        [&] { return !platform().app().routes().requests("GET", "/api/v1/silent").empty(); }));
    context->cancel();
  });
  auto ended = restGet(context, API{.Path = "silent", .Method = "GET"});
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error().message().find("context canceled"), std::string::npos) << ended.error().message();
}

TEST(Mapping, FilterRemovesPathsFromObjectsAndEachElement) {
  using Paths = std::optional<std::vector<std::string>>;
  // On an array the path applies inside each element: "b" leaves {"a":1} and {"a":3}. In the next
  // case the emptied parent "b" stays as {}.
  EXPECT_TRUE(SameJSON(filter(R"([{"a":1,"b":2},{"a":3,"b":4}])", Paths{{"b"}}), R"([{"a":1},{"a":3}])"));
  EXPECT_TRUE(SameJSON(filter(R"({"a":1,"b":{"c":2}})", Paths{{"b.c"}}), R"({"a":1,"b":{}})"));
  // Compared as text: paths that match nothing, also one that leads through the number at "a",
  // change nothing.
  EXPECT_EQ(filter(R"({"a":1})", Paths{{"zz", "a.b"}}), R"({"a":1})");
  // A backslash before the dot makes it part of the name, so the path removes the single member
  // "a.b" and does not look for "b" inside "a".
  EXPECT_EQ(filter(R"({"a.b":1,"c":2})", Paths{{"a\\.b"}}), R"({"c":2})");
  EXPECT_EQ(filter("not json", Paths{{"a"}}), "not json");
}

TEST(Mapping, Edge2CloudAndCloud2Edge) {
  struct Case {
    const char* document;
    RelativePath path;
    bool to_cloud;
    const char* expected;  // a JSON document, a bare text, or the error
    bool ok;
  };
  // An empty source path stands for the whole document, and a dotted target path builds nested
  // objects: "list.0.n" picks true from the first element, and "a.b" wraps it as {"a":{"b":true}}.
  // Towards the device an empty source returns the value bare, so a text comes out as y without
  // quotes. An empty reported path is an error.
  const Case cases[] = {
      {R"({"x":[1,2]})", {.Source = "", .ReportedPath = "ethernets"}, true, R"({"ethernets":{"x":[1,2]}})", true},
      {R"({"name":"x"})", {.Source = "name", .ReportedPath = "wan"}, true, R"({"wan":"x"})", true},
      {R"({"list":[{"n":true}]})", {.Source = "list.0.n", .ReportedPath = "a.b"}, true, R"({"a":{"b":true}})", true},
      {R"({"name":"x"})", {.Source = "mtu", .ReportedPath = "wan"}, true, "path:mtu, result empty", false},
      {R"({"name":"x"})", {.Source = "name", .ReportedPath = ""}, true, "", false},
      {R"({"wan":"y"})", {.Source = "name", .DesiredPath = "wan"}, false, R"({"name":"y"})", true},
      {R"({"wan":"y"})", {.Source = "", .DesiredPath = "wan"}, false, "y", true},
      {R"({"wan":{"a":[1]}})", {.Source = "", .DesiredPath = "wan"}, false, R"({"a":[1]})", true},
      {R"({"lan":"y"})", {.Source = "name", .DesiredPath = "wan"}, false, "path:wan, result empty", false},
  };
  for (const auto& c : cases) {
    auto mapped = c.to_cloud ? edge2CloudJSON(c.document, c.path) : cloud2EdgeJSON(c.document, c.path);
    ASSERT_EQ(mapped.has_value(), c.ok) << c.document << " " << (mapped ? *mapped : mapped.error().message());
    // An empty expectation on a failing case means that the failure counts and its wording is left
    // open.
    if (!c.ok) {
      if (*c.expected != '\0') {
        EXPECT_EQ(mapped.error().message(), c.expected);
      }
    } else if (*c.expected == '{') {
      EXPECT_TRUE(SameJSON(*mapped, c.expected)) << *mapped;
    } else {
      EXPECT_EQ(*mapped, c.expected);
    }
  }
}

// A number between 2^53 and 2^64 may lose its last digits on the way: 9007199254740993 is 2^53 +
// 1, which a double cannot hold, and comes out as 9007199254740992. This also happens to numbers
// deep inside a document that is passed on whole.
TEST(Mapping, NumbersPassAsDoubles) {
  auto mapped = edge2CloudJSON(R"({"n":12345678901234567891})", {.Source = "n", .ReportedPath = "n"});
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, R"({"n":12345678901234567000})");
  auto whole = edge2CloudJSON(R"({"n":9007199254740993})", {.Source = "", .ReportedPath = "v"});
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, R"({"v":{"n":9007199254740992}})");
}

TEST_F(MappingTest, GenDesiredPayloadLaysThePayloadOverTheCurrentValue) {
  platform().properties().set("net", R"({"a":1,"b":{"c":2,"d":3},"l":[1]})");
  const Property property{.Name = "net", .Source = {.Path = "net", .Method = "GET"}};
  // Objects merge and arrays are replaced: "b.c" becomes 5 while "b.d" keeps 3 and "a" keeps 1,
  // and "l" turns from [1] into [2]. The second result is the value as read, before the merge.
  auto [body, current] = genDesiredPayload(Background::Background(), log_, property, R"({"b":{"c":5},"l":[2]})");
  EXPECT_TRUE(SameJSON(body, R"({"a":1,"b":{"c":5,"d":3},"l":[2]})")) << body;
  EXPECT_TRUE(SameJSON(current, R"({"a":1,"b":{"c":2,"d":3},"l":[1]})")) << current;
  EXPECT_TRUE(Logged("property:net new desired payload:"));

  // An array payload is sent as it stands, leading space included. The read count below stays at
  // 1, so the current value is not even fetched for it.
  auto [array_body, array_current] = genDesiredPayload(Background::Background(), log_, property, " [1,2]");
  EXPECT_EQ(array_body, " [1,2]");
  EXPECT_EQ(array_current, "{}");
  EXPECT_EQ(platform().properties().reads("net"), 1u);

  // A failing read does not stop the write: the payload goes out unmerged and the failure is
  // logged.
  platform().app().script("GET", "/api/v1/gone", Answer::Json(500, "down"));
  const Property gone{.Name = "gone", .Source = {.Path = "gone", .Method = "GET"}};
  auto [kept, none] = genDesiredPayload(Background::Background(), log_, gone, R"({"x":1})");
  EXPECT_EQ(kept, R"({"x":1})");
  EXPECT_EQ(none, "{}");
  EXPECT_TRUE(Logged("get source(api) failed when make generate payload, error: down"));
}

TEST(Mapping, ListNotSupportMarksUncoveredTopLevelKeys) {
  const Selection selection{
      {"t", std::map<std::string, PathList>{{"p", std::vector<RelativePath>{{.DesiredPath = "ethernets.0.name"}}}}}};
  // The first segment of a desired path decides: "ethernets.0.name" covers the key "ethernets"
  // whatever its value is, even the number 1 in the next case.
  EXPECT_EQ(listNotSupport(R"({"ethernets":{},"foo":1})", selection), Decode(R"({"foo":"Not Support"})"));
  EXPECT_EQ(listNotSupport(R"({"ethernets":1})", selection), nlohmann::json::object());
  EXPECT_EQ(listNotSupport(R"({"a":1})", std::nullopt), Decode(R"({"a":"Not Support"})"));
  // An empty desired path covers no key, so "a" is still listed. An array document has no keys and
  // gives an empty object.
  const Selection empty_path{{"t", std::map<std::string, PathList>{{"p", std::vector<RelativePath>{{}}}}}};
  EXPECT_EQ(listNotSupport("[1]", empty_path), nlohmann::json::object());
  EXPECT_EQ(listNotSupport(R"({"a":1})", empty_path), Decode(R"({"a":"Not Support"})"));
}

TEST(Mapping, ValidateSelections) {
  // Two tables share the name "t" and "p" is in the second, so the check must not give up at the
  // first table that matches.
  const std::vector<PropertyTable> tables{
      {.Name = "t", .Properties = std::vector<Property>{{.Name = "q"}}},
      {.Name = "t", .Properties = std::vector<Property>{{.Name = "p"}}},
  };
  const Selection names_p{{"t", std::map<std::string, PathList>{{"p", std::vector<RelativePath>{}}}}};
  EXPECT_TRUE(validateSelections(names_p, tables));
  EXPECT_TRUE(validateSelections(Selection{}, tables));
  EXPECT_TRUE(validateSelections(std::nullopt, std::nullopt));
  auto missing = validateSelections(names_p, std::vector<PropertyTable>{{.Name = "t"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "invalid selection[t:p]");
  // An unknown table fails even when the selection holds no path list for its property.
  EXPECT_FALSE(validateSelections(Selection{{"u", std::map<std::string, PathList>{{"p", std::nullopt}}}}, tables));
}

TEST(Mapping, DeepMergeModes) {
  nlohmann::json target = Decode(R"({"l":[0],"m":{"x":1},"s":"a"})");
  // Arrays join to [0,1], "m" gains "y" beside "x", null overwrites "s", and the new "n" is taken
  // over.
  ASSERT_TRUE(mergeJSON(target, Decode(R"({"l":[1],"m":{"y":2},"s":null,"n":[3]})"), MergeMode::Append));
  EXPECT_EQ(target, Decode(R"({"l":[0,1],"m":{"x":1,"y":2},"s":null,"n":[3]})"));

  ASSERT_TRUE(mergeJSON(target, Decode(R"({"l":[9],"m":"flat"})"), MergeMode::Replace));
  EXPECT_EQ(target, Decode(R"({"l":[9],"m":"flat","s":null,"n":[3]})"));

  nlohmann::json clash = Decode(R"({"l":"t"})");
  // Appending needs an array or nothing at the target; a text there is an error.
  EXPECT_FALSE(mergeJSON(clash, Decode(R"({"l":[1]})"), MergeMode::Append));

  // A default-constructed document is null, which the merge turns into an object first.
  nlohmann::json absent;
  ASSERT_TRUE(mergeJSON(absent, Decode(R"({"a":{"b":1}})"), MergeMode::Append));
  EXPECT_EQ(absent, Decode(R"({"a":{"b":1}})"));
}

}  // namespace
}  // namespace voq::plugin::devicedb
