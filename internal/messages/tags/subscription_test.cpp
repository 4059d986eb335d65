// The tag input's subscription part on our tag bus library.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/messages/output/test_fixture.h"
#include "internal/messages/tags/tags_entry.h"
#include "testing/support/support.h"
#include "vartek/bus_test_fixture.h"

namespace voq::internal::messages::tags {
namespace {

using namespace std::chrono_literals;
using ::voq::testing::support::Eventually;
namespace zkdx = ::voq::testing::zkdx;

// Runs a TagsEntry with its subscription part on the bus of the base fixture. Changes are
// published by a separate client, travel through the input's callback and are taken from the queue
// by the test.
class SubscriptionTest : public vartek::BusTest {
 protected:
  TagsEntry& Start(const tagservice::TagEntry& tags) {
    entry_ = std::make_unique<TagsEntry>(*queue_, logs_.log, tags, "message-group:voq-1:1");
    // An interval of 0 is what selects subscribing instead of polling.
    runner_ = std::jthread([this] { entry_->Run(0); });
    return *entry_;
  }
  // Run has to return and the thread has to be joined before the entry may be destroyed; without
  // an entry the call does nothing.
  void Stop() {
    if (!entry_) return;
    entry_->Stop();
    runner_.join();
    entry_.reset();
  }
  void TearDown() override {
    Stop();
    // Cleared after the stop, so failures set up by one test do not reach the next one.
    zkdx::ClearFailures();
    BusTest::TearDown();
  }
  // The 30 s bound turns a change that never arrives into a failed assertion instead of a hanging
  // test.
  std::optional<std::vector<tagservice::TagfResponse>> Pop() {
    return queue_->Pop(task::Context::WithTimeout(task::Context::Background(), 30s));
  }
  std::unique_ptr<vartek::Tagf> Provider() {
    auto made = vartek::NewClientProv("P");
    EXPECT_TRUE(made);
    return made ? std::move(*made) : nullptr;
  }

  // Held by pointer so that a test can put in a smaller queue before Start; the entry keeps the
  // queue's address, so it must not be swapped while one runs.
  std::unique_ptr<output::RecordQueue> queue_ = std::make_unique<output::RecordQueue>(output::kQueueCapacity);
  output::testing::Logs logs_;
  std::unique_ptr<TagsEntry> entry_;
  std::jthread runner_;
};

TEST_F(SubscriptionTest, EachChangeArrivesAsAListOfOneRecord) {
  Start({{"P", {{"S", {"A", "B"}}}}, {"events", {}}});
  ASSERT_TRUE(Eventually([] { return zkdx::CallCount(zkdx::Op::kSubTopic) >= 2; }));
  // The wait above accepts two or more; this pins the number to exactly two, so "events" added
  // none.
  EXPECT_EQ(zkdx::CallCount(zkdx::Op::kSubTopic), 2u) << "P/S/A and P/S/B only";
  EXPECT_TRUE(logs_.Contains("subscribe > P:S:A"));

  auto provider = Provider();
  ASSERT_TRUE(provider);
  // Published ahead of A, so a wrongly delivered C would most likely be the first list popped.
  ASSERT_TRUE(provider->Publish("P", "S", "C", vartek::NewValue(1), vartek::kInt32, 5));  // not selected
  ASSERT_TRUE(provider->Publish("P", "S", "A", vartek::NewValue(-7), vartek::kInt32, 1700000000000001));
  auto first = Pop();
  // A is taken before B is published because callbacks run on several workers and could otherwise
  // queue the two in either order.
  ASSERT_TRUE(first);
  ASSERT_TRUE(provider->Publish("P", "S", "B", vartek::NewValue(std::vector<std::uint8_t>{0x0A, 0xFF}),
                                vartek::kBytearray, 1700000000000002));
  auto second = Pop();
  ASSERT_TRUE(second);

  ASSERT_EQ(first->size(), 1u);
  const auto& a = first->front();
  EXPECT_EQ(a.PrvdName, "P");
  EXPECT_EQ(a.SrcName, "S");
  EXPECT_EQ(a.TagName, "A");
  EXPECT_EQ(a.Type, "int32");
  EXPECT_EQ(a.Value, nlohmann::json(-7));
  EXPECT_EQ(a.Ts, 1700000000000001u);
  EXPECT_TRUE(logs_.Contains("tag[P:S:A:1700000000000001:int32:-7] in"));
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->front().TagName, "B");
  EXPECT_EQ(second->front().Type, "bytearray");
  // Bytes arrive as lower-case hex text: 0x0A, 0xFF becomes "0aff".
  EXPECT_EQ(second->front().Value, nlohmann::json("0aff"));

  Stop();
  // The client is gone with the stop: later changes go nowhere.
  ASSERT_TRUE(provider->Publish("P", "S", "A", vartek::NewValue(8), vartek::kInt32, 3));
  // Pending deliveries are waited out first, otherwise an empty queue would prove nothing.
  zkdx::WaitIdle();
  EXPECT_EQ(queue_->Count(), 0u);
}

TEST_F(SubscriptionTest, WithoutAUsableBusTheClientIsTriedEveryFiveSeconds) {
  zkdx::FailNext(zkdx::Op::kNew, -1, 1000);
  Start({{"P", {{"S", {"A"}}}}});
  ASSERT_TRUE(Eventually([&] { return logs_.Contains("tagf client init failed."); }));
  // The second try is due after 5 s, so the 30 s limit leaves room for a slow machine.
  ASSERT_TRUE(Eventually([] { return zkdx::CallCount(zkdx::Op::kNew) >= 2; }, 30s)) << "a second try after 5 s";
  Stop();
  // Read after the stop, when the input can make no further tries.
  const auto tries = zkdx::CallCount(zkdx::Op::kNew);
  EXPECT_LE(tries, 3u) << "one try each 5 s";
  EXPECT_EQ(zkdx::CallCount(zkdx::Op::kSubTopic), 0u);
}

TEST_F(SubscriptionTest, AStopRightAfterTheStartEndsCleanly) {
  // Repeating gives the starting thread and the stop many chances to meet in a different order.
  for (int round = 0; round < 20; ++round) {
    Start({{"P", {{"S", {"A"}}}}});
    Stop();
  }
  // Stopped before the bus could be reached: the stop waits out no retry delay.
  zkdx::FailNext(zkdx::Op::kNew, -1, 1000);
  Start({{"P", {{"S", {"A"}}}}});
  ASSERT_TRUE(Eventually([&] { return logs_.Contains("tagf client init failed."); }));
  Stop();
}

TEST_F(SubscriptionTest, AStopReleasesChangesWaitingForAFullQueue) {
  queue_ = std::make_unique<output::RecordQueue>(1);
  // The tag "+" is a wildcard here: it has to take in t0 to t15, published below.
  Start({{"P", {{"S", {"+"}}}}});
  ASSERT_TRUE(Eventually([] { return zkdx::CallCount(zkdx::Op::kSubTopic) >= 1; }));
  auto provider = Provider();
  ASSERT_TRUE(provider);
  // More changes than the queue and the client's callback workers hold.
  for (int n = 0; n < 16; ++n) {
    ASSERT_TRUE(provider->Publish("P", "S", "t" + std::to_string(n), vartek::NewValue(n), vartek::kInt64, 1));
  }
  ASSERT_TRUE(Eventually([&] { return queue_->Count() == 1; }));
  Stop();
  // The one list already queued stays; the changes still waiting for room are dropped, not pushed
  // late.
  EXPECT_EQ(queue_->Count(), 1u);
}

}  // namespace
}  // namespace voq::internal::messages::tags
