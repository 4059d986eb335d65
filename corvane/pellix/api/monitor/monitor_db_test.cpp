/*
 * Checks the watch-list store and the parsing of stream requests without a running hub or server.
 * Configuration texts are decoded, handed to the store and compared with what it gives back; adds,
 * removals and mode changes are then made on it directly. The store tests share the single store
 * of the process, so those that need a known state call Init first, and what one leaves behind is
 * still there for the next. The request tests build a record by hand and touch no shared state.
 */
#include "corvane/pellix/api/monitor/monitor_db.h"

#include <gtest/gtest.h>

#include <thread>

#include "corvane/pellix/helper/json.h"

namespace voq::corvane::pellix::api::monitor {
namespace {

Node Watched(std::map<std::string, std::int64_t> watchers, std::int64_t interval = 10000) {
  return Node{.LastUpdate = "2024-01-02T03:04:05Z", .Interval = interval, .Watcher = std::move(watchers)};
}

// The first case shows both rules at once: the lifetime 10 becomes 60, and the topic goes because
// its one watcher carries the stream mark. In the second, "client" keeps the topic alive after
// "$tagstream-1" is taken out.
TEST(MonitorTableTest, InitDropsStreamWatchersAndRaisesTheLifetime) {
  const struct {
    std::string file;
    MonitorTable expected;
  } cases[] = {
      {R"({"mode":"cache","timeToLive":10,"watchList":{"system/cpu/load":{"watcher":{"$tagstream-17":0}}}})",
       {"cache", 60, {}}},
      {R"({"mode":"persistence","timeToLive":600,"watchList":{"system/cpu/load":{"intervalMs":10000,)"
       R"("lastUpdateTs":"2024-01-02T03:04:05Z","watcher":{"$tagstream-1":0,"client":0}}}})",
       {"persistence", 600, {{"system/cpu/load", Watched({{"client", 0}})}}}},
      {R"({"mode":"dx"})", {"dx", 60, {}}},
      // The earlier form decodes as an empty table: its topics are unknown keys.
      {R"({"system/cpu/load":{"watcher":{"client":0}}})", {"", 60, {}}},
  };
  for (const auto& c : cases) {
    auto table = DecodeMonitorTable(c.file);
    ASSERT_TRUE(table) << c.file;
    GetMonitorDB().Init(*table, {std::string(kStreamWatcherMark)});
    // Init works in place, so the caller's table and the store's own copy must both show the
    // cleaned result.
    EXPECT_EQ(*table, c.expected) << c.file;
    auto [mode, ttl, nodes] = GetMonitorDB().Get();
    EXPECT_EQ((MonitorTable{mode, ttl, nodes}), c.expected) << c.file;
  }
}

TEST(MonitorTableTest, DecodingAndMigration) {
  // The broken texts cover an empty file, text that is no JSON, a quoted number, an array in place
  // of an object, and an array at the top level.
  for (const char* broken : {"", "not json", R"({"timeToLive":"60"})", R"({"watchList":[]})", "[1]"}) {
    EXPECT_FALSE(DecodeMonitorTable(broken)) << broken;
  }
  // The topic has no "lastUpdateTs", so its time stays empty; mode and lifetime do not come from
  // the text at all.
  auto [mode, ttl, nodes] = GetMonitorDB().Migrate(R"({"system/cpu/load":{"intervalMs":5,"watcher":{"a":0}}})");
  EXPECT_EQ(mode, "dx");
  EXPECT_EQ(ttl, 60);
  EXPECT_EQ(nodes, (NodeMap{{"system/cpu/load", Node{.LastUpdate = "", .Interval = 5, .Watcher = {{"a", 0}}}}}));
  EXPECT_TRUE(std::get<2>(GetMonitorDB().Migrate("not json")).empty());

  const MonitorTable table{"cache", 120, {{"p/s/t", Watched({{"a", 1}})}}};
  const auto text = helper::Encode(table);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"mode":"cache","timeToLive":120,"watchList":{"p/s/t":{"lastUpdateTs":"2024-01-02T03:04:05Z",)"
                   R"("intervalMs":10000,"watcher":{"a":1}}}})");
  EXPECT_EQ(DecodeMonitorTable(*text).value(), table);

  EXPECT_EQ(DecodeWebMonitorList(R"({"system":{"cpu":["a","b"]}})").value(),
            (WebMonitorList{{"system", {{"cpu", {"a", "b"}}}}}));
  EXPECT_FALSE(DecodeWebMonitorList(R"({"system":{"cpu":[1]}})"));
}

TEST(MonitorDBTest, AddAndDelKeepOneEntryPerWatcher) {
  MonitorTable empty{"dx", 60, {}};
  MonitorDB& db = GetMonitorDB();
  // An empty list of marks drops nobody; the call is there to replace whatever earlier tests left
  // in the store.
  db.Init(empty, {});

  EXPECT_EQ(db.Add("a", "p/s/t", 10000, 0).value(), 1);
  // The same watcher on the same topic is updated, not counted twice, so the result stays 1.
  EXPECT_EQ(db.Add("a", "p/s/t", 500, 0).value(), 1);
  EXPECT_EQ(db.Add("b", "p/s/t", 10000, 3).value(), 2);
  // A watcher that comes again takes the largest number on the topic.
  EXPECT_EQ(db.Add("a", "p/s/t", 10000, 0).value(), 2);
  {
    const auto nodes = std::get<2>(db.Get());
    EXPECT_EQ(nodes.at("p/s/t").Watcher, (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 3}}));
    // The interval 500 was given in between and is not kept, so the store does not settle on the
    // smallest interval asked for.
    EXPECT_EQ(nodes.at("p/s/t").Interval, 10000);
    EXPECT_FALSE(nodes.at("p/s/t").LastUpdate.empty());
  }
  for (const auto& [id, topic] : {std::pair{"", "p/s/t"}, std::pair{"a", ""}}) {
    const auto added = db.Add(id, topic, 1, 0);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(), "key or id not allowed empty");
    EXPECT_EQ(db.Del(id, topic).second->message(), "key or id not allowed empty");
  }

  // The 0 here comes with an error while two watchers are still present. A caller must look at the
  // error before it takes 0 to mean that nobody watches the topic.
  auto [left, error] = db.Del("nobody", "p/s/t");
  EXPECT_EQ(left, 0);
  EXPECT_EQ(error->message(), "Cannot remove monitor because UserId(nobody) not exists");
  EXPECT_EQ(std::get<2>(db.Get()).at("p/s/t").Watcher.size(), 2u);
  std::tie(left, error) = db.Del("a", "p/s/x");
  EXPECT_EQ(error->message(), "Cannot remove monitor because Key(p/s/x) not exists");

  std::tie(left, error) = db.Del("a", "p/s/t");
  EXPECT_EQ(left, 1);
  EXPECT_FALSE(error);
  ASSERT_TRUE(db.Add("c", "p/s/u", 1, 0));
  std::tie(left, error) = db.Del(std::string(kSuperWatcher), "p/s/u");
  EXPECT_EQ(left, 0);
  EXPECT_FALSE(error);
  // "b" was the last watcher, so the topic itself is erased; "p/s/u" went before it, which leaves
  // the whole list empty.
  std::tie(left, error) = db.Del("b", "p/s/t");
  EXPECT_EQ(left, 0);
  EXPECT_TRUE(std::get<2>(db.Get()).empty());

  auto [mode, ttl, nodes] = db.ChangeMode("cache", 120);
  EXPECT_EQ(mode, "cache");
  EXPECT_EQ(ttl, 120);
}

