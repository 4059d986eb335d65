/*
 * Runs the whole monitor module against the fixture's bus, databases and platform, mostly by
 * calling its HTTP routes. After a request the tests compare the reply with the effects behind it:
 * the watch list in memory, the files on disk, the number of running publishers, the types
 * declared on the bus and the audit entries. Providers and stored tags are set up before Serve,
 * because the module takes them up when it starts. Effects that may come later than the reply are
 * polled with Eventually. The last test leaves the module aside and drives a manager directly
 * through a failed restart.
 */
#include "corvane/pellix/api/monitor/monitor.h"

#include <gtest/gtest.h>

#include "corvane/pellix/api/monitor/monitor_test_fixture.h"

namespace voq::corvane::pellix::api::monitor {
namespace {

using testing::Eventually;
using testing::MonitorTest;
namespace task = voq::internal::task;

using testing::Count;

TEST_F(MonitorTest, NewGivesUpAfterThirteenAttempts) {
  WriteConfiguration(R"({"mode":"persistence","timeToLive":60,"watchList":{}})");
  MonitorOptions options = Options();
  // The hub's process context has ended: a persistence hub can never be made.
  core_.Cancel();
  int pauses = 0;
  // Counting in place of sleeping keeps the 12 pauses from taking 12 seconds.
  options.mgr.pause = [&] { ++pauses; };
  // Making the module reports failure as a null pointer; the reason is found in the log, where the
  // thirteenth error appears under another text than the 12 warnings before it.
  EXPECT_EQ(Monitor::New(devdb_, virtual_, fieldbus_, tagf_.get(), subscriber_.get(), std::move(options)), nullptr);
  EXPECT_EQ(pauses, 12);
  const std::string log = log_.All();
  EXPECT_EQ(Count(log, "failed to create hubd, retry after 1 second, err:pellixd create redis client failed"), 12u)
      << log;
  EXPECT_EQ(Count(log, "create monitor manager failed: pellixd create redis client failed"), 1u) << log;
}

// The file text is compared with three results: the hub's mode, the module's table and the file as
// rewritten at start. Text that does not decode gives mode "dx", lifetime 60 and no topics. The
// lifetimes 10 and 0 both become 60, also on disk, and the time "x" passes through unchanged, so
// it is not parsed as a time.
TEST_F(MonitorTest, TheConfigurationAtStart) {
  const struct {
    std::string file;
    std::string mode;
    std::int64_t ttl;
    NodeMap nodes;
  } cases[] = {
      {"not json at all", "dx", 60, {}},
      {R"({"mode":"cache","timeToLive":10,"watchList":{"system/cpu/load":{"watcher":{"$tagstream-1":0}}}})",
       "cache",
       60,
       {}},
      {R"({"mode":"persistence","timeToLive":0,"watchList":{"system/cpu/load":{"intervalMs":10000,)"
       R"("lastUpdateTs":"x","watcher":{"$tagstream-1":0,"client":0}}}})",
       "persistence",
       60,
       {{"system/cpu/load", Node{"x", 10000, {{"client", 0}}}}}},
  };
  for (const auto& c : cases) {
    WriteConfiguration(c.file);
    // Removes a copy left by the round before, so that each case depends on its own file alone.
    std::filesystem::remove(helper::CurrentHubDefaults()->monitor_config_file + ".backup");
    MonitorOptions options = Options();
    // No server is started at this socket path, so the persistence case also shows that the module
    // can be made and initialised while redis cannot be reached.
    options.mgr.hub.redis.address = folder_ + "/no-redis.sock";
    auto module = Monitor::New(devdb_, virtual_, fieldbus_, tagf_.get(), subscriber_.get(), std::move(options));
    ASSERT_TRUE(module) << c.file;
    module->Init(core_);
    EXPECT_EQ(module->mgr()->Mode(), c.mode) << c.file;
    EXPECT_EQ(*module->table(), (MonitorTable{c.mode, c.ttl, c.nodes})) << c.file;
    EXPECT_EQ(DecodeMonitorTable(Configuration()).value(), (MonitorTable{c.mode, c.ttl, c.nodes})) << c.file;
  }
}

TEST_F(MonitorTest, TagControlStopsAtARefusedAddWithoutSaving) {
  Serve();
  // Read after Serve, since the start itself rewrites the file.
  const std::string saved = Configuration();
  // Topics are handled in order: the first is added, the empty one is refused and the third is not
  // reached. The first stays in the store, so after such an error memory holds a watcher that the
  // file does not.
  const auto controlled = module_->tagControl(true, "client", {"system/cpu/a", "", "system/cpu/c"});
  ASSERT_FALSE(controlled);
  EXPECT_EQ(controlled.error().message(), "key or id not allowed empty");
  EXPECT_EQ(Watchers("system/cpu/a"), (std::map<std::string, std::int64_t>{{"client", 0}}));
  EXPECT_TRUE(Watchers("system/cpu/c").empty());
  EXPECT_EQ(Configuration(), saved);
}

TEST_F(MonitorTest, EnableAndDisableWatchAndSample) {
  RegisterSystemLoad();
  Serve();
  // The same body serves for enable here and for disable further down, so the second call undoes
  // exactly what the first one did.
  const std::string body = R"({"id":"client","list":{"system":{"cpu":["load"]}}})";
  auto reply = Call("POST", "/api/v1/tags/monitor/enable", body);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"data":{"system":{"cpu":["load"]}}})");
  EXPECT_EQ(Watchers("system/cpu/load"), (std::map<std::string, std::int64_t>{{"client", 0}}));
  EXPECT_EQ(std::get<2>(GetMonitorDB().Get()).at("system/cpu/load").Interval, kEnableInterval);
  // The blank after the colon shows that the file is written in a spaced layout, unlike the
  // compact text of the replies. A search for the compact form would find nothing.
  EXPECT_NE(Configuration().find(R"("client": 0)"), std::string::npos) << Configuration();
  EXPECT_TRUE(Eventually([&] { return publishersRunning_ == 1; }));

