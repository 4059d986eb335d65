/*
 * Checks the tag list helpers and the module that serves them. The first tests call comparison,
 * query binding, sorting and paging directly; the others go through a fixture that serves the
 * module on a Unix socket from its own thread and sends it HTTP requests. Tags reach the module
 * through the shared providers object: virtual and system tags are added in place, while device
 * tags come from a scripted protocol service announced by a registration file. Device data must be
 * set up before the requests that use it, because the fieldbus provider is replaced at that point.
 */
#include "corvane/pellix/api/basic/basic.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "corvane/pellix/api/basic/tag_list.h"
#include "corvane/pellix/helper/module_host.h"
#include "corvane/pellix/providers/hub_test_fixture.h"
#include "internal/web/test_client.h"
#include "testing/support/support.h"

namespace voq::corvane::pellix::api::basic {
namespace {

namespace fake = voq::testing::fakeplatform;
namespace task = voq::internal::task;
namespace web = voq::internal::web;
using providers::testing::HubTest;
using providers::testing::MakeTag;
using voq::testing::support::Eventually;

// Each row turns on how a name splits into stem and number. "t2" and "t10" share the stem "t", so
// 2 < 10 decides, whereas "a10" and "b1" differ in stem and the numbers are not looked at. A
// missing number counts as -1, which puts "t" before "t0". Twenty nines do not fit in 64 bits and
// count as the largest value, so that name ties with "t9223372036854775807" and still comes after
// "t9223372036854775806".
TEST(TagListTest, NamesCompareNaturally) {
  const struct {
    std::string a;
    std::string b;
    bool less;
  } cases[] = {
      {"t2", "t10", true},
      {"t10", "t2", false},
      {"t", "t0", true},
      {"a10", "b1", true},
      {"t01", "t1", false},
      {"t1", "t01", false},
      {"x", "x", false},
      {"abc", "abd", true},
      {"t99999999999999999999", "t9223372036854775807", false},
      {"t9223372036854775806", "t99999999999999999999", true},
      {"10", "9", false},
      {"", "0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(compareName(c.a, c.b), c.less) << c.a << " < " << c.b;
  EXPECT_EQ(splitTag("tag12"), std::make_pair(std::string_view("tag"), std::int64_t{12}));
  EXPECT_EQ(splitTag("tag"), std::make_pair(std::string_view("tag"), std::int64_t{-1}));
}

// Binding reports the first integer that cannot be parsed, and the validator's rules run after
// that. "limit=" binds as 0, but "provider=" fails its minimum length, because a given text key
// must not be empty. "+1" is accepted as 1.
TEST(TagListTest, FilterKeysFollowTheirRules) {
  const struct {
    helper::ExtraParams query;
    std::string error;  // empty: binds
  } cases[] = {
      {{}, ""},
      {{{"limit", {"3"}}, {"offset", {"+1"}}, {"order", {"name"}}, {"sort", {"desc"}}}, ""},
      {{{"limit", {""}}}, ""},
      {{{"order", {"foo"}}}, "Key: 'Filter.Order' Error:Field validation for 'Order' failed on the 'oneof' tag"},
      {{{"limit", {"-1"}}}, "Key: 'Filter.Limit' Error:Field validation for 'Limit' failed on the 'min' tag"},
      {{{"provider", {""}}}, "Key: 'Filter.Provider' Error:Field validation for 'Provider' failed on the 'min' tag"},
      {{{"sort", {"up"}}}, "Key: 'Filter.Sort' Error:Field validation for 'Sort' failed on the 'oneof' tag"},
      {{{"limit", {"abc"}}}, "strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{{"offset", {"99999999999999999999"}}},
       "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    const auto filter = BindFilter(c.query);
    // A filter that binds is mapped to the empty text, so one comparison covers both accepted and
    // refused queries; the message must match in full.
    EXPECT_EQ(filter ? "" : filter.error().message(), c.error);
  }
}

TEST(TagListTest, TheDefaultOrderSortsManyEquivalentNamesSafely) {
  // Names that the natural order holds equal ("t01", "t1") under different providers once made
  // the comparison inconsistent; a sort must survive any such mix.
  std::vector<model::Tag> tags;
  // The cycles of 2, 7 and 3 give 42 different combinations, so 300 tags hold each of them at
  // least seven times. That mixes exact duplicates with tags that are merely equivalent.
  for (int i = 0; i < 300; ++i) {
    tags.push_back(MakeTag(i % 2 ? "t01" : "t1", "s" + std::to_string(i % 7), i % 3 ? "n01" : "n1"));
  }
  Filter filter;
  filter.Sort = "asc";
  sort(tags, filter);
  // "t01" and "t1" are equivalent as providers, so the source is the first field that can decide
  // the order. It is enough that no source is less than the one before it.
  for (std::size_t i = 1; i < tags.size(); ++i) {
    EXPECT_FALSE(compareName(tags[i].SrcName, tags[i - 1].SrcName)) << i;
  }
}

TEST(TagListTest, PagesStayInsideTheListAtEveryEdge) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::size_t total;
    std::int64_t offset, limit;
    std::size_t first, last;
  };
  // The rows sit on the borders: a limit just equal to what is left (offset 1, limit 4 of 5), an
  // offset equal to the total, and values near the 64-bit maximum. With offset kMax - 1 and limit
  // 2, adding the two would overflow, yet the page must come out as the empty range {5, 5}.
  for (const Case& c : std::vector<Case>{
           {5, 0, 0, 0, 5},
           {5, 1, 2, 1, 3},
           {5, 1, 4, 1, 5},
           {5, 1, 5, 1, 5},
           {5, 4, 1, 4, 5},
           {5, 5, 1, 5, 5},
           {5, 1, kMax, 1, 5},
           {5, kMax, kMax, 5, 5},
           {5, kMax, 1, 5, 5},
           {5, kMax - 1, 2, 5, 5},
           {5, 0, kMax, 0, 5},
           {0, 0, kMax, 0, 0},
           {0, 3, 0, 0, 0},
       }) {
    Filter filter;
    filter.Offset = c.offset;
    filter.Limit = c.limit;
    EXPECT_EQ(page(c.total, filter), std::make_pair(c.first, c.last))
        << "total " << c.total << " offset " << c.offset << " limit " << c.limit;
  }
}

// Runs the module behind a real socket, so that routing, status codes and encoded bodies are
// tested along with the logic. Tests change the module's data through providers_, which module_
// shares.
class BasicModuleTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // The client is made before the providers because DevDB is given a bare pointer to it; client_
    // keeps the ownership.
    client_ = std::move(*vartek::NewClientProv("pellix"));
    const auto log = log_.Entry("pellix/providers");
    providers_ = std::make_shared<providers::Providers>(std::make_shared<providers::DevDB>(log, client_.get()),
                                                        std::make_shared<providers::Virtual>(log),
                                                        std::make_shared<providers::FieldbusCtrl>(log, ctx_));
    module_ = std::make_shared<Basic>(providers_);
    socket_ = folder_ + "/pellix.sock";
    host_ = helper::ModuleHost::BuildWithRouter(std::make_shared<web::Router>(), "/api/v1", core_);
    host_->Register("basic", module_);
    ASSERT_TRUE(host_->Start());
    // Serving blocks, so it gets its own thread. The module has to be registered and the host
    // started before this point.
    serving_ = std::thread([this] { (void)host_->GracefullyServe(socket_, true); });
    // The socket appears some time after the thread starts. Without this wait the first request
    // could come before there is anything to connect to.
    ASSERT_TRUE(Eventually([&] { return std::filesystem::is_socket(socket_); }));
  }
  void TearDown() override {
    // The join below waits for the serving thread to return, so the context the host was built on
    // has to be cancelled first.
    core_.Cancel();
    if (serving_.joinable()) serving_.join();
    host_->Stop();
    // Released from the user down to what it uses: host, module, providers, and last the client
    // that DevDB points to.
    host_.reset();
    module_.reset();
    providers_.reset();
    client_.reset();
    HubTest::TearDown();
  }

