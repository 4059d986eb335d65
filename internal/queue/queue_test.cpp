#include "internal/queue/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace voq::internal::queue {
namespace {

using namespace std::chrono_literals;
using task::Context;

TEST(Queue, OrderAndNonBlockingPushOnFull) {
  Queue<int> q(2);
  q.Push(1);
  ASSERT_TRUE(q.Pushv2(2));
  auto full = q.Pushv2(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "full");
  EXPECT_EQ(q.Count(), 2u);
  EXPECT_EQ(q.Pop(Context::Background()), 1);
  EXPECT_EQ(q.Pop(Context::Background()), 2);
  EXPECT_EQ(q.Capacity(), 2u);
}

TEST(Queue, BlockingPushWaitsForRoom) {
  Queue<int> q(1);
  q.Push(1);
  std::atomic<bool> pushed = false;
  std::thread producer([&] {
    q.Push(2);
    pushed = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(q.Pop(Context::Background()), 1);
  producer.join();
  EXPECT_TRUE(pushed);
  EXPECT_EQ(q.Pop(Context::Background()), 2);
}

TEST(Queue, ContextBoundOperations) {
  Queue<int> q(1);
  q.Push(1);
  auto ended = Context::WithCancel(nullptr);
  ended->cancel();
  EXPECT_FALSE(q.PushCtx(ended, 9));  // full and ended: dropped
  EXPECT_EQ(q.Count(), 1u);

  auto later = Context::WithTimeout(nullptr, 30ms);
  EXPECT_FALSE(q.PushCtx(later, 9));  // waits, then drops
  EXPECT_EQ(q.Pop(Context::Background()), 1);

  EXPECT_EQ(q.Pop(ended), std::nullopt);  // empty and ended: at once
  auto waiting = Context::WithCancel(nullptr);
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    waiting->cancel();
  });
  EXPECT_EQ(q.Pop(waiting), std::nullopt);
  canceller.join();
}

// Offers never wait: past the room they line up, go in as pops make room, in the order offered,
// and tell their producer on the popping thread; a withdrawn offer and a closed queue's line are
// dropped without a word.
TEST(Queue, OffersLineUpForRoomInOrder) {
  using Offered = Queue<int>::Offered;
  Queue<int> q(2);
  std::vector<int> admitted;
  auto offer = [&](int value, Queue<int>::Ticket* ticket) {
    return q.Offer(value, [&admitted, value] { admitted.push_back(value); }, ticket);
  };
  Queue<int>::Ticket ticket = 0, third = 0, fourth = 0, fifth = 0;
  EXPECT_EQ(offer(1, &ticket), Offered::kAdded);
  EXPECT_EQ(offer(2, &ticket), Offered::kAdded);
  EXPECT_EQ(offer(3, &third), Offered::kWaiting);
  EXPECT_EQ(offer(4, &fourth), Offered::kWaiting);
  EXPECT_EQ(offer(5, &fifth), Offered::kWaiting);
  EXPECT_TRUE(q.Withdraw(fourth));
  EXPECT_FALSE(q.Withdraw(fourth));
  EXPECT_EQ(q.Count(), 2u);

  EXPECT_EQ(q.Pop(Context::Background()), 1);
  EXPECT_EQ(admitted, std::vector<int>{3});
  EXPECT_FALSE(q.Withdraw(third)) << "already in";
  EXPECT_EQ(q.TryPop(), 2);
  EXPECT_EQ(admitted, (std::vector<int>{3, 5}));
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), 5);
  EXPECT_EQ(q.Count(), 0u);

  EXPECT_EQ(offer(6, &ticket), Offered::kAdded);
  EXPECT_EQ(offer(7, &ticket), Offered::kAdded);
  EXPECT_EQ(offer(8, &ticket), Offered::kWaiting);
  q.Close();
  EXPECT_EQ(offer(9, &ticket), Offered::kDropped);
  EXPECT_EQ(q.Pop(), 6);
  EXPECT_EQ(q.Pop(), 7);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(admitted, (std::vector<int>{3, 5}));
}

