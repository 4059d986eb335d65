/*
 * Runs the manager against a test bus with two provider clients: hub_ is the one the manager uses,
 * and device_ plays another party that publishes tags or checks what arrived. The tests go through
 * cache mode, dx mode, bus operations, the state after Stop and the life of listeners. Listener
 * tests need no sleeps: registration is complete when ListenOnChange returns, and a blocking Pop
 * that yields nothing marks the end of the cleanup.
 */
#include "corvane/pellix/dx/dx_mgmt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "corvane/pellix/dx/codec.h"
#include "testing/support/support.h"
#include "vartek/bus_test_fixture.h"

namespace voq::corvane::pellix::dx {
namespace {

using namespace std::chrono_literals;
using voq::internal::task::Context;
using voq::testing::support::Eventually;

std::string ErrorOf(const Result<>& result) {
  // Empty text stands for success, so a failed comparison prints the error itself.
  return result ? "" : result.error().message();
}

// An encoded int64 record, in the form that Update expects.
std::string Record(const std::string& topic, std::int64_t number, std::uint64_t ts = 1) {
  const auto value = vartek::NewValue(number);
  return Serialize(topic, &value, vartek::kInt64, ts);
}

// Takes every name the channel holds now.
std::vector<std::string> Drain(TopicChannel& channel) {
  std::vector<std::string> names;
  while (auto name = channel.TryPop()) names.push_back(std::move(*name));
  return names;
}

class DXMgmtTest : public vartek::BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    hub_ = std::move(*vartek::NewClientProv("hub"));
    device_ = std::move(*vartek::NewClientProv("dev"));
  }
  void TearDown() override {
    // The clients go before the base fixture takes down the bus they are connected to. Each test's
    // manager is a local of the test body and so is gone by then.
    hub_.reset();
    device_.reset();
    BusTest::TearDown();
  }

  std::unique_ptr<vartek::Tagf> hub_;
  std::unique_ptr<vartek::Tagf> device_;
};

TEST_F(DXMgmtTest, CacheModeReadsOnlyWhatWasStored) {
  DXMgmt manager(nullptr, false, hub_.get());
  EXPECT_EQ(manager.ReadValue("p/s/none"), HubData{});
  // Not cached gives 0, whereas the undecodable record below gives -1.
  EXPECT_EQ(manager.ReadType("p/s/none"), 0);
  manager.Update("p/s/a", Record("p/s/a", 1));
  manager.Update("p/s/c", Record("p/s/c", 3));
  // Two bytes that both announce a further one, so decoding fails.
  manager.Update("p/s/junk", "\xff\xff");
  EXPECT_EQ(manager.ReadType("p/s/a"), vartek::kInt64);
  EXPECT_EQ(manager.ReadType("p/s/junk"), -1);
  EXPECT_EQ(manager.ReadValue("p/s/junk"), HubData{});

  // The topic in the middle is not stored; the result closes up to two values in request order.
  const auto values = manager.BulkReadValue({"p/s/a", "p/s/b", "p/s/c"});
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].Name, "a");
  EXPECT_EQ(values[1].Name, "c");
  EXPECT_EQ(values[1].Value.number_text(), "3");
  // Cache mode never goes to the bus, even for what the bus has.
  ASSERT_TRUE(device_->Publish("dev", "s", "t", vartek::NewValue(std::int64_t{9}), vartek::kInt64, 5));
  EXPECT_EQ(manager.ReadValue("dev/s/t"), HubData{});
}

TEST_F(DXMgmtTest, KeysMatchAnywhereInTheTopic) {
  DXMgmt manager(nullptr, false, hub_.get());
  // The text s1 occurs in a source, at the start of a longer source, in a provider and inside a
  // tag name; p/s2/t is the one topic without it.
  for (const char* topic : {"p/s1/t", "p/s10/t", "s1x/q/t", "p/q/as1", "p/s2/t"})
    manager.Update(topic, Record(topic, 1));
  auto keys = manager.GetKeys("s1");
  // The cache lists its keys in no order, so they are sorted before comparing.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"p/q/as1", "p/s1/t", "p/s10/t", "s1x/q/t"}));
  EXPECT_EQ(manager.GetKeys("").size(), 5u);
  // Finds p/s1/t and p/s10/t, since the match does not stop at a slash.
  EXPECT_EQ(manager.ReadSourceValue("p/s1").size(), 2u);
}