  // In the first case the list is present but empty and the message names the id alone: "required"
  // refuses a missing list, not an empty one. In the third, the escape decodes to a letter outside
  // ASCII, which "printascii" refuses. Clients see these texts, so the full wording is compared.
  const struct {
    std::string body;
    std::string message;
  } refused[] = {
      {R"({"id":"","list":{}})",
       "invalid input, err: Key: 'MonitorRequest.ID' Error:Field validation for 'ID' failed on the 'required' tag"},
      {R"({"id":"client"})",
       "invalid input, err: Key: 'MonitorRequest.List' Error:Field validation for 'List' failed on the 'required' tag"},
      {R"({"id":"caf\u00e9","list":{}})",
       "invalid input, err: Key: 'MonitorRequest.ID' Error:Field validation for 'ID' failed on the 'printascii' tag"},
  };
  for (const auto& c : refused) {
    reply = Call("POST", "/api/v1/tags/monitor/enable", c.body);
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(Json(reply)["message"], c.message) << c.body;
  }

  // A topic watched only by a stream is not listed; once a client watches it too, it is.
  ASSERT_TRUE(module_->tagControl(true, "$tagstream-7", {"system/cpu/temp"}));
  EXPECT_EQ(Call("GET", "/api/v1/tags/monitor/enable").body, R"({"data":{"system":{"cpu":["load"]}}})");
  ASSERT_TRUE(module_->tagControl(true, "other", {"system/cpu/temp"}));
  EXPECT_EQ(Call("GET", "/api/v1/tags/monitor/enable").body, R"({"data":{"system":{"cpu":["load","temp"]}}})");