TEST(Queue, ManyProducersAndConsumersLoseNothing) {
  Queue<int> q(8);
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum = 0;
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&] {
      for (int i = 1; i <= kPerProducer; ++i) q.Push(i);
    });
  }
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerProducer; ++i) sum += *q.Pop(Context::Background());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum, 4L * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(Select, TakesFromEitherInTurnAndLeavesTheRestInItsQueue) {
  Queue<int> numbers(4);
  Queue<std::string> words(4);
  Select<int, std::string> select(numbers, words);
  numbers.Push(1);
  numbers.Push(2);
  numbers.Push(3);
  words.Push("a");
  std::vector<std::string> taken;
  for (int i = 0; i < 4; ++i) {
    auto value = select.Pop(Context::Background());
    ASSERT_TRUE(value);
    taken.push_back(value->index() == 0 ? std::to_string(std::get<0>(*value)) : std::get<1>(*value));
    if (i == 0) {
      EXPECT_EQ(numbers.Count(), 2u);  // only what was popped has left its queue
    }
  }
  // Neither queue starves the other, and each keeps its own order.
  EXPECT_EQ(taken, (std::vector<std::string>{"1", "a", "2", "3"}));
}

// An offer that goes in at once, and one let in from the line by the select's own take, wake the
// select as a push does.
TEST(Select, WakesForOffersAndTheirAdmission) {
  Queue<int> numbers(1);
  Queue<std::string> words(1);
  Select<int, std::string> select(numbers, words);
  Queue<int>::Ticket ticket = 0;
  int admitted = 0;
  for (int round = 0; round < 100; ++round) {
    std::thread producer([&] { EXPECT_EQ(numbers.Offer(round, [] {}, &ticket), Queue<int>::Offered::kAdded); });
    auto offered = select.Pop(Context::Background());
    producer.join();
    ASSERT_TRUE(offered);
    EXPECT_EQ(std::get<0>(*offered), round);
  }
  ASSERT_EQ(numbers.Offer(1, [] {}, &ticket), Queue<int>::Offered::kAdded);
  ASSERT_EQ(numbers.Offer(2, [&] { ++admitted; }, &ticket), Queue<int>::Offered::kWaiting);
  EXPECT_EQ(std::get<0>(*select.Pop(Context::Background())), 1);
  EXPECT_EQ(admitted, 1);
  auto waiting = Context::WithTimeout(Context::Background(), 5s);
  auto second = select.Pop(waiting);
  ASSERT_TRUE(second);
  EXPECT_EQ(std::get<0>(*second), 2);
}

TEST(Select, WakesForAPushToEitherQueueAndEndsWithTheContextOrBothQueues) {
  Queue<int> numbers(1);
  Queue<std::string> words(1);
  Select<int, std::string> select(numbers, words);
  for (int round = 0; round < 200; ++round) {
    std::thread producer([&] {
      if (round % 2 == 0) {
        numbers.Push(round);
      } else {
        words.Push(std::to_string(round));
      }
    });
    auto value = select.Pop(Context::Background());
    producer.join();
    ASSERT_TRUE(value);
    EXPECT_EQ(value->index(), static_cast<std::size_t>(round % 2));
  }

  auto waiting = Context::WithCancel(nullptr);
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    waiting->cancel();
  });
  EXPECT_EQ(select.Pop(waiting), std::nullopt);
  canceller.join();

  numbers.Close();
  words.Push("last");
  auto last = select.Pop(Context::Background());  // one closed queue leaves the other readable
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<1>(*last), "last");
  std::thread closer([&] { words.Close(); });
  EXPECT_EQ(select.Pop(Context::Background()), std::nullopt);
  closer.join();
}

// A task that also waits for events of its own (a publish's outcome) is woken without a value, and
// may leave the first queue alone while it cannot take more from it.
TEST(Select, WakeEndsOneWaitAndTheFirstQueueCanBeLeftAlone) {
  Queue<int> numbers(4);
  Queue<std::string> words(4);
  Select<int, std::string> select(numbers, words);
  std::thread waker([&] { select.Wake(); });
  EXPECT_EQ(select.Pop(Context::Background()), std::nullopt);
  waker.join();
  select.Wake();  // before the Pop: it ends the next one
  numbers.Push(1);
  EXPECT_EQ(select.Pop(Context::Background()), std::nullopt);

  words.Push("a");
  auto only_words = select.Pop(Context::Background(), false);
  ASSERT_TRUE(only_words);
  EXPECT_EQ(std::get<1>(*only_words), "a");
  EXPECT_EQ(numbers.Count(), 1u);
  std::thread pusher([&] { words.Push("b"); });
  auto next = select.Pop(Context::Background(), false);
  pusher.join();
  ASSERT_TRUE(next);
  EXPECT_EQ(std::get<1>(*next), "b");
  EXPECT_EQ(std::get<0>(*select.Pop(Context::Background())), 1);
}

}  // namespace
}  // namespace voq::internal::queue