TEST_F(DXMgmtTest, DxModeReadsLiveFromTheBus) {
  DXMgmt manager(nullptr, true, hub_.get());
  // Nothing is published yet: the failed bus read becomes an empty HubData, not an error.
  EXPECT_EQ(manager.ReadValue("dev/s/t"), HubData{});
  EXPECT_EQ(manager.ReadType("dev/s/t"), -1);
  ASSERT_TRUE(device_->Publish("dev", "s", "t", vartek::NewValue(std::int64_t{9}), vartek::kInt32, 5));
  const HubData value = manager.ReadValue("dev/s/t");
  EXPECT_EQ(ToJSON(value), R"({"prvdName":"dev","srcName":"s","tagName":"t","ts":5,"dataType":"int32","dataValue":9})");
  EXPECT_EQ(manager.ReadType("dev/s/t"), vartek::kInt32);  // the hub's client holds the tag now
  // The unknown topic is left out instead of giving an empty entry.
  EXPECT_EQ(manager.BulkReadValue({"dev/s/none", "dev/s/t"}).size(), 1u);
  // Live reads do not fill the cache, so searches over cached topics stay empty in dx mode.
  EXPECT_TRUE(manager.GetKeys("").empty());
  EXPECT_TRUE(manager.ReadSourceValue("dev").empty());
}

TEST_F(DXMgmtTest, PublishingDeclaringAndDeleting) {
  DXMgmt manager(nullptr, true, hub_.get());
  const auto value = vartek::NewValue(std::int64_t{42});
  // Microseconds, the unit the manager uses when it fills in a time stamp itself.
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // A time stamp of 0 asks for the current time, which the comparison with the earlier clock
  // reading confirms.
  ASSERT_EQ(ErrorOf(manager.Publish("hub/s/t", &value, vartek::kInt64, 0)), "");
  const auto read = device_->ReadTag("hub/s/t");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->val.i, 42);
  EXPECT_GE(read->ts, before);

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ErrorOf(manager.Publish("hub/s", &value, vartek::kInt64, 0)), "invalid tagf or names");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "invalid topic: hub/s\n");
  // The tag has been int64 since the first publish, so the bus refuses it as a double and the
  // manager passes that error on.
  EXPECT_EQ(ErrorOf(manager.Publish("hub/s/t", &value, vartek::kDouble, 0)), "pub_topic fail, tag type mismatch");

  ASSERT_EQ(ErrorOf(manager.SetKey("hub/s/decl", vartek::kDouble)), "");
  EXPECT_EQ(manager.ReadType("hub/s/decl"), vartek::kDouble);
  // The known codes end at 13.
  EXPECT_EQ(ErrorOf(manager.SetKey("hub/s/bad", 14)), "set_topic_type fail, ret=-4");
  ASSERT_EQ(ErrorOf(manager.DelKey("hub/s/decl")), "");
  EXPECT_EQ(manager.ReadType("hub/s/decl"), -1);

  // Without a tag client each bus call reports an error of its own and does not touch the null
  // pointer.
  DXMgmt without(nullptr, true, nullptr);
  EXPECT_EQ(ErrorOf(without.Publish("a/b/c", &value, vartek::kInt64, 0)), "invalid tagf or names");
  EXPECT_EQ(ErrorOf(without.Subscribe("+", "+", "+")), "invalid tagf");
  EXPECT_EQ(ErrorOf(without.SetKey("a/b/c", 1)), "invalid tagf");
  EXPECT_EQ(ErrorOf(without.DelKey("a/b/c")), "invalid tagf");
}

TEST_F(DXMgmtTest, AfterStopNothingReachesTheBus) {
  DXMgmt manager(nullptr, false, hub_.get());
  manager.Update("p/s/a", Record("p/s/a", 1));
  manager.Stop();
  const auto value = vartek::NewValue(std::int64_t{1});
  // After the stop a call reports success although it did nothing, so the checks through the two
  // clients below are what prove that the bus was left alone.
  EXPECT_EQ(ErrorOf(manager.Publish("hub/s/t", &value, vartek::kInt64, 0)), "");
  EXPECT_EQ(ErrorOf(manager.SetKey("hub/s/k", vartek::kInt64)), "");
  EXPECT_EQ(ErrorOf(manager.DelKey("hub/s/k")), "");
  EXPECT_FALSE(device_->ReadTag("hub/s/t"));
  EXPECT_EQ(hub_->GetTagType("hub/s/k"), -1);
  // The record is still in the cache; the read is empty because the operation is refused.
  EXPECT_EQ(manager.ReadValue("p/s/a"), HubData{});
  EXPECT_TRUE(manager.BulkReadValue({"p/s/a"}).empty());
  manager.Start();  // returns at once: the manager has ended
}