  // Removing a watcher that does not watch the topic leaves its sampling alone.
  reply = Call("POST", "/api/v1/tags/monitor/disable", R"({"id":"nobody","list":{"system":{"cpu":["load"]}}})");
  // A removal that finds no such watcher is still answered with 200; the log is the place where
  // the refusal shows.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(publishersRunning_, 1);
  EXPECT_TRUE(
      log_.Contains("cannot delete tags from monitor db: Cannot remove monitor because UserId(nobody) not exists"));

  reply = Call("POST", "/api/v1/tags/monitor/disable", body);
  EXPECT_EQ(reply.status, 200);
  // The reply lists what is still enabled, not what was removed. "load" has lost its last watcher
  // and its publisher stops, while "temp" stays because "other" watches it.
  EXPECT_EQ(reply.body, R"({"data":{"system":{"cpu":["temp"]}}})");
  EXPECT_TRUE(Watchers("system/cpu/load").empty());
  EXPECT_TRUE(Eventually([&] { return publishersRunning_ == 0; }));

  // "__super__" removes a topic whoever watches it.
  reply = Call("POST", "/api/v1/tags/monitor/disable", R"({"id":"__super__","list":{"system":{"cpu":["temp"]}}})");
  // "temp" had two watchers at this point, "$tagstream-7" and "other", and the one call removes
  // both.
  EXPECT_EQ(reply.body, R"({"data":{}})");
  EXPECT_TRUE(Watchers("system/cpu/temp").empty());
}

TEST_F(MonitorTest, TheWebMonitorListWatchesItsNewSystemTags) {
  RegisterSystemLoad();
  Serve();
  const std::string file = helper::CurrentHubDefaults()->web_monitor_file;
  // The start creates the list file with an empty object when there is no list yet.
  EXPECT_EQ(providers::testing::ReadText(file), "{}");

  // Tags under "system" get the module's own watcher and are sampled; those under "dev" are stored
  // in the list but not watched. The reply comes from sorted maps, so "dev" stands before "system"
  // although the body has them the other way round.
  auto reply = Call("PUT", "/api/v1/tags/_/monitored", R"({"system":{"cpu":["load"]},"dev":{"s":["a","b"]}})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"data":{"dev":{"s":["a","b"]},"system":{"cpu":["load"]}}})");
  EXPECT_EQ(Watchers("system/cpu/load"), (std::map<std::string, std::int64_t>{{"__Monitord", 0}}));
  EXPECT_TRUE(Watchers("dev/s/a").empty());
  EXPECT_TRUE(Eventually([&] { return publishersRunning_ == 1; }));
  EXPECT_EQ(DecodeWebMonitorList(providers::testing::ReadText(file).value_or("")).value(),
            (WebMonitorList{{"dev", {{"s", {"a", "b"}}}}, {"system", {{"cpu", {"load"}}}}}));
  EXPECT_EQ(Call("GET", "/api/v1/tags/_/monitored").body, reply.body);

  reply = Call("DELETE", "/api/v1/tags/_/monitored", R"({"system":{"cpu":["load"]},"dev":{"s":["a"]}})");
  EXPECT_EQ(reply.status, 200);
  // A source that loses its last tag disappears, and so does a provider left without sources:
  // "system" is gone entirely, while "dev" keeps "b".
  EXPECT_EQ(reply.body, R"({"data":{"dev":{"s":["b"]}}})");
  EXPECT_TRUE(Watchers("system/cpu/load").empty());
  EXPECT_TRUE(Eventually([&] { return publishersRunning_ == 0; }));

  // A list put without a tag leaves it watched; a later delete naming it changes nothing.
  ASSERT_EQ(Call("PUT", "/api/v1/tags/_/monitored", R"({"system":{"cpu":["load"]}})").status, 200);
  ASSERT_EQ(Call("PUT", "/api/v1/tags/_/monitored", R"({"system":{"cpu":[]}})").status, 200);
  EXPECT_EQ(Call("DELETE", "/api/v1/tags/_/monitored", R"({"system":{"cpu":["load"]}})").status, 200);
  EXPECT_EQ(Watchers("system/cpu/load"), (std::map<std::string, std::int64_t>{{"__Monitord", 0}}));

  reply = Call("PUT", "/api/v1/tags/_/monitored", R"({"system":["load"]})");
  EXPECT_EQ(reply.status, 400);
  // Searching backwards from position 0 can match at the start only, so this is a prefix test. The
  // rest of the message, which depends on the decoder, is left open.
  EXPECT_EQ(Json(reply)["message"].get<std::string>().rfind("invalid input, err: ", 0), 0u) << reply.body;
}

