/*
 * Runs daemons in several modes on a test bus: a device client publishes, and the checks look at
 * what a daemon reads, what its listeners hear or what the device reads back. Daemons made in one
 * test share the hub's two clients, so a newer one can take the change callback over from an older
 * one, and several tests depend on that. Changes arrive asynchronously, so a test settles the bus,
 * waits on a listener or polls before it expects a value.
 */
#include "corvane/pellix/hubd/pellixd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "corvane/pellix/hubd/pellixd_test_fixture.h"
#include "testing/support/support.h"

namespace voq::corvane::pellix::hubd {
namespace {

using voq::internal::task::Context;
using voq::testing::support::Eventually;

TEST_F(PellixdTest, CacheModeFillsFromAnotherClientsValues) {
  Running hub(Make("cache"));
  std::vector<std::string> topics;
  for (int n = 0; n < 5; ++n) topics.push_back("dev/s/t" + std::to_string(n));
  // Listening starts before the first publish, so that no change can slip by unheard. Each tag tN
  // then carries the value N, which would show values landing under the wrong topic.
  auto names = hub->TagOnChangedListener(Context::Background(), topics);
  for (int n = 0; n < 5; ++n) PublishFromDevice("t" + std::to_string(n), n, 1'700'000'000'000);

  std::set<std::string> heard;
  // A topic may be announced more than once, so the loop counts distinct names and not pops. The
  // one-minute context turns a lost change into a failure instead of a hang.
  while (heard.size() < topics.size()) {
    auto name = names->Pop(Context::WithTimeout(Context::Background(), std::chrono::minutes(1)));
    ASSERT_TRUE(name);
    heard.insert(*name);
  }
  EXPECT_EQ(heard, std::set<std::string>(topics.begin(), topics.end()));
  for (int n = 0; n < 5; ++n) {
    const auto value = hub->Read(topics[n]);
    EXPECT_EQ(value.Value.number_text(), std::to_string(n));
    EXPECT_EQ(value.AtMs, 1'700'000'000'000u);  // kept as the publisher stamped it
  }
  EXPECT_EQ(hub->ReadType("dev/s/t1"), vartek::kInt64);
  EXPECT_EQ(hub->ReadType("dev/s/none"), 0);
  // A topic without a value is left out of the bulk result: three asked for, two returned.
  EXPECT_EQ(hub->ReadBulk({"dev/s/t4", "dev/s/none", "dev/s/t0"}).size(), 2u);
  EXPECT_EQ(hub->Keys("dev", "s").size(), 5u);
  EXPECT_EQ(hub->ReadBySource("dev", "s").size(), 5u);
  EXPECT_TRUE(hub->Keys("dev", "x").empty());
}

TEST_F(PellixdTest, TheModes) {
  const struct {
    const char* mode;
    bool live;           // reads come from the bus
    bool keepsPrevious;  // no callback installed: the previous daemon's stays in force
  } cases[] = {
      {"dx", true, false},   {"none", true, false}, {"cache", false, false},
      {"Cache", true, true}, {"other", true, true}, {"", true, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new tag for each round, so that a value left on the bus by an earlier round cannot satisfy
    // a live read.
    const std::string tag = "m" + std::to_string(round++);
    // The order matters: the cache daemon installs its callback first, and the daemon under test
    // then replaces it or leaves it in place.
    auto previous = Make("cache");
    auto daemon = Make(c.mode);
    ASSERT_TRUE(previous && daemon);
    EXPECT_EQ(daemon->mode(), c.mode);
    EXPECT_EQ(daemon->dxMgmt()->dxMode(), c.live);
    PublishFromDevice(tag, 7);
    Settle();
    EXPECT_EQ(daemon->Read("dev/s/" + tag).Value.number_text(), "7");
    // The previous daemon reads only its own cache, so it shows the 7 only if its callback still
    // ran. After "dx" it stays empty; after "Cache", which installs nothing, the value lands
    // there.
    EXPECT_EQ(!previous->Read("dev/s/" + tag).Value.is_null(), c.keepsPrevious);
  }
}

TEST_F(PellixdTest, DxModeTellsListenersOfChangesAndReadsLive) {
  auto prior = Make("cache");  // its "+/+/+" subscription makes the bus report every change
  auto daemon = Make("dx");
  auto names = daemon->TagOnChangedListener(Context::Background(), {"dev/s/x"});
  PublishFromDevice("x", 3);
  Settle();
  // Heard from the change itself, not only from the half-second re-notification.
  auto name = names->TryPop();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "dev/s/x");
  EXPECT_EQ(daemon->Read("dev/s/x").Value.number_text(), "3");
}

TEST_F(PellixdTest, WithTheProviderClientAloneTheCacheHearsNothing) {
  // Make passes the subscriber as well, so this test calls NewPellixd itself. Settling before the
  // read makes the empty result more than a matter of timing.
  auto daemon = NewPellixd("cache", hub_.get());
  ASSERT_TRUE(daemon);
  PublishFromDevice("alone", 1);
  Settle();
  EXPECT_TRUE((*daemon)->Read("dev/s/alone").Value.is_null());
}

TEST_F(PellixdTest, PublishingConvertsByTheNamedType) {
  auto daemon = Make("dx");
  // Numbers outside the named type's range are clamped and not refused: 300 as int8 gives 127, -1
  // as uint8 gives 0, and 1e40 as float gives infinity. Plain "int" travels as a 64-bit integer,
  // the number 12 named a string becomes the text "12", and byte types are read from hex text, so
  // "0aff" gives the bytes 0A FF.
  const struct {
    const char* type;
    const char* value;
    const char* error;
    std::uint16_t code;
    vartek::Value expected;
  } cases[] = {
      {"int", "300", "", vartek::kInt64, vartek::NewValue(std::int64_t{300})},
      {"int8", "300", "", vartek::kInt8, vartek::NewValue(std::int8_t{127})},
      {"uint8", "-1", "", vartek::kUint8, vartek::NewValue(std::uint8_t{0})},
      {"float", "1e40", "", vartek::kFloat, vartek::NewValue(std::numeric_limits<float>::infinity())},
      {"raw", R"("0aff")", "", vartek::kRaw, vartek::NewValue(std::vector<std::uint8_t>{0x0A, 0xFF})},
      {"bytearray", R"("0aff")", "", vartek::kBytearray, vartek::NewValue(std::vector<std::uint8_t>{0x0A, 0xFF})},
      {"string", "12", "", vartek::kString, vartek::NewValue("12")},
      {"boolean", "true", "", vartek::kBoolean, vartek::NewValue(true)},
      {"raw", R"("zz")", "EncodeDxValue fail", 0, {}},
      {"word", "1", "EncodeDxValue fail", 0, {}},
      {"", "1", "EncodeDxValue fail", 0, {}},
      {"int32", "null", "publish nil data", 0, {}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    dx::HubData data;
    data.Module = "hub";
    data.Source = "s";
    data.Name = "p" + std::to_string(round++);
    data.DataType = c.type;
    data.Value = *model::JsonValue::Parse(c.value);
    data.AtMs = 1234;
    ASSERT_EQ(ErrorOf(daemon->Publish(data)), c.error);
    // A refused publish leaves no tag to read back.
    if (*c.error != '\0') continue;
    const auto read = device_->ReadTag("hub/s/" + data.Name);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->valType, c.code);
    EXPECT_EQ(read->ts, 1234u);
    // A bus value keeps its content in the member that belongs to its type, so only that member is
    // compared; the signed integers and booleans share one.
    switch (c.code) {
      case vartek::kInt64:
      case vartek::kInt8:
      case vartek::kBoolean:
        EXPECT_EQ(read->val.i, c.expected.i);
        break;
      case vartek::kUint8:
        EXPECT_EQ(read->val.u, c.expected.u);
        break;
      case vartek::kFloat:
        EXPECT_EQ(read->val.f, c.expected.f);
        break;
      case vartek::kString:
        EXPECT_EQ(read->val.s, c.expected.s);
        break;
      default:
        EXPECT_EQ(read->val.b, c.expected.b);
    }
  }
}

TEST_F(PellixdTest, APublishWithoutTimeIsStampedNow) {
  auto daemon = Make("cache");
  // Taken in microseconds before the publish, as the lower bound for the stamp. AtMs is left unset
  // below, which is what asks for the current time.
  const auto before = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  dx::HubData data;
  data.Module = "hub";
  data.Source = "s";
  data.Name = "now";
  data.DataType = "int32";
  data.Value = model::JsonValue::Int(5);
  ASSERT_EQ(ErrorOf(daemon->Publish(data)), "");
  const auto read = device_->ReadTag("hub/s/now");
  ASSERT_TRUE(read);
  EXPECT_GE(read->ts, before);
  // The bound is one hour in microseconds. Together with the lower bound it also pins the unit: a
  // stamp in milliseconds would fall far below the range and one in nanoseconds far above it.
  EXPECT_LT(read->ts, before + 3'600'000'000ULL);
}

TEST_F(PellixdTest, StopEndsRun) {
  auto daemon = Make("cache");
  // Starts as a failure, so the success checked below can only come from Run itself.
  Result<> result = Fail("not run");
  std::jthread running([&] { result = daemon->Run(1000); });
  // The stop may arrive before the new thread has entered Run; Run must return in that case too.
  daemon->Stop();
  running.join();
  EXPECT_TRUE(result.has_value());
  // Reads still work after the stop, and give an empty record because nothing was published.
  EXPECT_EQ(daemon->Read("dev/s/t0"), dx::HubData{});
}

TEST_F(PellixdTest, DaemonsReplacedWhileChangesFlow) {
  // Declared before the daemons, so it is destroyed after them and changes keep arriving through
  // every replacement.
  const ChangesFlowing flowing(*device_);
  const char* const modes[] = {"cache", "dx", "cache", "none", "Cache", "cache"};
  for (int round = 0; round < 24; ++round) {
    // Each daemon is stopped and destroyed at the end of its round, while its callback, if it
    // installed one, stays in force until a later daemon replaces it. Changes in between therefore
    // run the callback of a daemon that is already gone. The 24 rounds go through the six modes
    // four times.
    Running hub(Make(modes[round % std::size(modes)]));
    auto names = hub->TagOnChangedListener(Context::Background(), {"dev/s/flow1", "dev/s/flow2"});
    (void)hub->ReadBulk({"dev/s/flow1", "dev/s/flow2", "dev/s/flow3"});
    (void)hub->Read("dev/s/flow4");
    (void)hub->Keys("dev", "s");
    (void)names->TryPop();
  }
  Running last(Make("cache"));
  // Polls because changes never pause here, so there is no quiet point to wait for. The device
  // returns to flow7 every 20 publishes, so the new cache gets it without having seen the earlier
  // ones.
  EXPECT_TRUE(Eventually([&] { return !last->Read("dev/s/flow7").Value.is_null(); }));
}

}  // namespace
}  // namespace voq::corvane::pellix::hubd
