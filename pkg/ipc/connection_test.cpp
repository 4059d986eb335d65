// The connection table: its operations alone and under concurrent use.
#include "pkg/ipc/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace voq::pkg::ipc {
namespace {

ConnnectionCliPtr Entry(const std::string& name) {
  return std::make_shared<ConnnectionCli>(name, nullptr);
}

// The route's receipts: the first word counts; the stream's end refuses what only the connection
// held, but not what it handed back to the store, which still answers for it.
TEST(Receipts, FirstWordCountsAndTheEndSparesWhatTheStoreHolds) {
  Receipts receipts;
  const auto published = receipts.Open();
  const auto with_store = receipts.Open();
  const auto at_connection = receipts.Open();
  EXPECT_LT(published->Number(), with_store->Number());
  receipts.Settle(published->Number(), Fate::kDelivered);
  receipts.Settle(published->Number(), Fate::kRefused, "late");
  EXPECT_EQ(published->Wait(internal::task::Context::Background()), Fate::kDelivered);

  receipts.WithStore(with_store->Number());
  receipts.CloseAll("gone");
  std::string why;
  EXPECT_EQ(at_connection->Wait(internal::task::Context::Background(), &why), Fate::kRefused);
  EXPECT_EQ(why, "gone");
  const auto stopped = internal::task::Context::WithCancel(internal::task::Context::Background());
  stopped->cancel();
  EXPECT_EQ(with_store->Wait(stopped), Fate::kOpen) << "the store still answers for it";
  receipts.Settle(with_store->Number(), Fate::kStored);
  EXPECT_EQ(with_store->Wait(internal::task::Context::Background()), Fate::kStored);
  EXPECT_EQ(receipts.Open()->Wait(internal::task::Context::Background()), Fate::kRefused) << "after the end";
  EXPECT_EQ(receipts.OpenCount(), 0u);
}

TEST(ClientPool, Operations) {
  ClientPool pool;
  EXPECT_EQ(pool.Get("voq-1"), nullptr);
  pool.Del("voq-1");  // nothing to remove

  const auto first = Entry("voq-1");
  EXPECT_FALSE(first->Status.load()) << "a new entry is not connected";
  pool.Add(first);
  EXPECT_EQ(pool.Get("voq-1"), first);

  const auto second = Entry("voq-1");
  EXPECT_FALSE(pool.AddIfAbsent(second)) << "the id is taken";
  EXPECT_EQ(pool.Get("voq-1"), first);
  pool.Add(second);
  EXPECT_EQ(pool.Get("voq-1"), second) << "Add replaces";

  EXPECT_FALSE(pool.DelIfSame("voq-1", first)) << "an older entry never removes a newer one";
  EXPECT_EQ(pool.Get("voq-1"), second);
  EXPECT_TRUE(pool.DelIfSame("voq-1", second));
  EXPECT_EQ(pool.Get("voq-1"), nullptr);
  EXPECT_FALSE(pool.DelIfSame("voq-1", second));

  EXPECT_TRUE(pool.AddIfAbsent(first));
  pool.Add(Entry("voq-2"));
  pool.Add(Entry("voq-3"));
  pool.Del("voq-2");
  std::vector<std::string> seen;
  pool.Range([&](const std::string& id, const ConnnectionCliPtr& entry) {
    EXPECT_EQ(entry->Name, id);
    seen.push_back(id);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"voq-1", "voq-3"}));

  int visits = 0;
  pool.Range([&](const std::string&, const ConnnectionCliPtr&) { return ++visits < 1; });
  EXPECT_EQ(visits, 1) << "the visit stops when the visitor returns false";
}

TEST(ClientPool, VisitorMayUseTheTable) {
  ClientPool pool;
  pool.Add(Entry("a"));
  pool.Add(Entry("b"));
  std::vector<std::string> seen;
  pool.Range([&](const std::string& id, const ConnnectionCliPtr& entry) {
    seen.push_back(id);
    pool.Del(id);               // would deadlock if the visit held the table
    pool.Add(Entry(id + "x"));  // not part of this visit's snapshot
    EXPECT_EQ(entry->Name, id) << "the entry stays valid after its removal";
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(pool.Get("a"), nullptr);
  EXPECT_NE(pool.Get("bx"), nullptr);
}

TEST(ClientPool, EntryWithoutStreamRefusesToSend) {
  const auto entry = Entry("voq-1");
  auto sent = entry->SendMessage(MessageData());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "message stream is not ready");
}

// Many streams registering the same id at once: exactly one wins each round, and a stream only
// ever removes its own entry, whatever the interleaving.
TEST(ClientPool, ConcurrentRegistrations) {
  ClientPool pool;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::atomic<int> wins{0};
  std::atomic<int> wrongful_removals{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        const auto mine = Entry("voq-1");
        if (pool.AddIfAbsent(mine)) {
          ++wins;
          mine->Status.store(true);
          if (!pool.DelIfSame("voq-1", mine)) ++wrongful_removals;  // nobody else may remove it
        } else {
          // A loser never removes the winner's entry.
          if (pool.DelIfSame("voq-1", mine)) ++wrongful_removals;
        }
      }
    });
  }
  // Readers range and look up throughout.
  std::jthread reader([&] {
    while (!stop.load()) {
      pool.Range([&](const std::string& id, const ConnnectionCliPtr& entry) {
        EXPECT_EQ(id, entry->Name);
        return true;
      });
      if (auto entry = pool.Get("voq-1")) (void)entry->Status.load();
    }
  });
  for (auto& thread : threads) thread.join();
  stop = true;
  reader.join();
  EXPECT_GT(wins.load(), 0);
  EXPECT_EQ(wrongful_removals.load(), 0);
  EXPECT_EQ(pool.Get("voq-1"), nullptr);
}

}  // namespace
}  // namespace voq::pkg::ipc