TEST_F(MonitorTest, PublishingAndThePersistenceBody) {
  Serve();
  // In mode dx a tag that the bus does not know has no type to publish with.
  auto reply =
      Call("POST", "/api/v1/tags/publish", R"({"prvdName":"dev","srcName":"s","tagName":"none","dataValue":1})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_FALSE(Json(reply)["message"].get<std::string>().empty()) << reply.body;

  // Numbers keep their digits up to the tag's type.
  reply = Call("POST", "/api/v1/tags/publish",
               R"({"prvdName":"dev","srcName":"s","tagName":"big","dataType":"int64","dataValue":9007199254740993})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  const auto read = device_->ReadTag("dev/s/big");
  ASSERT_TRUE(read);
  // This number is 2^53 + 1, the first whole number that a double cannot hold. Had the value
  // passed through a double on its way, 9007199254740992 would be read here.
  EXPECT_EQ(read->val.i, 9007199254740993);

  // A value the tag's type cannot hold is refused, not stored empty; the stored value stays.
  for (const char* body :
       {R"({"prvdName":"dev","srcName":"s","tagName":"big","dataType":"int64","dataValue":[1,2,3]})",
        R"({"prvdName":"dev","srcName":"s","tagName":"big","dataType":"int64","dataValue":{"a":1}})",
        R"({"prvdName":"dev","srcName":"s","tagName":"big","dataType":"int64","dataValue":"12"})",
        R"({"prvdName":"dev","srcName":"s","tagName":"big","dataType":"string","dataValue":true})",
        R"({"prvdName":"dev","srcName":"s","tagName":"big","dataType":"raw","dataValue":12})",
        R"({"prvdName":"dev","srcName":"s","tagName":"big","dataType":"boolean","dataValue":"yes"})"}) {
    // The kind of the JSON value must fit the "dataType" of the body: an array, an object or a
    // quoted "12" is no int64, true is no string, 12 is no raw value and "yes" is no boolean.
    reply = Call("POST", "/api/v1/tags/publish", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(Json(reply)["message"].get<std::string>().rfind("invalid input, err: dataValue of kind ", 0), 0u)
        << reply.body;
  }
  EXPECT_EQ(device_->ReadTag("dev/s/big")->val.i, 9007199254740993);
  // A body past what a value can take is refused before it is read.
  std::string huge = R"({"prvdName":"dev","srcName":"s","tagName":"big","dataType":"int64","dataValue":[1)";
  while (huge.size() < (std::size_t{1} << 20)) huge += ",1";
  // The loop stops once the text has reached 1048576 bytes, and the closing characters make it
  // well-formed JSON. The 413 therefore comes from the size; a complaint about the value itself
  // would be a 400, as in the cases above.
  reply = Call("POST", "/api/v1/tags/publish", huge + "]}");
  EXPECT_EQ(reply.status, 413);

  EXPECT_EQ(Call("POST", "/api/v1/tags/publish", "{").status, 400);
  reply = Call("POST", "/api/v1/tags/virtual/publish", R"({"srcName":"v","tagName":"none","dataValue":1})");
  // An unknown tag gives 404 on the virtual route, where the general publish route answered 500
  // above.
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"message":"tag not exist"})");

  // The lifetimes 59 and 86401 lie outside what the route accepts, a missing lifetime is refused
  // as well, and "dx" cannot be chosen here even with a lifetime of 60.
  for (const char* body : {R"({"mode":"dx","expirationTime":60})", R"({"mode":"cache","expirationTime":59})",
                           R"({"mode":"cache","expirationTime":86401})", R"({"mode":"cache"})", "[]"}) {
    reply = Call("PUT", "/api/v1/tags/persistence", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(Json(reply)["message"].get<std::string>().rfind("invalid input, err: ", 0), 0u) << reply.body;
  }
  // None of the refused bodies may have reached the restart of the hub, so the mode is still the
  // one from the start.
  EXPECT_EQ(module_->mgr()->Mode(), "dx");
}

TEST_F(MonitorTest, VirtualTagsAreDeclaredOnTheBusAndAudited) {
  model::Tag stored = providers::testing::MakeTag("virtual", "v", "old");
  stored.DataType = "int";
  // Added straight to the database before Serve, so its declaration on the bus can come from the
  // start alone and not from a route.
  ASSERT_TRUE(virtual_->Add(stored));
  Serve();
  // Start declares the stored tags.
  EXPECT_EQ(tagf_->GetTagType("virtual/v/old"), vartek::kInt64);

  // The audit entry takes its source and address from these two headers.
  const std::vector<std::string> alice = {"X-Auth-Username: alice", "X-Real-IP: 10.0.0.7"};
  auto reply = Call("POST", "/api/v1/tags/virtual",
                    R"({"prvdName":"other","srcName":"v","tagName":"x","dataType":"uint16","access":"rw"})", alice);
  EXPECT_EQ(reply.status, 200) << reply.body;
  // The body asked for provider "other"; the route puts "virtual" in its place, and the tag is
  // declared under that name.
  EXPECT_EQ(Json(reply)["data"]["prvdName"], "virtual");
  EXPECT_EQ(tagf_->GetTagType("virtual/v/x"), vartek::kUint16);
  // Exactly one entry also shows that the tag stored directly in the database was not audited. The
  // count is polled because the entry may arrive after the reply.
  ASSERT_TRUE(Eventually([&] { return platform_->audit().entries().size() == 1; }));
  EXPECT_EQ(platform_->audit().entries()[0],
            R"({"auditId":"CU01","source":"alice","sourceIp":"10.0.0.7","message":"Pellix configuration changed.",)"
            R"("detail":""})");

  reply = Call("POST", "/api/v1/tags/virtual", R"({"srcName":"v","tagName":"x","dataType":"uint16","access":"rw"})");
  EXPECT_EQ(reply.body, R"({"message":"tag already exists"})");
  reply = Call("PUT", "/api/v1/tags/virtual", R"({"srcName":"v","tagName":"y","dataType":"uint16","access":"rw"})");
  EXPECT_EQ(reply.body, R"({"message":"tag not exists"})");
  // The type name "bool" is not among the accepted ones, so validation refuses the body before a
  // tag is made.
  reply = Call("POST", "/api/v1/tags/virtual", R"({"srcName":"v","tagName":"z","dataType":"bool","access":"rw"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("'DataType' failed on the 'oneof' tag"), std::string::npos) << reply.body;

  reply = Call("POST", "/api/v1/tags/virtual/publish", R"({"srcName":"v","tagName":"x","dataValue":65535})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  // The largest uint16 must come back whole, and it is read from the unsigned member of the value.
  EXPECT_EQ(device_->ReadTag("virtual/v/x")->val.u, 65535u);

  reply = Call("DELETE", "/api/v1/tags/virtual", R"({"srcName":"v","tagName":"x"})");
  EXPECT_EQ(reply.status, 204);
  // The type -1 means that the bus no longer knows the tag, so deleting it also withdrew its
  // declaration.
  EXPECT_EQ(tagf_->GetTagType("virtual/v/x"), -1);

  // Creates "a" and "c" but not "b", so that the list deleted below fails in the middle.
  for (const char* name : {"a", "c"}) {
    ASSERT_EQ(Call("POST", "/api/v1/tags/virtual",
                   std::string(R"({"srcName":"s","dataType":"int8","access":"r","tagName":")") + name + "\"}")
                  .status,
              200);
  }
  const std::size_t before = platform_->audit().entries().size();
  // The names are deleted in order: "a" goes, "b" is missing and ends the request, "c" is not
  // reached. The deletion of "a" is not taken back, and although the reply is 400 one audit entry
  // is written for the change that did happen.
  reply = Call("DELETE", "/api/v1/tags/virtual/s?tags=a,b,c");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"message":"tag not exist"})");
  EXPECT_FALSE(VirtualExists("s", "a"));
  EXPECT_TRUE(VirtualExists("s", "c"));
  EXPECT_TRUE(Eventually([&] { return platform_->audit().entries().size() == before + 1; }));
  EXPECT_EQ(Call("DELETE", "/api/v1/tags/virtual/s/c").status, 204);
  EXPECT_FALSE(VirtualExists("s", "c"));
}

}  // namespace
}  // namespace voq::corvane::pellix::api::monitor