// A writer keeps adding and removing over 7 watcher names and 5 topics while this thread walks its
// snapshots without a lock. That works because Get hands out a copy; references into the store
// would be read while the writer changes them.
TEST(MonitorDBTest, SnapshotsStayWhileOthersChangeTheStore) {
  MonitorTable empty{"dx", 60, {}};
  MonitorDB& db = GetMonitorDB();
  db.Init(empty, {});
  ASSERT_TRUE(db.Add("base", "p/s/base", 1, 0));
  std::jthread writer([&](std::stop_token stop) {
    for (int n = 0; !stop.stop_requested(); ++n) {
      (void)db.Add("w" + std::to_string(n % 7), "p/s/t" + std::to_string(n % 5), 1, 0);
      (void)db.Del("w" + std::to_string((n + 3) % 7), "p/s/t" + std::to_string(n % 5));
    }
  });
  std::size_t seen = 0;
  for (int i = 0; i < 2000; ++i) {
    // "p/s/base" is never removed, so each snapshot adds at least 1 watcher and 8 characters, and
    // the sum is above 0 even if the writer has not run yet.
    const NodeMap nodes = std::get<2>(db.Get());
    for (const auto& [topic, node] : nodes) seen += node.Watcher.size() + topic.size();
  }
  writer.request_stop();
  EXPECT_GT(seen, 0u);
}

TEST(MonitorParamsTest, LoadReadsPathAndQuery) {
  // Presence counts for more than the value: "onChanged" set to "false" still turns the flag on,
  // and "streamInterval" with "abc" still selects "sse" with interval 0. An empty "tags" gives no
  // filter at all, while an empty name between two commas is kept.
  const struct {
    helper::ExtraParams query;
    std::vector<std::string> filter;
    bool onChanged;
    std::int64_t interval;
    std::string method;
  } cases[] = {
      {{{"tags", {"a,,b"}}}, {"a", "", "b"}, false, 0, ""},
      {{{"tags", {""}}}, {}, false, 0, ""},
      {{{"streamInterval", {"abc"}}}, {}, false, 0, "sse"},
      {{{"streamInterval", {"+1500"}}}, {}, false, 1500, "sse"},
      {{{"onChanged", {"false"}}}, {}, true, 0, "sse"},
      {{{"ms", {"100"}}, {"compute", {"diff"}}, {"token", {"x"}}}, {}, false, 0, ""},
  };
  for (const auto& c : cases) {
    helper::RequestData request;
    request.Param = {{"provider", "system"}, {"source", "cpu"}};
    request.Query = c.query;
    MonitorParams params;
    params.Load(request);
    EXPECT_EQ(params.provider, "system");
    EXPECT_EQ(params.source, "cpu");
    EXPECT_EQ(params.filter, c.filter);
    EXPECT_EQ(params.onchagned, c.onChanged);
    EXPECT_EQ(params.streamInterval, c.interval);
    EXPECT_EQ(params.streamMethod, c.method);
    EXPECT_EQ(params.ms, 0);
    EXPECT_EQ(params.computeMethod, "");
  }
}

}  // namespace
}  // namespace voq::corvane::pellix::api::monitor