  // Every call makes a new client, so no connection state carries over from one request to the
  // next.
  web::testing::Reply Call(std::string_view method, std::string_view path, std::string_view body = {}) {
    return web::testing::Client::Unix(socket_).request(method, path, body);
  }
  nlohmann::json Json(std::string_view path) {
    const auto reply = Call("GET", path);
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    // Parsing without exceptions turns a malformed body into a discarded value, so the test goes
    // on to a failed expectation instead of ending in a throw.
    return nlohmann::json::parse(reply.body, nullptr, false);
  }
  // "provider/source/name" of every tag of a list reply.
  static std::vector<std::string> Names(const nlohmann::json& reply) {
    std::vector<std::string> names;
    for (const auto& tag : reply["data"]) {
      names.push_back(tag["prvdName"].get<std::string>() + "/" + tag["srcName"].get<std::string>() + "/" +
                      tag["tagName"].get<std::string>());
    }
    return names;
  }
  // A protocol service serving the provider "dev" with these tags and the direct methods.
  fake::ScriptedService& DeviceProtocol(const std::string& tagsJson) {
    // The reference stays useful after this helper returns: tests script further routes on it and
    // count the requests it has logged.
    auto& service = StartProtocolService("dev");
    service.script("GET", "/tags", fake::Answer::Json(200, R"({"data":)" + tagsJson + "}"));
    // The method values are the paths the service is called at: "tag-list":"tags" leads to the
    // scripted GET /tags, and "direct-read":"read" to PUT /read.
    WriteRegistrationFile(
        "dev.json",
        R"({"protocolName":"dev","domainName":")" + service.address() +
            R"(","providers":["dev"],"methods":{"tag-list":"tags","direct-read":"read","direct-write":"write"}})");
    // The folder is read when the protocol provider is made.
    const auto log = log_.Entry("pellix/providers");
    // The new fieldbus provider is put in by assigning to the object behind providers_, not by
    // replacing the pointer. The module holds the same pointer and so sees the change, and the
    // system and virtual tags are carried over.
    auto fieldbus = std::make_shared<providers::FieldbusCtrl>(log, ctx_);
    *providers_ = providers::Providers(providers_->GetSystemTagsDB(), providers_->GetVirtualTags(), fieldbus);
    return service;
  }

  // Derived from the background context and not from the fixture's ctx_, so a test can end the
  // serving on its own.
  core::Context core_{task::Context::WithCancel(task::Context::Background())};
  // Must outlive providers_, whose DevDB uses it without owning it.
  std::unique_ptr<vartek::Tagf> client_;
  std::shared_ptr<providers::Providers> providers_;
  std::shared_ptr<Basic> module_;
  std::string socket_;
  std::unique_ptr<helper::ModuleHost> host_;
  std::thread serving_;
};

