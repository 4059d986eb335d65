#pragma once
// What the daemon's tests share: a bus in a temporary folder with the hub's provider and
// subscriber clients and a device that publishes, and a daemon served on a thread of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "corvane/pellix/hubd/pellixd.h"
#include "vartek/bus_test_fixture.h"

namespace voq::corvane::pellix::hubd {

inline std::string ErrorOf(const Result<>& result) {
  return result ? "" : result.error().message();
}

// A daemon served on a thread of its own, stopped and joined when it goes.
class Running {
 public:
  explicit Running(std::unique_ptr<Pellixd> daemon, std::int64_t expiryMs = 60'000) : daemon_(std::move(daemon)) {
    thread_ = std::jthread([this, expiryMs] { result_ = daemon_->Run(expiryMs); });
  }
  ~Running() {
    daemon_->Stop();
    thread_.join();
    EXPECT_TRUE(result_.has_value());
  }
  Pellixd* operator->() { return daemon_.get(); }

 private:
  std::unique_ptr<Pellixd> daemon_;
  Result<> result_;
  std::jthread thread_;
};

// Publishes changes of the device's tags flow0 to flow19, back to back, until it goes.
class ChangesFlowing {
 public:
  explicit ChangesFlowing(vartek::Tagf& device)
      : thread_([&device](std::stop_token stop) {
          for (std::int64_t n = 0; !stop.stop_requested(); ++n) {
            (void)device.Publish("dev", "s", "flow" + std::to_string(n % 20), vartek::NewValue(n), vartek::kInt64, 0);
          }
        }) {}

 private:
  std::jthread thread_;
};

class PellixdTest : public vartek::BusTest {
 protected:
  void SetUp() override {
    BusTest::SetUp();
    hub_ = std::move(*vartek::NewClientProv("hub"));
    subscriber_ = std::move(*vartek::NewClient());
    device_ = std::move(*vartek::NewClientProv("dev"));
  }
  void TearDown() override {
    hub_.reset();
    subscriber_.reset();
    device_.reset();
    BusTest::TearDown();
  }

  std::unique_ptr<Pellixd> Make(const std::string& mode, PellixdOptions options = {}) {
    auto made = NewPellixd(mode, hub_.get(), subscriber_.get(), std::move(options));
    EXPECT_TRUE(made) << mode;
    return made ? std::move(*made) : nullptr;
  }
  void PublishFromDevice(const std::string& tag, std::int64_t number, std::uint64_t ts = 0) {
    ASSERT_TRUE(device_->Publish("dev", "s", tag, vartek::NewValue(number), vartek::kInt64, ts));
  }
  // Every change published so far has been through the installed callback.
  void Settle() {
    vartek::zkdx::WaitIdle();
    subscriber_->WaitCallbacks();
  }

  std::unique_ptr<vartek::Tagf> hub_;
  std::unique_ptr<vartek::Tagf> subscriber_;
  std::unique_ptr<vartek::Tagf> device_;
};

}  // namespace voq::corvane::pellix::hubd
