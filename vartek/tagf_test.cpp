/*
 * Runs tag clients end to end against a bus whose clock, failures and call counts the tests steer
 * through the zkdx helpers. A provider encodes and publishes values under prv/src/tag paths, a
 * subscriber gets them as changes through its callback, and a reader fetches them by path.
 * Callbacks run on other threads, so a test first waits on a collector or a latch. It then ends
 * the client or waits for its callbacks before judging what arrived, because a late callback could
 * still change the result.
 */
#include "vartek/tagf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "internal/plainlog/plainlog.h"
#include "vartek/bus_test_fixture.h"

namespace voq::vartek {
namespace {

using zkdx::Op;

class TagfTest : public BusTest {
 protected:
  // A function that returns a value cannot use the fatal ASSERT macros, so a failed creation is
  // recorded and comes back as null for the test to check.
  std::unique_ptr<Tagf> Provider(std::string_view name = "prov") {
    auto made = NewClientProv(name);
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : nullptr;
  }
  // The callback is set before the test subscribes to a topic, so no change can arrive ahead of
  // it. Tests declare the collector first, which makes the client the earlier of the two to be
  // destroyed.
  std::unique_ptr<Tagf> Subscriber(Collector& collector) {
    auto made = NewClient();
    EXPECT_TRUE(made.has_value());
    if (!made) return nullptr;
    EXPECT_TRUE((*made)->SubscribeCallback(collector.Callback()));
    return std::move(*made);
  }
};

// Success reads as the empty text, so a single comparison covers both outcome and message, and an
// unexpected error prints itself.
std::string ErrorOf(const Result<>& result) {
  return result ? "" : result.error().message();
}

TEST_F(TagfTest, ASubscriberReceivesAProvidersValueThroughTheWildcard) {
  Collector collector;
  auto subscriber = Subscriber(collector);
  auto provider = Provider();
  ASSERT_TRUE(subscriber && provider);
  ASSERT_TRUE(subscriber->Subscribe("p", "+", "t"));
  ASSERT_TRUE(provider->SetTagType("p/s/t", kDouble));
  ASSERT_TRUE(provider->Publish("p", "s", "t", NewValue(21.5), kDouble, 1700000000000000));
  ASSERT_TRUE(provider->Publish("p", "s", "other", NewValue(1.0), kDouble, 1));  // not subscribed

  const Change change = collector.WaitFor("t");
  EXPECT_EQ(change.prv, "p");
  EXPECT_EQ(change.src, "s");
  EXPECT_EQ(change.val.d, 21.5);
  EXPECT_EQ(change.val.i, 0);  // only the view of the code
  EXPECT_EQ(change.valType, kDouble);
  EXPECT_EQ(change.ts, 1700000000000000u);

  // A value that must not arrive cannot be waited for. The marker is published after the 2.0, so
  // its arrival gives the test a point at which the 2.0 would have had its chance.
  ASSERT_TRUE(subscriber->UnSubscribe("p", "+", "t"));
  ASSERT_TRUE(provider->Publish("p", "s", "t", NewValue(2.0), kDouble, 2));
  ASSERT_TRUE(subscriber->Subscribe("p", "s", "marker"));
  ASSERT_TRUE(provider->Publish("p", "s", "marker", NewValue(true), kBoolean, 3));
  collector.WaitFor("marker");
  // Destruction waits for running callbacks, so the list is final when it is counted.
  subscriber.reset();
  for (const auto& c : collector.All()) EXPECT_NE(c.tag, "other");
  // The two are 21.5 for t and true for marker; a third would be the unsubscribed 2.0 or the tag
  // other.
  EXPECT_EQ(collector.All().size(), 2u);
}

TEST_F(TagfTest, AnOversizedEntryIsSkippedWithoutAFault) {
  Collector collector;
  auto subscriber = Subscriber(collector);
  auto provider = Provider();
  ASSERT_TRUE(subscriber && provider);
  ASSERT_TRUE(subscriber->Subscribe("+", "+", "+"));

  ::testing::internal::CaptureStderr();
  // One byte more than the 4000 that pass below. InjectEntry places the entry on the bus without
  // going through Publish.
  const std::vector<std::uint8_t> big(4001, 0x5A);
  ASSERT_EQ(zkdx::InjectEntry("p/s/big", kBytearray, big, 9), 0);
  // Settling the oversized entry before the next publish makes the arrival of small show that
  // delivery went on after the skip.
  zkdx::WaitIdle();
  ASSERT_TRUE(provider->Publish("p", "s", "small", NewValue(std::vector<std::uint8_t>(4000, 1)), kBytearray, 10));
  const Change small = collector.WaitFor("small");
  EXPECT_EQ(small.val.b.size(), 4000u);
  // The client ends before the capture does, so a line logged late still lands in the captured
  // text.
  subscriber.reset();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  for (const auto& c : collector.All()) EXPECT_NE(c.tag, "big");
  EXPECT_NE(errors.find("p/s/big holds 4001 bytes"), std::string::npos) << errors;

  auto reader = Provider("reader");
  auto read = reader->ReadTag("p/s/big");
  ASSERT_FALSE(read.has_value());
  // An oversized entry reads with the same message as a topic that does not exist.
  EXPECT_EQ(read.error().message(), "get_value fail");
}

TEST_F(TagfTest, EveryTypeCodeTravelsThroughTheBus) {
  auto provider = Provider();
  auto reader = Provider("reader");
  ASSERT_TRUE(provider && reader);
  struct Case {
    const char* tag;
    std::uint16_t code;
    Value value;
    Value expected;
  };
  // Expected values have a single view set, because decoding fills only the view of the code.
  // NewValue(-5) also sets u, f and d, so comparing with the published value would fail.
  Value i;
  i.i = -5;
  Value u;
  // 65535 fits uint16, uint32 and uint64, which share it; uint8 needs its own 255.
  u.u = 65535;
  Value f;
  f.f = 0.25f;
  Value d;
  d.d = 1e300;
  Value s;
  // With the closing zero that a text sends, 3999 characters make 4000 bytes, the largest size
  // this suite sees delivered.
  s.s = std::string(3999, 's');
  Value b;
  b.b = {0, 0xFF, 0};
  Value yes;
  yes.i = 1;
  const Case cases[] = {
      {"boolean", kBoolean, NewValue(true), yes},
      {"int8", kInt8, NewValue(-5), i},
      {"int16", kInt16, NewValue(-5), i},
      {"int32", kInt32, NewValue(-5), i},
      {"int64", kInt64, NewValue(-5), i},
      {"uint8", kUint8, NewValue(255u),
       [] {
         Value v;
         v.u = 255;
         return v;
       }()},
      {"uint16", kUint16, NewValue(65535u), u},
      {"uint32", kUint32, NewValue(65535u), u},
      {"uint64", kUint64, NewValue(65535u), u},
      {"float", kFloat, NewValue(0.25f), f},
      {"double", kDouble, NewValue(1e300), d},
      {"string", kString, s, s},
      {"bytearray", kBytearray, b, b},
      {"raw", kRaw, b, b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    ASSERT_EQ(ErrorOf(provider->Publish("p", "s", c.tag, c.value, c.code, 5)), "");
    auto read = reader->ReadTag(std::string("p/s/") + c.tag);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(read->val, c.expected);
    EXPECT_EQ(read->valType, c.code);
    EXPECT_EQ(read->ts, 5u);
    // Asked after ReadTag on purpose: a client that holds no tag of the topic answers -1.
    EXPECT_EQ(reader->GetTagType(std::string("p/s/") + c.tag), c.code);
  }
}

TEST_F(TagfTest, PublishChecksInOrder) {
  auto provider = Provider();
  ASSERT_TRUE(provider);
  const Value one = NewValue(1);
  // The source is empty and the value is null, so the message shows that names are checked before
  // the value.
  EXPECT_EQ(ErrorOf(provider->Publish("p", "", "t", nullptr, kInt32, 0)), "invalid mod/src/tag name");
  EXPECT_EQ(ErrorOf(provider->Publish("p", "s", "t", nullptr, kInt32, 0)), "invalid tag value");
  // An empty byte array encodes to zero bytes, which counts as an encoding failure; 14 on the next
  // line is the first code past kRaw.
  EXPECT_EQ(ErrorOf(provider->Publish("p", "s", "t", Value{}, kBytearray, 0)), "EncodeDxValue fail");
  EXPECT_EQ(ErrorOf(provider->Publish("p", "s", "t", one, 14, 0)), "EncodeDxValue fail");
  // Timestamp 0 asks for the bus clock, so a zero count here shows that a rejected publish does
  // not get as far as the clock or the bus.
  EXPECT_EQ(zkdx::CallCount(Op::kPubTopicInstant), 0u);
  EXPECT_EQ(zkdx::CallCount(Op::kGetTimestampUs), 0u);

  ASSERT_TRUE(provider->SetTagType("p/s/f", kFloat));
  // The topic was declared as float, so an int32 value is refused with a message of its own
  // instead of a return code.
  EXPECT_EQ(ErrorOf(provider->Publish("p", "s", "f", one, kInt32, 0)), "pub_topic fail, tag type mismatch");
  zkdx::FailNext(Op::kPubTopicInstant, -7);
  EXPECT_EQ(ErrorOf(provider->Publish("p", "s", "t", one, kInt32, 0)), "pub_topic fail, ret=-7");

  ASSERT_TRUE(provider->Delete());
  // Names and value are wrong too, yet the ended client is what gets reported: that check comes
  // first.
  EXPECT_EQ(ErrorOf(provider->Publish("", "", "", nullptr, kInt32, 0)), "tag client not found");
  EXPECT_EQ(ErrorOf(provider->Delete()), "tag client not found");
}

TEST_F(TagfTest, PublishTakesTheBusClockForTimestampZero) {
  auto provider = Provider();
  ASSERT_TRUE(provider);
  // A fixed clock lets the stamp be compared exactly: 0 turns into 123456, while 777 is kept as
  // given.
  zkdx::SetNow(123456);
  ASSERT_TRUE(provider->Publish("p", "s", "now", NewValue(1), kInt32, 0));
  ASSERT_TRUE(provider->Publish("p", "s", "given", NewValue(1), kInt32, 777));
  EXPECT_EQ(provider->ReadTag("p/s/now")->ts, 123456u);
  EXPECT_EQ(provider->ReadTag("p/s/given")->ts, 777u);
}

TEST_F(TagfTest, ClientOperationErrors) {
  zkdx::FailNext(Op::kNew);
  auto none = NewClient();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "create data exchange client failed");
  // An injected failure is used up by one call, so the second way of creating a client needs its
  // own.
  zkdx::FailNext(Op::kNew);
  EXPECT_EQ(NewClientProv("x").error().message(), "create data exchange client failed");

  auto provider = Provider();
  auto other = Provider("other");
  ASSERT_TRUE(provider && other);
  EXPECT_EQ(ErrorOf(provider->SetTagType("p/s/t", 14)), "set_topic_type fail, ret=-4");
  EXPECT_EQ(ErrorOf(provider->NewTag("p/s/t", kUint8)), "");

  auto missing = provider->ReadTag("p/s/missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "get_value fail");

  // The topic is on the bus, but this client holds no tag of it.
  EXPECT_EQ(other->GetTagType("p/s/t"), -1);
  EXPECT_EQ(provider->GetTagType("p/s/t"), kUint8);

  // Deleting a tag this client does not hold succeeds without destroying anything, so the failure
  // armed next is left for the provider, which does hold one.
  EXPECT_EQ(ErrorOf(other->DelTag("p/s/t")), "");
  zkdx::FailNext(Op::kTagDestroy, -9);
  EXPECT_EQ(ErrorOf(provider->DelTag("p/s/t")), "del_topic fail, ret=-9");

  zkdx::FailNext(Op::kSubTopic);
  EXPECT_EQ(ErrorOf(provider->Subscribe("p", "s", "t")), "dx_sub_topic(p/s/t) fail");
  // The subscription above failed, so there is nothing to undo and the call reports that as an
  // error.
  EXPECT_EQ(ErrorOf(provider->UnSubscribe("p", "s", "t")), "dx_unsub_topic(p/s/t) fail");

  EXPECT_EQ(provider->Get("p", "s", "t"), nullptr);
  EXPECT_TRUE(provider->TagList().empty());

  // An ended client never reaches the bus again.
  ASSERT_TRUE(provider->Delete());
  // The count is taken after Delete; finding it unchanged below shows that none of the calls in
  // between fetched a tag from the bus.
  const auto calls = zkdx::CallCount(Op::kGetTag);
  EXPECT_EQ(ErrorOf(provider->Subscribe("p", "s", "t")), "tag client not found");
  EXPECT_EQ(ErrorOf(provider->SubscribeCallback(nullptr)), "tag client not found");
  EXPECT_FALSE(provider->ReadTag("p/s/t").has_value());
  EXPECT_EQ(provider->GetTagType("p/s/t"), -1);
  EXPECT_FALSE(provider->DelTag("p/s/t").has_value());
  EXPECT_EQ(zkdx::CallCount(Op::kGetTag), calls);
}

TEST_F(TagfTest, GetAllTagsListsEveryTopicOfTheBus) {
  EXPECT_TRUE(Tagf::GetAllTags().empty());
  auto one = Provider("one");
  auto two = Provider("two");
  // Declaring a type is enough to put a topic on the bus; no publish is needed for it to be
  // listed.
  ASSERT_TRUE(one->SetTagType("a/s/x", kInt8));
  ASSERT_TRUE(two->SetTagType("b/s/y", kInt8));
  EXPECT_EQ(Tagf::GetAllTags(), (std::vector<std::string>{"a/s/x", "b/s/y"}));
  // A failed listing gives an empty list, which a caller cannot tell from an empty bus.
  zkdx::FailNext(Op::kListAllTopics);
  EXPECT_TRUE(Tagf::GetAllTags().empty());
}

TEST_F(TagfTest, DumpDictFramesTheTableOnThePlainLog) {
  auto provider = Provider();
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  internal::plainlog::SetOutput(log, false);
  provider->DumpDict("prov");
  // The log goes back to stderr before the file is read and closed; otherwise later log lines
  // would be written to a closed file.
  internal::plainlog::SetOutput(stderr, true);
  std::rewind(log);
  char text[128] = {};
  const std::size_t read = std::fread(text, 1, sizeof text - 1, log);
  std::fclose(log);
  // This provider has no tags, so the frame encloses no lines.
  EXPECT_EQ(std::string(text, read), "=== prov START ===\n=== prov END ===\n");
}

// A publish between the bus's size of a value and the read of its bytes: a read and a change
// deliver a value that was published (the newer one here), never old bytes, stack bytes or a
// length that belongs to another value.
TEST_F(TagfTest, AValueChangedBetweenItsSizeAndItsReadIsNeverTorn) {
  // The two values differ in both length and fill byte, so a mix of them shows up in the size or
  // in the content.
  const std::vector<std::uint8_t> long_value(3000, 0xAA);
  const std::vector<std::uint8_t> short_value(10, 0xBB);
  Value expected;
  expected.b = short_value;
  auto provider = Provider();
  ASSERT_TRUE(provider);
  // ASSERT_EQ inside the lambda leaves just the lambda, so a failed publish is recorded but does
  // not stop the test.
  auto publish = [&](const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(ErrorOf(provider->Publish("p", "s", "bin", NewValue(bytes), kBytearray, 7)), "");
  };

  // ReadTag.
  auto reader = Provider("reader");
  ASSERT_TRUE(reader);
  publish(long_value);
  // The hook publishes the 10 bytes after the reader has been told 3000. The result must have
  // length 10, not 3000 bytes of which 10 are fresh.
  zkdx::BeforeNextRead([&] { publish(short_value); });
  auto read = reader->ReadTag("p/s/bin");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->val.b.size(), short_value.size());
  EXPECT_EQ(read->val, expected);

  // The change walk.
  Collector collector;
  auto subscriber = Subscriber(collector);
  ASSERT_TRUE(subscriber);
  ASSERT_TRUE(subscriber->Subscribe("p", "s", "bin"));
  // Armed before the publish, because the publish is what sets off the walk that has to run into
  // the hook.
  zkdx::BeforeNextRead([&] { publish(short_value); });
  publish(long_value);
  const Change change = collector.WaitFor("bin");
  EXPECT_EQ(change.val.b.size(), short_value.size());
  EXPECT_EQ(change.val, expected);
  // The bus is drained first and the callbacks second; in the other order a change still on its
  // way could start a callback after the wait.
  zkdx::WaitIdle();
  subscriber->WaitCallbacks();
  for (const auto& c : collector.All()) EXPECT_TRUE(c.val.b == short_value || c.val.b == long_value);
}

// A burst of changes with slow callbacks runs on a bounded number of threads, and the newest value
// of the tag still arrives.
TEST_F(TagfTest, ABurstOfChangesRunsOnABoundedPool) {
  std::atomic<int> running = 0;
  // The highest number of callbacks seen running at one time, to be compared with the size of the
  // pool.
  std::atomic<int> most = 0;
  std::atomic<std::int64_t> last = -1;
  std::latch done(1);
  constexpr int kChanges = 2000;
  auto subscriber = NewClient();
  ASSERT_TRUE(subscriber);
  ASSERT_TRUE((*subscriber)
                  ->SubscribeCallback([&](const std::string&, const std::string&, const std::string&, Value val,
                                          std::uint16_t, std::uint64_t) {
                    const int now = ++running;
                    int seen = most.load();
                    // Raises the peak without a lock. With now 3 and seen 2, another thread may
                    // store 4 first; the exchange then fails, loads 4 into seen and the loop ends.
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    std::this_thread::yield();
                    // The newest value is 1999. The exchange lets just its first delivery count
                    // down, since taking a latch below zero is undefined.
                    if (val.i == kChanges - 1 && last.exchange(val.i) != val.i) done.count_down();
                    --running;
                  }));
  ASSERT_TRUE((*subscriber)->Subscribe("p", "s", "+"));
  auto provider = Provider();
  for (int n = 0; n < kChanges; ++n) {
    // Spreads 2000 changes over 50 tags, 40 for each; the last, 1999, goes to t49.
    ASSERT_TRUE(provider->Publish("p", "s", "t" + std::to_string(n % 50), NewValue(n), kInt32, 1));
  }
  done.wait();
  // Ends the client while the counters that its callback refers to still exist, and lets the
  // callbacks in progress finish before the peak is read.
  subscriber->reset();
  EXPECT_LE(most.load(), static_cast<int>(Tagf::kCallbackWorkers));
  EXPECT_GE(most.load(), 1);
}

TEST_F(TagfTest, ACallbackMayEndItsOwnClient) {
  std::latch ended(1);
  auto made = NewClient();
  ASSERT_TRUE(made);
  Tagf* subscriber = made->get();
  ASSERT_TRUE(subscriber->SubscribeCallback(
      [&](const std::string&, const std::string&, const std::string&, Value, std::uint16_t, std::uint64_t) {
        // Delete succeeds once and later callbacks get an error, so the latch is counted down a
        // single time.
        if (subscriber->Delete()) ended.count_down();
      }));
  ASSERT_TRUE(subscriber->Subscribe("+", "+", "+"));
  auto provider = Provider();
  for (int n = 0; n < 100; ++n) ASSERT_TRUE(provider->Publish("p", "s", "t", NewValue(n), kInt32, 1));
  ended.wait();
  // Delete has dropped the bus client, but the Tagf object lives on until its owner resets it.
  EXPECT_EQ(subscriber->client(), nullptr);
  made->reset();
}

// A callback ends its own client while another callback still runs and the owner destroys the
// client from a third thread: the destruction waits for both callbacks instead of freeing the
// client under them.
TEST_F(TagfTest, DestroyingTheClientWaitsForACallbackThatEndsIt) {
  using namespace std::chrono_literals;
  // The latches fix the order: slow is running, slow may finish, and the ending callback is about
  // to call Delete.
  std::latch slow_started(1);
  std::latch release_slow(1);
  std::latch deleting(1);
  std::atomic<bool> slow_done = false;
  std::atomic<bool> delete_done = false;
  auto made = NewClient();
  ASSERT_TRUE(made);
  std::unique_ptr<Tagf> owned = std::move(*made);
  // Callbacks use the raw pointer because the owner thread resets the unique_ptr while they run.
  Tagf* subscriber = owned.get();
  ASSERT_TRUE(subscriber->SubscribeCallback(
      [&](const std::string&, const std::string&, const std::string& tag, Value, std::uint16_t, std::uint64_t) {
        if (tag == "slow") {
          slow_started.count_down();
          release_slow.wait();
          slow_done = true;
        } else if (tag == "end") {
          deleting.count_down();
          (void)subscriber->Delete();
          // Set after Delete returns, so the flag also covers the part of the callback that runs
          // once the client has ended.
          delete_done = true;
        }
      }));
  ASSERT_TRUE(subscriber->Subscribe("p", "s", "+"));
  auto provider = Provider();
  ASSERT_TRUE(provider->Publish("p", "s", "slow", NewValue(1), kInt32, 1));
  // The slow callback must already be running when end is published, or Delete would have nothing
  // to wait for.
  slow_started.wait();
  ASSERT_TRUE(provider->Publish("p", "s", "end", NewValue(1), kInt32, 1));
  deleting.wait();
  // The delay lets the ending callback reach its wait for the slow one before the owner destroys
  // the client; the outcome must not depend on it.
  std::this_thread::sleep_for(50ms);
  std::atomic<bool> destroyed = false;
  // A plain bool is enough: the owner thread writes it and this thread reads it after join.
  bool callbacks_done_at_destruction = false;
  std::thread owner([&] {
    owned.reset();
    callbacks_done_at_destruction = slow_done && delete_done;
    destroyed = true;
  });
  std::this_thread::sleep_for(50ms);
  // The slow callback is still blocked on release_slow, so a finished destruction would mean it
  // had not been waited for.
  EXPECT_FALSE(destroyed) << "destroyed while a callback still ran";
  // Must come before join: the owner waits for the slow callback, which waits for this latch.
  release_slow.count_down();
  owner.join();
  EXPECT_TRUE(callbacks_done_at_destruction);
}

}  // namespace
}  // namespace voq::vartek
