#include "internal/task/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/task/wait_group.h"

namespace voq::internal::task {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  auto grandchild = Context::WithTimeout(child, 1h);
  child->cancel();
  EXPECT_FALSE(root->done());
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->err(), "context canceled");
  EXPECT_EQ(root->err(), "");
  Context::Background()->cancel();
  EXPECT_FALSE(Context::Background()->done());
}

TEST(Context, DeadlineEndsWaitsAndInheritsParentsDeadline) {
  auto parent = Context::WithTimeout(Context::Background(), 50ms);
  auto child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child->deadline());
  EXPECT_EQ(*child->deadline(), *parent->deadline());
  EXPECT_TRUE(child->wait_for(10s));
  EXPECT_EQ(child->err(), "context deadline exceeded");
  EXPECT_EQ(parent->err(), "context deadline exceeded");
  auto past = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past->done());
}

TEST(Context, HooksRunOnceAndUnregister) {
  auto context = Context::WithCancel(nullptr);
  std::atomic<int> fired = 0, removed = 0;
  auto hook = context->on_cancel([&] { ++fired; });
  {
    auto gone = context->on_cancel([&] { ++removed; });
  }
  context->cancel();
  context->cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(removed, 0);
  auto late = context->on_cancel([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(Context, ManyShortLivedChildrenDoNotAccumulateInParent) {
  auto parent = Context::WithCancel(nullptr);
  for (int i = 0; i < 10000; ++i) {
    auto child = Context::WithCancel(parent);
    child->cancel();
  }
  std::atomic<int> fired = 0;
  auto hook = parent->on_cancel([&] { ++fired; });
  parent->cancel();
  EXPECT_EQ(fired, 1);
}

TEST(WaitGroup, WaitsForAllAndBoundsByContext) {
  WaitGroup group;
  group.add(2);
  std::thread a([&] { std::this_thread::sleep_for(20ms); group.done(); });
  std::thread b([&] { group.done(); });
  group.wait();
  a.join();
  b.join();
  group.add();
  auto context = Context::WithTimeout(nullptr, 30ms);
  EXPECT_FALSE(group.wait(context));
  group.done();
  EXPECT_TRUE(group.wait(Context::Background()));
}

}  // namespace
}  // namespace voq::internal::task
