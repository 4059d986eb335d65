/*
 * Checks the rules that users of the channels rely on: error texts, limits, first-in first-out
 * order, the wait at 512 queued messages, and what removing or replacing a channel does to calls
 * already under way. Blocking calls run on a second thread, through Pending or a std::jthread,
 * while the test's own thread sends, removes or cancels to let them go. Two cases reach the
 * channels through Context, which passes listeners and requests straight on to them.
 */
#include "corvane/pellix/core/channel_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "corvane/pellix/core/context.h"
#include "testing/support/support.h"

namespace voq::corvane::pellix::core {
namespace {

using namespace std::chrono_literals;
using voq::testing::support::Eventually;
using TaskContext = voq::internal::task::Context;

std::string ErrorOf(const Result<>& result) {
  return result ? std::string() : result.error().message();
}
template <class T>
std::string ErrorOf(const Result<T>& result) {
  return result ? std::string() : result.error().message();
}

// Runs one blocking call on its own thread, so that a test can see whether it still waits.
class Pending {
 public:
  template <class Fn>
  explicit Pending(Fn fn)
      : thread_([this, fn] {
          // error_ is written before done_, so whoever has seen done_ true can read error_ without
          // a lock.
          error_ = ErrorOf(fn());
          done_ = true;
        }) {}
  // The join waits for the call to return, so a test must let its call go before the Pending
  // leaves scope.
  ~Pending() { thread_.join(); }
  [[nodiscard]] bool done() const { return done_; }
  std::string error() {
    EXPECT_TRUE(Eventually([&] { return done_.load(); }));
    return error_;
  }