TEST_F(BasicModuleTest, TheTagListFiltersSortsAndPages) {
  // Added out of order, so that a sorted reply cannot come from the order of insertion.
  for (const char* name : {"t3", "t1", "t5", "t2", "t4"})
    ASSERT_TRUE(providers_->AddTag(MakeTag("virtual", "s", name)));

  // Sorted, the list is t1 to t5; offset 1 skips t1 and limit 2 takes t2 and t3. "count" is the
  // size of the page, while "total" is the size of the list before paging.
  auto reply = Json("/api/v1/tags/list?sort=asc&limit=2&offset=1");
  EXPECT_EQ(reply["count"], 2);
  EXPECT_EQ(reply["limit"], 2);
  EXPECT_EQ(reply["offset"], 1);
  EXPECT_EQ(reply["total"], 5);
  EXPECT_EQ(Names(reply), (std::vector<std::string>{"virtual/s/t2", "virtual/s/t3"}));
  // Looks at the raw text because a parsed object would hide the order of the keys: "count" is
  // written before "data".
  EXPECT_EQ(Call("GET", "/api/v1/tags/list?sort=asc&limit=2&offset=1").body.substr(0, 20), R"({"count":2,"data":[{)");

  reply = Json("/api/v1/tags/list?offset=5");
  EXPECT_EQ(reply["count"], 0);
  // An offset equal to the total gives an empty array, not null, so a client can loop over "data"
  // without a special case.
  EXPECT_EQ(reply["data"], nlohmann::json::array());
  EXPECT_EQ(reply["total"], 5);
  EXPECT_EQ(Json("/api/v1/tags/list?limit=0")["count"], 5);
  // A limit at the top of the range pages to the end of the list.
  reply = Json("/api/v1/tags/list?sort=asc&limit=9223372036854775807&offset=1");
  EXPECT_EQ(Names(reply), (std::vector<std::string>{"virtual/s/t2", "virtual/s/t3", "virtual/s/t4", "virtual/s/t5"}));
  EXPECT_EQ(reply["limit"], std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(reply["total"], 5);
  // Offset and limit at the 64-bit maximum must give an empty page and not wrap round to the start
  // of the list.
  EXPECT_EQ(Json("/api/v1/tags/list?limit=9223372036854775807&offset=9223372036854775807")["count"], 0);
  EXPECT_EQ(Names(Json("/api/v1/tags/list?sort=desc&limit=2")),
            (std::vector<std::string>{"virtual/s/t5", "virtual/s/t4"}));

  // One query for each kind of refusal: a value outside a fixed set, a number below the minimum,
  // an empty text and a text that is no number.
  for (const char* query : {"order=foo", "limit=-1", "provider=", "limit=abc"}) {
    const auto refused = Call("GET", std::string("/api/v1/tags/list?") + query);
    EXPECT_EQ(refused.status, 400) << query;
    EXPECT_NE(refused.body.find(R"({"message":")"), std::string::npos) << refused.body;
  }
}

TEST_F(BasicModuleTest, TheTagListComesFromEveryProviderAndSortsNaturally) {
  DeviceProtocol(
      R"([{"prvdName":"dev","srcName":"s","tagName":"t10"},{"prvdName":"dev","srcName":"s","tagName":"t2"}])");
  model::SystemTag load;
  // Assigns just the Tag part of the system tag; the members that SystemTag adds keep their
  // defaults.
  static_cast<model::Tag&>(load) = MakeTag("system", "cpu", "load", "r");
  providers_->GetSystemTagsDB()->AddSystemTags({load}, nullptr);
  ASSERT_TRUE(providers_->AddTag(MakeTag("virtual", "v", "x")));

  // "order" without "sort" does not sort, so the tags stay in the order in which they were
  // gathered and "t10" stays before "t2".
  EXPECT_EQ(Names(Json("/api/v1/tags/list?order=name")),
            (std::vector<std::string>{"system/cpu/load", "dev/s/t10", "dev/s/t2", "virtual/v/x"}));
  // The default order compares numbers, so "t2" comes before "t10". With order=name below, plain
  // text comparison reverses them, because '1' is less than '2'.
  EXPECT_EQ(Names(Json("/api/v1/tags/list?sort=asc&provider=dev")),
            (std::vector<std::string>{"dev/s/t2", "dev/s/t10"}));
  EXPECT_EQ(Names(Json("/api/v1/tags/list?sort=asc&order=name&provider=dev")),
            (std::vector<std::string>{"dev/s/t10", "dev/s/t2"}));
  EXPECT_EQ(Names(Json("/api/v1/tags/list?provider=SYS")), (std::vector<std::string>{"system/cpu/load"}));
  // Items are alternatives, and each may be just a part of the provider's name: "sys" finds
  // "system" and "virt" finds "virtual".
  EXPECT_EQ(Names(Json("/api/v1/tags/list?provider=sys,virt")),
            (std::vector<std::string>{"system/cpu/load", "virtual/v/x"}));
  // Different keys must both match: source "S" finds "s" whatever the case, and of that source's
  // two tags only "t10" contains "1".
  EXPECT_EQ(Names(Json("/api/v1/tags/list?source=S&name=1")), (std::vector<std::string>{"dev/s/t10"}));

  EXPECT_EQ(Json("/api/v1/tags/providers"), nlohmann::json::parse(R"({"count":3,"data":["system","virtual","dev"]})"));
  EXPECT_EQ(Names(Json("/api/v1/_/tags/devdb")), (std::vector<std::string>{"system/cpu/load"}));
  const auto protocol = Json("/api/v1/_/tags/prtcl");
  EXPECT_EQ(protocol["count"], 2);
  EXPECT_EQ(Names(protocol), (std::vector<std::string>{"dev/s/t10", "dev/s/t2"}));
}

TEST_F(BasicModuleTest, RegistrationsAreEchoedOrRefused) {
  std::string body = R"({"protocolName":"opcua","domainName":"opcua","providers":["ua"]})";
  // Trailing spaces bring the body to exactly 100 bytes, which makes the sizes below predictable.
  // They also show that the body is echoed as sent, not encoded anew.
  body.append(100 - body.size(), ' ');
  ASSERT_EQ(body.size(), 100U);
  auto reply = Call("POST", "/api/v1/tags/prtcl/update", body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  const auto echoed = nlohmann::json::parse(reply.body);
  EXPECT_EQ(echoed["count"], 100);
  // 24 base64 characters stand for the first 18 bytes. The whole text has 136 characters, since
  // 100 bytes make 34 groups of up to three bytes, at four characters each.
  EXPECT_EQ(echoed["data"].get<std::string>().substr(0, 24), "eyJwcm90b2NvbE5hbWUiOiJv");
  EXPECT_EQ(echoed["data"].get<std::string>().size(), 136U);

  reply = Call("POST", "/api/v1/tags/prtcl/update", R"({"protocolName":"x","domainName":"a?b","providers":["p"]})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("excludesall"), std::string::npos) << reply.body;

  // The key has to be "protocolName"; a body without it is refused before any protocol is looked
  // up.
  reply = Call("DELETE", "/api/v1/tags/prtcl/update", R"({"name":"opcua"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"message":"delete message content error"})");
  reply = Call("DELETE", "/api/v1/tags/prtcl/update", R"({"protocolName":"opcua"})");
  EXPECT_EQ(reply.status, 200);
  // The count is the length of the request body: {"protocolName":"opcua"} has 24 bytes.
  EXPECT_EQ(reply.body, R"({"count":24,"data":"eyJwcm90b2NvbE5hbWUiOiJvcGN1YSJ9"})");
  // The same request a second time shows that the first one really removed the registration.
  EXPECT_EQ(Call("DELETE", "/api/v1/tags/prtcl/update", R"({"protocolName":"opcua"})").body,
            R"({"message":"protocol not found"})");
  // A name that is no text is a fault of the request: logged, and no reply of the module's own.
  reply = Call("DELETE", "/api/v1/tags/prtcl/update", R"({"protocolName":1})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
}

TEST_F(BasicModuleTest, DirectReadsKeepTheServicesNumbers) {
  auto& service = DeviceProtocol(R"([{"prvdName":"dev","srcName":"s","tagName":"t","access":"rw"},)"
                                 R"({"prvdName":"dev","srcName":"s","tagName":"wo","access":"w"},)"
                                 R"({"prvdName":"dev","srcName":"s","tagName":"arr","access":"r"}])");
  // One route answers for both readable tags, so the tag's name in the request body picks the
  // answer: an array for "arr", otherwise an object followed by text that is not JSON.
  service.routes().respond("PUT", "/read", [](const fake::LoggedRequest& request) {
    if (request.body.find(R"("tagName":"arr")") != std::string::npos) return fake::Answer::Json(200, "[1,2]");
    return fake::Answer::Json(200, R"({"v": 1.50, "big": 123456789012345678901} trailing)");
  });

  auto reply = Call("GET", "/api/v1/tags/access/dev/s/t");
  EXPECT_EQ(reply.status, 200);
  // The numbers keep their text: 1.50 keeps its zero and the 21-digit integer is not rounded. The
  // keys come back sorted, and what follows the first JSON value is ignored.
  EXPECT_EQ(reply.body, R"({"big":123456789012345678901,"v":1.50})");
  reply = Call("GET", "/api/v1/tags/access/dev/s/arr");
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("cannot unmarshal array"), std::string::npos) << reply.body;
  reply = Call("GET", "/api/v1/tags/access/dev/s/none");
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"message":"tag not exist"})");
  // Counted before and after, to show that a write-only tag is refused without the service being
  // asked.
  const auto before = service.routes().requests("PUT", "/read").size();
  reply = Call("GET", "/api/v1/tags/access/dev/s/wo");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"x({"message":"invalid input, err: wrong access type (w), shoubld be readable (r, rw)"})x");
  EXPECT_EQ(service.routes().requests("PUT", "/read").size(), before);
  reply = Call("GET", "/api/v1/tags/access/system/cpu/load");
  EXPECT_EQ(reply.body, R"x({"message":"invalid input, err: invalid provider (system)"})x");

  // Calls the handler directly, so that an empty source reaches its own check whatever the router
  // makes of an empty path segment.
  helper::RequestData missing;
  missing.Param = {{"provider", "dev"}, {"source", ""}, {"tag", "t"}};
  const auto refused = module_->ReadTag(missing);
  EXPECT_EQ(refused.Status, 400);
  EXPECT_EQ(*helper::Encode(refused.Answer),
            R"({"message":"invalid input, err: provider, source or tag name is empty"})");
}

TEST_F(BasicModuleTest, WritesTakeTheNamesFromThePathAndKeepEveryDigit) {
  auto& service = DeviceProtocol(R"([{"prvdName":"dev","srcName":"s","tagName":"t","access":"w"}])");
  service.script("PUT", "/write", fake::Answer::Json(200, R"({"ignored":true})"));

  // What the service must receive, byte for byte: the names come from the path although the body
  // below says other, x and y. The value has three digits more than the largest unsigned 64-bit
  // number, so it survives only as text.
  const std::string sent =
      R"({"prvdName":"dev","srcName":"s","tagName":"t","ts":7,"dataType":"uint64","dataValue":18446744073709551615123})";
  auto reply = Call(
      "PUT", "/api/v1/tags/access/dev/s/t",
      R"({"prvdName":"other","srcName":"x","tagName":"y","ts":7,"dataType":"uint64","dataValue":18446744073709551615123})");
  EXPECT_EQ(reply.status, 200);
  // The reply shows the tag that was written, with its keys sorted, and not the service's own
  // answer.
  EXPECT_EQ(
      reply.body,
      R"({"dataType":"uint64","dataValue":18446744073709551615123,"prvdName":"dev","srcName":"s","tagName":"t","ts":7})");
  const auto writes = service.routes().requests("PUT", "/write");
  ASSERT_EQ(writes.size(), 1U);
  EXPECT_EQ(writes[0].body, sent);

  reply = Call("PUT", "/api/v1/tags/access/dev/s/t", R"({"ts":"soon"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find(R"({"message":"invalid input, err: json: cannot unmarshal)"), std::string::npos)
      << reply.body;
  // An empty body is reported as the end of input, apart from the type errors above.
  reply = Call("PUT", "/api/v1/tags/access/dev/s/t", "");
  EXPECT_EQ(reply.body, R"({"message":"invalid input, err: EOF"})");
}

TEST_F(BasicModuleTest, UpdateEventsRunTheProtocolsMethods) {
  // The service lists no tags, so these events show that a method runs without the tag being in
  // the list.
  auto& service = DeviceProtocol("[]");
  service.script("PUT", "/read", fake::Answer::Json(200, R"({"dataValue": 2.50})"));
  service.script("PUT", "/write", fake::Answer::Json(200, R"({"ignored":true})"));

  auto reply = Call("PUT", "/api/v1/tags/prtcl/update",
                    R"({"Method":"direct-read","Data":{"prvdName":"dev","srcName":"s","tagName":"t"}})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"dataValue":2.50})");
  // The text "True" is converted to the boolean true for a boolean tag, and a missing "ts" is
  // returned as 0.
  reply = Call(
      "PUT", "/api/v1/tags/prtcl/update",
      R"({"Method":"direct-write","Data":{"prvdName":"dev","srcName":"s","tagName":"t","dataType":"boolean","dataValue":"True"}})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            R"({"dataType":"boolean","dataValue":true,"prvdName":"dev","srcName":"s","tagName":"t","ts":0})");
  reply = Call(
      "PUT", "/api/v1/tags/prtcl/update",
      R"({"Method":"direct-write","Data":{"prvdName":"dev","srcName":"s","tagName":"t","dataType":"boolean","dataValue":"yes"}})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"message":"strconv.ParseBool: parsing \"yes\": invalid syntax"})");
  // Still the one write from before: "yes" fails to convert before the service is called.
  EXPECT_EQ(service.routes().requests("PUT", "/write").size(), 1U);
  EXPECT_EQ(Call("PUT", "/api/v1/tags/prtcl/update", R"({"Method":"list"})").body,
            R"({"message":"invalid method for protocol"})");
}

}  // namespace
}  // namespace voq::corvane::pellix::api::basic