TEST_F(DXMgmtTest, CacheListenersHearEveryStoreUntilTheirChannelIsFull) {
  DXMgmt manager(nullptr, false, hub_.get());
  auto caller = Context::WithCancel(Context::Background());
  auto both = manager.ListenOnChange(caller, {"p/s/a", "p/s/b"});
  manager.Update("p/s/a", Record("p/s/a", 1));
  manager.Update("p/s/b", Record("p/s/b", 2));
  // Nobody listens to this topic, so its name must not turn up among the three expected below.
  manager.Update("p/s/other", Record("p/s/other", 3));
  // Offers the name again without a store, which is why p/s/a is expected twice.
  manager.Notify("p/s/a");
  EXPECT_EQ(Drain(*both), (std::vector<std::string>{"p/s/a", "p/s/b", "p/s/a"}));

  // The channel was just emptied, so of 200 names the first 128 fit and 72 are missed, without any
  // store waiting.
  for (int n = 0; n < 200; ++n) manager.Update("p/s/a", Record("p/s/a", n));
  EXPECT_EQ(both->Count(), DXMgmt::kListenerRoom);
  EXPECT_EQ(Drain(*both).size(), DXMgmt::kListenerRoom);

  caller->cancel();
  EXPECT_FALSE(both->Pop(Context::Background()));  // closed once the listener ends
  // Can be checked without waiting, because the listener leaves the table before its channel is
  // closed.
  EXPECT_FALSE(manager.cache()->HasListeners("p/s/a"));
  EXPECT_FALSE(manager.cache()->HasListeners("p/s/b"));
}

TEST_F(DXMgmtTest, ListenersOfOneTopicAreKeptApart) {
  DXMgmt manager(nullptr, false, hub_.get());
  auto first = Context::WithCancel(Context::Background());
  auto second = Context::WithCancel(Context::Background());
  // Both listen to the same topic, and their ids alone keep them apart; equal ids would make the
  // second replace the first.
  auto one = manager.ListenOnChange(first, {"p/s/a"});
  auto two = manager.ListenOnChange(second, {"p/s/a"});
  first->cancel();
  EXPECT_FALSE(one->Pop(Context::Background()));
  // Stored after the first listener has ended, which shows that its leaving did not take the
  // topic's other listener along.
  manager.Update("p/s/a", Record("p/s/a", 1));
  EXPECT_EQ(Drain(*two), (std::vector<std::string>{"p/s/a"}));
  EXPECT_TRUE(manager.cache()->HasListeners("p/s/a"));
  second->cancel();
  EXPECT_FALSE(two->Pop(Context::Background()));
  EXPECT_FALSE(manager.cache()->HasListeners("p/s/a"));
}

TEST_F(DXMgmtTest, DxListenersHearTheirTopicsEveryHalfSecond) {
  DXMgmt manager(nullptr, true, hub_.get());
  auto caller = Context::WithCancel(Context::Background());
  // Taken before the listener exists, so its first half second cannot begin earlier.
  const auto start = std::chrono::steady_clock::now();
  auto channel = manager.ListenOnChange(caller, {"p/s/a", "p/s/b"});
  std::vector<std::string> names;
  // Two topics over two rounds make four names, the second pair due after a full second.
  while (names.size() < 4) {
    // The long timeout makes a missing name fail the test rather than hang it.
    auto name = channel->Pop(Context::WithTimeout(Context::Background(), std::chrono::minutes(1)));
    ASSERT_TRUE(name);
    names.push_back(std::move(*name));
  }
  // Two rounds of re-notification, each at least half a second apart from the start.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * DXMgmt::kDxRenotify);
  EXPECT_EQ(names, (std::vector<std::string>{"p/s/a", "p/s/b", "p/s/a", "p/s/b"}));
}

TEST_F(DXMgmtTest, StopEndsListenersAndWaitsForThem) {
  auto manager = NewDXServer(nullptr, true, hub_.get());
  // Start blocks until the manager's context ends, so it needs a thread of its own.
  std::jthread running([&] { manager->Start(); });
  auto channel = manager->ListenOnChange(Context::Background(), {"p/s/a"});
  manager->Stop();
  running.join();
  // Stop has waited for the listener's cleanup, so the entry is already gone.
  EXPECT_FALSE(manager->cache()->HasListeners("p/s/a"));
  // Names offered before the stop may still be in the channel; they are taken out first so that
  // the next Pop shows the closing.
  while (channel->TryPop()) {
  }
  EXPECT_FALSE(channel->Pop(Context::Background()));
  // A listener asked for after the stop ends at once.
  auto late = manager->ListenOnChange(Context::Background(), {"p/s/a"});
  EXPECT_FALSE(late->Pop(Context::Background()));
}

}  // namespace
}  // namespace voq::corvane::pellix::dx
