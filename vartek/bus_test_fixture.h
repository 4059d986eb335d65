#pragma once
// What the tag client's tests share: a bus whose entries live in a temporary folder, and a
// collector of change callbacks.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "testing/zkdx/zkdx.h"
#include "vartek/dx_bridge.h"
#include "vartek/tagf.h"

namespace voq::vartek {

namespace zkdx = voq::testing::zkdx;

class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zkdx-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    zkdx::SetRoot(root_);
    dx_bridge_set_shm_root(root_.c_str());
    zkdx::Reset();
  }
  void TearDown() override {
    zkdx::Reset();
    zkdx::SetRoot("");
    dx_bridge_set_shm_root(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  std::string root_;
};

struct Change {
  std::string prv;
  std::string src;
  std::string tag;
  Value val;
  std::uint16_t valType = 0;
  std::uint64_t ts = 0;
};

class Collector {
 public:
  OnTagCallback Callback() {
    return [this](const std::string& prv, const std::string& src, const std::string& tag, Value val,
                  std::uint16_t valType, std::uint64_t ts) {
      std::lock_guard lock(mutex_);
      changes_.push_back(Change{prv, src, tag, std::move(val), valType, ts});
      arrived_.notify_all();
    };
  }

  // The first change of a tag; fails the test when none arrives within a minute (a lost change,
  // not a slow one: deliveries take microseconds).
  Change WaitFor(const std::string& tag) {
    std::unique_lock lock(mutex_);
    const Change* found = nullptr;
    const bool arrived = arrived_.wait_for(lock, std::chrono::minutes(1), [&] {
      for (const auto& change : changes_) {
        if (change.tag == tag) {
          found = &change;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(arrived) << "no change of " << tag;
    return arrived ? *found : Change{};
  }

  std::vector<Change> All() {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Change> changes_;
};

}  // namespace voq::vartek
