// The trimmer gives memory back once activity stops, once per burst, and never while idle.
#include "pkg/remote/memory.h"

#include <gtest/gtest.h>

#include <chrono>

namespace voq::pkg::remote {
namespace {

TEST(MemoryTrimmerTest, TrimsOnceAfterEachBurstAndNeverWhileBusyOrIdle) {
  // The test makes every look itself.
  MemoryTrimmer trimmer(std::chrono::hours(1));
  EXPECT_FALSE(trimmer.Look()) << "idle from the start: nothing to give back";

  trimmer.Touch();
  EXPECT_FALSE(trimmer.Look()) << "activity since the last look";
  trimmer.Touch();
  EXPECT_FALSE(trimmer.Look()) << "still busy";
  EXPECT_TRUE(trimmer.Look()) << "quiet after a burst";
  EXPECT_FALSE(trimmer.Look()) << "a burst is trimmed once";

  trimmer.Touch();
  EXPECT_FALSE(trimmer.Look());
  EXPECT_TRUE(trimmer.Look());
}

}  // namespace
}  // namespace voq::pkg::remote
