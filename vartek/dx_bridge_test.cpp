/*
 * Checks the C bridge function by function, then its change walk, against a test bus that counts
 * library calls, can force the outcome of a coming call and logs slot lookups. The first group
 * calls the bridge on a bare client. The second feeds hand-made change records to
 * dx_proxy_callback, whose deliveries pass through a tag client's callback into a collector. Both
 * need the base fixture's setup to run before a client is made, and the client gone before its
 * teardown.
 */
#include "vartek/dx_bridge.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vartek/bus_test_fixture.h"

namespace voq::vartek {
namespace {

using zkdx::Op;

class BridgeTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    client_ = dx_new("bridge-test", nullptr);
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, so the client may still be null
    // here.
    if (client_ != nullptr) dx_destroy(client_);
    BusTest::TearDown();
  }

  // Publishes a value through another provider, as another program would.
  void PublishElsewhere(const std::string& topic, std::int32_t value, std::uint64_t ts = 42) {
    // A client of its own leaves client_ without a tag of the topic, so a later get_topic has to
    // take its consumer path.
    dx_t* other = dx_new("elsewhere", nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(dx_pub_topic_instant(other, topic.c_str(), &value, 4, kInt32, ts), 0);
    dx_destroy(other);
  }

  std::uint64_t LibraryCalls() {
    std::uint64_t total = 0;
    for (int op = 0; op < static_cast<int>(Op::kCount); ++op) total += zkdx::CallCount(static_cast<Op>(op));
    return total;
  }

  dx_t* client_ = nullptr;
};

TEST_F(BridgeTest, TopicExistFollowsTheEntryAndStaysBelowTheRoot) {
  EXPECT_FALSE(topic_exist("p/s/t"));
  ASSERT_EQ(set_topic_type(client_, "p/s/t", kInt32), 0);
  EXPECT_TRUE(topic_exist("p/s/t"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/p/s/t"));

  // A file beside the root must not be reachable through a topic.
  const std::string outside = root_ + "-outside";
  std::filesystem::create_directories(outside + "/x");
  std::ofstream(outside + "/x/y") << "z";
  const std::string escape = "../" + std::filesystem::path(outside).filename().string() + "/x/y";
  // The unchecked path does resolve to the file, so the refusal below comes from the topic check
  // and not from a missing file.
  EXPECT_TRUE(std::filesystem::exists(root_ + "/" + escape));
  EXPECT_FALSE(topic_exist(escape.c_str()));
  EXPECT_FALSE(topic_exist("p//t"));
  EXPECT_FALSE(topic_exist(""));
  std::filesystem::remove_all(outside);

  // The single level of this name is valid, but folder, slash and 5000 letters exceed the
  // 4096-byte path buffer, so the length check refuses it.
  const std::string too_long(5000, 'a');
  EXPECT_FALSE(topic_exist(too_long.c_str()));
}

TEST_F(BridgeTest, SetTopicTypeDeclaresOnceAndReplacesOnAnotherType) {
  const std::uint64_t before = LibraryCalls();
  EXPECT_EQ(set_topic_type(client_, "p/s/t", 14), -4);
  EXPECT_EQ(LibraryCalls(), before);

  ASSERT_EQ(set_topic_type(client_, "p/s/t", kInt32), 0);
  dx_tag_t* declared = dx_get_tag(client_, "p/s/t");
  ASSERT_NE(declared, nullptr);
  EXPECT_EQ(set_topic_type(client_, "p/s/t", kInt32), 0);
  EXPECT_EQ(dx_get_tag(client_, "p/s/t"), declared);
  EXPECT_EQ(zkdx::CallCount(Op::kTagDestroy), 0u);
  EXPECT_EQ(zkdx::CallCount(Op::kTagProviderNew), 1u);

  ASSERT_EQ(set_topic_type(client_, "p/s/t", kDouble), 0);
  // Counts tell a replacement from a reuse; addresses could not, since a new tag may get the freed
  // one's address.
  EXPECT_EQ(zkdx::CallCount(Op::kTagDestroy), 1u);
  EXPECT_EQ(zkdx::CallCount(Op::kTagProviderNew), 2u);
  std::uint32_t type = 0;
  ASSERT_EQ(get_topic_type(client_, "p/s/t", &type), 0);
  EXPECT_EQ(type, kDouble);
}

TEST_F(BridgeTest, SetTopicTypeGivesTextsTheWholeBuffer) {
  // Whatever small size the library names for a text type, the tag holds 4000 bytes.
  zkdx::FailNext(Op::kGetValueSize, 7);
  ASSERT_EQ(set_topic_type(client_, "p/s/text", kString), 0);
  // 3999 letters and the terminating zero make 4000 bytes, which fills the tag's capacity exactly.
  const std::string text(3999, 'x');
  EXPECT_EQ(pub_topic(client_, "p/s/text", text.c_str(), 4000, kString, 1), 0);

  ::testing::internal::CaptureStderr();
  zkdx::FailNext(Op::kGetValueSize, 0);
  EXPECT_EQ(set_topic_type(client_, "p/s/none", kInt8), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zero value size\n");
  EXPECT_FALSE(topic_exist("p/s/none"));
}

TEST_F(BridgeTest, PubTopicChecksTheTypeOfAHeldTag) {
  ASSERT_EQ(set_topic_type(client_, "p/s/f", kFloat), 0);
  const std::int32_t three = 3;
  EXPECT_EQ(pub_topic(client_, "p/s/f", &three, 4, kInt32, 1), -2);
  EXPECT_EQ(zkdx::CallCount(Op::kPubTopicInstant), 0u);

  // A topic the client does not hold goes straight to the library, whose result is passed on.
  EXPECT_EQ(pub_topic(client_, "p/s/other", &three, 4, kInt32, 1), 0);
  zkdx::FailNext(Op::kPubTopicInstant, -7);
  EXPECT_EQ(pub_topic(client_, "p/s/other", &three, 4, kInt32, 1), -7);
  EXPECT_EQ(pub_topic(client_, "p/s/other", &three, 4, 14, 1), -1);
}

TEST_F(BridgeTest, GetTopicReadsThroughAConsumerThatStays) {
  std::array<std::uint8_t, DX_VALUE_BUFFER_SIZE> buffer{};
  std::uint32_t size = 0;
  std::uint32_t type = 0;
  std::uint64_t ts = 0;
  // With neither a tag nor an entry, get_topic gives up before creating a consumer, so asking for
  // a missing topic leaves none behind.
  EXPECT_EQ(get_topic(client_, "p/s/t", buffer.data(), 4000, &size, &type, &ts), -1);
  EXPECT_EQ(zkdx::CallCount(Op::kTagConsumerNew), 0u);

  PublishElsewhere("p/s/t", 1234, 99);
  ASSERT_EQ(get_topic(client_, "p/s/t", buffer.data(), 4000, &size, &type, &ts), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(type, static_cast<std::uint32_t>(kInt32));
  EXPECT_EQ(ts, 99u);
  std::int32_t value = 0;
  std::memcpy(&value, buffer.data(), 4);
  EXPECT_EQ(value, 1234);
  // The second read finds the consumer through dx_get_tag. It succeeds on an already read value
  // because get_topic, unlike the change walk, does not ask dx_tag_need_read.
  ASSERT_EQ(get_topic(client_, "p/s/t", buffer.data(), 4000, &size, &type, &ts), 0);
  EXPECT_EQ(zkdx::CallCount(Op::kTagConsumerNew), 1u);
  // The consumer also answers get_topic_type now.
  ASSERT_EQ(get_topic_type(client_, "p/s/t", &type), 0);
}

TEST_F(BridgeTest, GetTopicFailures) {
  std::array<std::uint8_t, DX_VALUE_BUFFER_SIZE> buffer{};
  std::uint32_t size = 0;
  std::uint32_t type = 0;
  std::uint64_t ts = 0;
  // Declared but never published: the size is 0.
  ASSERT_EQ(set_topic_type(client_, "p/s/empty", kInt32), 0);
  EXPECT_EQ(get_topic(client_, "p/s/empty", buffer.data(), 4000, &size, &type, &ts), -1);

  // Larger than the buffer: refused, nothing written past it.
  const std::vector<std::uint8_t> big(4001, 0xAB);
  // Injected straight into the bus, since set_topic_type caps a tag at 4000 bytes; 4001 is one
  // over the caller's buffer.
  ASSERT_EQ(zkdx::InjectEntry("p/s/big", kBytearray, big, 1), 0);
  EXPECT_EQ(get_topic(client_, "p/s/big", buffer.data(), 4000, &size, &type, &ts), -1);

  // A type the bridge does not know.
  ASSERT_EQ(zkdx::InjectEntry("p/s/odd", 14, big, 1), 0);
  EXPECT_EQ(get_topic(client_, "p/s/odd", buffer.data(), 4000, &size, &type, &ts), -1);

  // A read whose status is not "fresh".
  PublishElsewhere("p/s/t", 1);
  zkdx::FailNext(Op::kTagRead, 0);
  EXPECT_EQ(get_topic(client_, "p/s/t", buffer.data(), 4000, &size, &type, &ts), -1);

  PublishElsewhere("p/s/u", 1);
  ::testing::internal::CaptureStderr();
  // A fresh topic is needed: the read of p/s/t above already made its consumer, so that topic
  // would skip this call.
  zkdx::FailNext(Op::kTagConsumerNew);
  EXPECT_EQ(get_topic(client_, "p/s/u", buffer.data(), 4000, &size, &type, &ts), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "dx_tag_consumer_new fail\n");
}

TEST_F(BridgeTest, DelTopic) {
  EXPECT_EQ(del_topic(client_, "p/s/none"), 0);
  EXPECT_EQ(zkdx::CallCount(Op::kTagDestroy), 0u);
  ASSERT_EQ(set_topic_type(client_, "p/s/t", kInt8), 0);
  zkdx::FailNext(Op::kTagDestroy, -9);
  EXPECT_EQ(del_topic(client_, "p/s/t"), -9);
  EXPECT_EQ(del_topic(client_, "p/s/t"), 0);
  EXPECT_FALSE(topic_exist("p/s/t"));
  std::uint32_t type = 0;
  EXPECT_EQ(get_topic_type(client_, "p/s/t", &type), -1);
}

TEST_F(BridgeTest, TopicListIsNewlineSeparatedWithoutATrailingNewline) {
  auto list = [] {
    char* text = get_topic_list();
    EXPECT_NE(text, nullptr);
    std::string copy = text != nullptr ? text : "(none)";
    free_topic_list(text);
    return copy;
  };
  EXPECT_EQ(list(), "");
  ASSERT_EQ(set_topic_type(client_, "a/b/c", kInt8), 0);
  EXPECT_EQ(list(), "a/b/c");
  ASSERT_EQ(set_topic_type(client_, "a/b/d", kInt8), 0);
  // Two topics of 5 characters need 1 + 6 + 6 = 13 bytes; 12 are written, then the last newline,
  // at index 11, becomes the terminating zero.
  EXPECT_EQ(list(), "a/b/c\na/b/d");
}

// The change walk, driven directly with hand-made change records.
class WalkTest : public BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    auto made = NewClient();
    ASSERT_TRUE(made.has_value());
    tagf_ = std::move(*made);
    ASSERT_TRUE(tagf_->SubscribeCallback(collector_.Callback()));
  }
  void TearDown() override {
    tagf_.reset();
    BusTest::TearDown();
  }

  // A consumer tag of the topic in the walked client, with an unread value.
  void Hold(const std::string& topic, std::uint32_t type, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(zkdx::InjectEntry(topic, type, bytes, 7), 0);
    ASSERT_NE(dx_tag_consumer_new(tagf_->client(), topic.c_str()), nullptr);
  }

  void Walk(const std::array<std::uint8_t, DX_CHANGE_RECORD_SIZE>& record) {
    dx_proxy_callback(tagf_->client(), record.data(), tagf_.get());
  }

  // Builds a record of kind 1 in which slot n is bit n % 8 of byte 1 + n / 8: slot 77 becomes bit
  // 5 of byte 10. Slots must be below DX_SLOT_COUNT; a repeated slot changes nothing.
  static std::array<std::uint8_t, DX_CHANGE_RECORD_SIZE> RecordOf(std::initializer_list<std::uint32_t> slots) {
    std::array<std::uint8_t, DX_CHANGE_RECORD_SIZE> record{};
    record[0] = 1;
    for (std::uint32_t slot : slots) record[1 + slot / 8] |= static_cast<std::uint8_t>(1u << (slot % 8));
    return record;
  }

  // What the walks so far delivered, once their callbacks have run.
  std::vector<Change> Delivered() {
    // Without the wait, a test that expects no change could pass merely because a callback was
    // still pending.
    tagf_->WaitCallbacks();
    return collector_.All();
  }

  // A topic of the form p/s/<stem>N that lies in the given slot.
  static std::string TopicInSlot(std::uint32_t slot, const std::string& stem) {
    for (int n = 0;; ++n) {
      std::string topic = "p/s/" + stem + std::to_string(n);
      if (zkdx::SlotOf(topic) == slot) return topic;
    }
  }

  // Declared before tagf_ and so destroyed after it, because the subscribed callback holds a
  // pointer to the collector.
  Collector collector_;
  std::unique_ptr<Tagf> tagf_;
};

TEST_F(WalkTest, OnlyTagRecordsAreWalked) {
  for (std::uint8_t kind : {0, 2}) {
    // Slot bits are set on purpose, so the empty lookup log shows that the kind byte alone stopped
    // the walk.
    auto record = RecordOf({0, 1023});
    record[0] = kind;
    Walk(record);
  }
  EXPECT_TRUE(zkdx::LookupLog().empty());
}

TEST_F(WalkTest, OnlySlotsWhoseBitIsSetAreLookedUp) {
  std::array<std::uint8_t, DX_CHANGE_RECORD_SIZE> record{};
  record[0] = 1;
  // The kind byte comes first, so this is bitmap byte 127 with bit 7 set: 127 * 8 + 7 = 1023.
  record[128] = 128;
  Walk(record);
  EXPECT_EQ(zkdx::LookupLog(), std::vector<std::uint32_t>{1023});

  zkdx::ClearLookupLog();
  record.fill(0);
  record[0] = 1;
  record[1] = 1;
  Walk(record);
  EXPECT_EQ(zkdx::LookupLog(), std::vector<std::uint32_t>{0});

  zkdx::ClearLookupLog();
  record.fill(0xFF);
  record[0] = 1;
  Walk(record);
  std::vector<std::uint32_t> every(DX_SLOT_COUNT);
  for (std::uint32_t n = 0; n < DX_SLOT_COUNT; ++n) every[n] = n;
  EXPECT_EQ(zkdx::LookupLog(), every);
}

// Five tags share one slot and so one chain of nodes. Four are already read, of unknown type, too
// large or without a value; each must be passed over without ending the walk, so that the good one
// arrives wherever it stands.
TEST_F(WalkTest, UnreadableNodesAreSkippedAndTheWalkGoesOn) {
  const std::uint32_t slot = 77;
  const std::string good = TopicInSlot(slot, "good");
  const std::string read = TopicInSlot(slot, "read");
  const std::string odd = TopicInSlot(slot, "odd");
  const std::string big = TopicInSlot(slot, "big");
  const std::string empty = TopicInSlot(slot, "empty");
  Hold(good, kInt16, {0x01, 0x02});
  Hold(read, kInt8, {0x05});
  Hold(odd, 14, {0x01});
  Hold(big, kBytearray, std::vector<std::uint8_t>(4001, 0xCD));
  ASSERT_EQ(set_topic_type(tagf_->client(), empty.c_str(), kUint8), 0);  // held, never published
  // Read once, so its value is no longer unread.
  std::array<std::uint8_t, DX_VALUE_BUFFER_SIZE> buffer{};
  std::uint32_t size = 0;
  std::uint32_t type = 0;
  std::uint64_t ts = 0;
  // get_topic finds the consumer that Hold made, so this read clears the unread mark that the walk
  // looks for.
  ASSERT_EQ(get_topic(tagf_->client(), read.c_str(), buffer.data(), 4000, &size, &type, &ts), 0);

  ::testing::internal::CaptureStderr();
  Walk(RecordOf({slot}));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // The skip counter lasts for the whole process and prints only at 1, 2, 4, 8 and so on. No other
  // walk in these tests meets an oversized tag; adding some could move this skip to a silent count
  // such as 3.
  EXPECT_NE(errors.find("tag " + big + " holds 4001 bytes, more than the 4000-byte buffer; skipped"), std::string::npos)
      << errors;

  const auto changes = Delivered();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].tag, good.substr(4));
  EXPECT_EQ(changes[0].valType, kInt16);
  EXPECT_EQ(changes[0].val.i, 0x0201);
  EXPECT_EQ(changes[0].ts, 7u);
}

TEST_F(WalkTest, AReadThatIsNotFreshDeliversNothing) {
  Hold("p/s/t", kInt8, {0x01});
  zkdx::FailNext(Op::kTagRead, 0);
  Walk(RecordOf({zkdx::SlotOf("p/s/t")}));
  zkdx::FailNext(Op::kTagRead, -1);
  Walk(RecordOf({zkdx::SlotOf("p/s/t")}));
  EXPECT_TRUE(Delivered().empty());
}

TEST_F(WalkTest, TopicsNeedThreePartsAndKeepTheFirstThree) {
  Hold("a/b", kInt8, {0x01});
  Hold("x/y/z/w", kInt8, {0x02});
  // a/b has two parts and is dropped; x/y/z/w is delivered without its fourth part, and the value
  // 2 confirms which topic came through.
  Walk(RecordOf({zkdx::SlotOf("a/b"), zkdx::SlotOf("x/y/z/w")}));
  const auto changes = Delivered();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].prv, "x");
  EXPECT_EQ(changes[0].src, "y");
  EXPECT_EQ(changes[0].tag, "z");
  EXPECT_EQ(changes[0].val.i, 2);
}

}  // namespace
}  // namespace voq::vartek