namespace voq::corvane::pellix::api::monitor {
namespace {

TEST_F(MonitorTest, AManagerWithoutAHubAnswersAsAStoppedOne) {
  const auto parent = task::Context::WithCancel(task::Context::Background());
  MonitorMgrOptions options;
  // A context of the test's own can be cancelled without ending the fixture's.
  options.hub.parent = parent;
  // With no waiting time for redis, the failing restart below returns without delay.
  options.hub.redis.wait = std::chrono::milliseconds(0);
  auto mgr = NewMonitorMgr("dx", 60, tagf_.get(), subscriber_.get(), options);
  ASSERT_TRUE(mgr);
  PublishFromDevice("a", 3);
  EXPECT_EQ((*mgr)->Read("dev/s/a").Value, model::JsonValue(model::JsonValue::Number{"3"}));

  // With its context ended no persistence hub can be made: the restart fails and leaves none.
  parent->cancel();
  const auto restarted = (*mgr)->RestartHub("persistence", 60);
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().message(), "pellixd create redis client failed");
  // The failed restart has already stopped the old hub, yet the mode still names it. Mode alone
  // therefore does not tell whether a hub runs.
  EXPECT_EQ((*mgr)->Mode(), "dx");
  EXPECT_EQ((*mgr)->Read("dev/s/a"), dx::HubData{});
  EXPECT_TRUE((*mgr)->ReadBulk({"dev/s/a"}).empty());
  EXPECT_TRUE((*mgr)->Keys("dev", "s").empty());
  EXPECT_EQ((*mgr)->ReadType("dev/s/a"), -1);
  dx::HubData value;
  value.Module = "dev";
  value.Source = "s";
  value.Name = "a";
  value.Value = model::JsonValue::Int(1);
  EXPECT_EQ((*mgr)->Publish(value).error().message(), "publish is not ready");
  // Without a hub, declaring and removing a key succeed and do nothing, while a publish reports an
  // error, because its value would be lost.
  EXPECT_TRUE((*mgr)->SetKey("dev/s/b", vartek::kInt64));
  EXPECT_TRUE((*mgr)->DelKey("dev/s/b"));
  // The context given to Pop never ends, so Pop can return empty here only because the channel is
  // closed already; an open one would hang the test.
  EXPECT_FALSE(
      (*mgr)->TagOnChangedListener(task::Context::Background(), {"dev/s/a"})->Pop(task::Context::Background()));

  // The parent context is still cancelled, and a cache hub can be made all the same. A later
  // restart thus brings the manager back after a failed one.
  ASSERT_TRUE((*mgr)->RestartHub("cache", 60));
  EXPECT_EQ((*mgr)->Mode(), "cache");
  (*mgr)->Close();
  EXPECT_EQ((*mgr)->Publish(value).error().message(), "publish is not ready");
}

}  // namespace
}  // namespace voq::corvane::pellix::api::monitor
