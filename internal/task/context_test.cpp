#include "internal/task/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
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

TEST(Context, AChildOfAParentWhoseDeadlineHasPassedEndsWithItsParent) {
  // The one deadline thread is held in another context's hook while the parent's deadline passes:
  // the parent is not ended yet, and its new child must not end before it.
  std::latch holding(1);
  std::latch release(1);
  const auto self = std::this_thread::get_id();
  ContextPtr holder;
  Context::Hook hold;
  // A holder that ended before its hook was in runs the hook here: try again with more time.
  for (auto timeout = 1ms;; timeout *= 2) {
    auto ran_here = std::make_shared<bool>(false);
    holder = Context::WithTimeout(Context::Background(), timeout);
    hold = holder->on_cancel([&holding, &release, self, ran_here] {
      if (std::this_thread::get_id() == self) {
        *ran_here = true;
        return;
      }
      holding.count_down();
      release.wait();
    });
    if (!*ran_here) break;
  }
  holding.wait();
  ContextPtr parent;
  // A parent whose time passed while it was made ends at once: try again with more time.
  for (auto timeout = 1ms;; timeout *= 2) {
    parent = Context::WithTimeout(Context::Background(), timeout);
    if (!parent->done()) break;
  }
  // The parent's deadline passes while its timer is held up behind the holder's hook.
  std::this_thread::sleep_until(*parent->deadline() + 1ms);
  auto child = Context::WithTimeout(parent, 1h);
  EXPECT_FALSE(parent->done());
  EXPECT_FALSE(child->done()) << "the child ended before its parent";
  release.count_down();
  EXPECT_TRUE(child->wait_for(10s));
  EXPECT_EQ(parent->err(), "context deadline exceeded");
  EXPECT_EQ(child->err(), "context deadline exceeded");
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