 private:
  std::atomic<bool> done_{false};
  std::string error_;
  // Declared last: members are initialised in this order, and the thread may write the two above
  // as soon as it starts.
  std::thread thread_;
};

TEST(ChannelContextTest, UnknownNamesFailWithTheirTexts) {
  ChannelContext channels;
  EXPECT_EQ(ErrorOf(channels.SendSync("nobody", 1)), "Get bad module name :nobody when send message, do nothing");
  EXPECT_EQ(ErrorOf(channels.ReceiveSync("nobody", 0ms)), "failed to get channel for module(nobody)");
  EXPECT_EQ(ErrorOf(channels.ReceiveAsync("nobody")), "failed to get channel for module(nobody)");
  EXPECT_EQ(ErrorOf(channels.SendWaitResp("nobody", "m", 1, 0ms)), "bad request parent module name(nobody)");

  ::testing::internal::CaptureStderr();
  channels.Remove("nobody");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Failed to get channel, type:nobody"), std::string::npos);
  // Nothing broke: the map still works.
  channels.Add("m");
  ASSERT_TRUE(channels.SendSync("m", std::string("hello")));
  auto message = channels.ReceiveSync("m", 0ms);
  ASSERT_TRUE(message);
  EXPECT_EQ(std::any_cast<std::string>(*message), "hello");
}

TEST(ChannelContextTest, ReceivingWaitsAtMostTheLimit) {
  ChannelContext channels;
  channels.Add("m");
  EXPECT_EQ(ErrorOf(channels.ReceiveSync("m", 0ms)), "timeout to receive");
  EXPECT_EQ(ErrorOf(channels.ReceiveSync("m", 20ms)), "timeout to receive");

  Pending receiver([&] { return channels.ReceiveSync("m", std::chrono::hours(1)); });
  ASSERT_TRUE(channels.SendSync("m", 7));
  EXPECT_EQ(receiver.error(), "");
}

TEST(ChannelContextTest, TheSendAfterAFullChannelWaitsForRoom) {
  ChannelContext channels;
  channels.Add("m");
  for (int n = 0; n < 512; ++n) ASSERT_TRUE(channels.SendSync("m", n));
  // Messages 0 to 511 fill the channel, so this one, the 513th, has to wait.
  Pending sender([&] { return channels.SendSync("m", 512); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sender.done());
  auto first = channels.ReceiveSync("m", 0ms);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::any_cast<int>(*first), 0);
  EXPECT_EQ(sender.error(), "");
}

TEST(ChannelContextTest, RemovingAChannelEndsItsWaitingSenderAndReceiver) {
  ChannelContext channels;
  channels.Add("full");
  for (int n = 0; n < 512; ++n) ASSERT_TRUE(channels.SendSync("full", n));
  channels.Add("empty");
  Pending sender([&] { return channels.SendSync("full", 512); });
  Pending receiver([&] { return channels.ReceiveSync("empty", std::chrono::hours(1)); });
  // The sleep makes it likely that both calls are already waiting. A call that comes late finds
  // its name gone, which gives the same text, so the result does not depend on timing.
  std::this_thread::sleep_for(20ms);
  channels.Remove("full");
  channels.Remove("empty");
  EXPECT_EQ(sender.error(), "Get bad module name :full when send message, do nothing");
  EXPECT_EQ(receiver.error(), "failed to get channel for module(empty)");
}

TEST(ChannelContextTest, AddReplacesAChannelAndLeavesTheOldOneOpen) {
  ChannelContext channels;
  channels.Add("m");
  auto old = channels.ReceiveAsync("m");
  ASSERT_TRUE(old);
  channels.Add("m");
  ASSERT_TRUE(channels.SendSync("m", 1));
  // The handle taken before the second Add still refers to the first channel, while message 1 went
  // to the second; hence it is open with a count of 0.
  EXPECT_FALSE((*old)->Closed());
  EXPECT_EQ((*old)->Count(), 0u);
  EXPECT_TRUE(channels.ReceiveSync("m", 0ms));
}

TEST(ChannelContextTest, ARequestTakesTheNextMessageOfTheParentAsItsAnswer) {
  ChannelContext channels;
  channels.Add("caller");
  channels.Add("module");
  std::jthread responder([&] {
    auto request = channels.ReceiveSync("module", std::chrono::minutes(1));
    if (request) (void)channels.SendSync("caller", std::any_cast<int>(*request) + 1);
  });
  // A limit of 0 means 5 s here, not an immediate return, so the responder has time to take 41 and
  // send back 42.
  auto answer = channels.SendWaitResp("caller", "module", 41, 0ms);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(std::any_cast<int>(*answer), 42);

  EXPECT_EQ(ErrorOf(channels.SendWaitResp("caller", "absent", 1, 0ms)),
            "Get bad module name :absent when send message, do nothing");
}

TEST(ChannelContextTest, ARequestWithoutAnswerTimesOutAfterFiveSeconds) {
  Context context(TaskContext::WithCancel(TaskContext::Background()));
  context.AddMessageListener("caller");
  context.AddMessageListener("module");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ErrorOf(context.SendnRecv("caller", "module", 1)), "timeout to get response");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ChannelContextTest, ARequestWhoseParentGoesAwayGetsAnEmptyAnswer) {
  ChannelContext channels;
  channels.Add("caller");
  channels.Add("module");
  std::jthread remover([&] {
    // Taking the request first means that the send has gone through before the parent's channel is
    // closed.
    if (channels.ReceiveSync("module", std::chrono::minutes(1))) channels.Remove("caller");
  });
  auto answer = channels.SendWaitResp("caller", "module", 1, std::chrono::minutes(1));
  ASSERT_TRUE(answer) << answer.error().message();
  // A closed parent channel counts as an answer without a value, not as an error, so a caller must
  // check has_value before casting.
  EXPECT_FALSE(answer->has_value());
}

TEST(ChannelContextTest, CancelClosesEveryChannel) {
  Context context(TaskContext::WithCancel(TaskContext::Background()));
  context.AddMessageListener("a");
  context.AddMessageListener("b");
  ASSERT_TRUE(context.SendMessage("a", 1));
  auto receiver = context.GetMessageReceiver("a");
  ASSERT_TRUE(receiver);
  std::optional<Message> first;
  // Starts with a value, so that the empty result checked below can only come from the second
  // Receive.
  std::optional<Message> end = Message(0);
  std::jthread reader([&] {
    // This context is not the one the test cancels, so the second Receive has to be released by
    // the closing of the channel.
    first = (*receiver)->Receive(TaskContext::Background());
    end = (*receiver)->Receive(TaskContext::Background());
  });
  context.Cancel();
  reader.join();
  EXPECT_TRUE(first);
  EXPECT_FALSE(end);
  EXPECT_TRUE(context.Done());
  EXPECT_EQ(context.Err(), "context canceled");
  EXPECT_EQ(ErrorOf(context.RecvMessage("b")), "failed to get channel for module(b)");
}

}  // namespace
}  // namespace voq::corvane::pellix::core
