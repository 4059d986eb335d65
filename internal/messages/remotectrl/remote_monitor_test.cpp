// The byte-count input on the real worker, with connections that send monitor reports through
// real IPC clients.
#include "internal/messages/remotectrl/remote_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/messages/output/test_fixture.h"
#include "internal/util/settings.h"
#include "pkg/ipc/client.h"
#include "pkg/ipc/metadata.h"
#include "pkg/remote/monitor.h"
#include "pkg/remote/worker.h"
#include "testing/support/support.h"

namespace voq::internal::messages::remotectrl {
namespace {

using namespace std::chrono_literals;
using task::Context;
using task::ContextPtr;
using ::voq::testing::support::Eventually;

constexpr std::int64_t kT1 = 1700000000;  // 2023-11-14T22:13:20Z
constexpr const char* kT1Text = "2023-11-14T22:13:20Z";
constexpr const char* kT2Text = "2023-11-14T23:13:25+01:00";  // kT1 + 5 s

// A cloud connection's monitor handler: sends the report that the test sets, every 50 ms.
class Reporter {
 public:
  // All three values change under one lock, so a report cannot pair the size of one message with
  // the time or state of another.
  void Set(std::int64_t size, const std::string& time, const std::string& state) {
    std::lock_guard lock(mutex_);
    size_ = size;
    time_ = time;
    state_ = state;
  }

  pkg::ipc::MonitorFunc Handler(std::string id) {
    return [this, id](const ContextPtr& context) {
      while (!context->done()) {
        pkg::ipc::MonitorResponse report;
        report.set_name(id);
        report.set_type("connection");
        {
          // Held only while the report is filled in, so a slow send does not block Set.
          std::lock_guard lock(mutex_);
          auto* state = report.add_items();
          state->set_name("last D2C message state");
          state->set_type("stringValue");
          // Both items carry the time, but the input reads it from the size item alone; here it
          // only completes the report.
          state->set_description(time_);
          state->set_stringdata(state_);
          auto* size = report.add_items();
          size->set_name("last D2C message size");
          size->set_type("integerValue");
          size->set_description(time_);
          size->set_intdata(size_);
        }
        (void)client.load()->SendMonitor(report);
        context->wait_for(50ms);
      }
    };
  }

  std::atomic<pkg::ipc::Client*> client{nullptr};

 private:
  std::mutex mutex_;
  std::int64_t size_ = 0;
  // With size 0 and an empty state the first reports count nothing, and the input does not parse
  // this time.
  std::string time_ = "0001-01-01T00:00:00Z";
  std::string state_;
};

class RemoteMonitorTest : public ::testing::Test {
 protected:
  // Each test gets its own directory and so its own sockets. The settings are replaced before the
  // worker is made, because its options are taken from them.
  void SetUp() override {
    char pattern[] = "/tmp/bytecount-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto setting = util::DefaultCloudSetting(false, "");
    setting.UnixSock = dir_ + "/connMgmt.sock";
    setting.RemoteCtrlUnixSock = dir_ + "/remotectrl.sock";
    util::SetCloudSettingForTesting(setting);
    pkg::remote::WorkerOptions options;
    options.unix_sock = setting.UnixSock;
    options.remote_ctrl_sock = setting.RemoteCtrlUnixSock;
    options.remote_api_prefix = setting.RemoteAPIPrefix;
    options.stop_bound = 1000ms;
    worker_ = pkg::remote::Worker::Manager(options);
    worker_->Start(dir_ + "/ready");
  }

  void TearDown() override {
    // The input goes first: Run returns only after Stop, so joining the runner earlier would hang.
    // The clients and the worker follow once no task of the input uses them. The input object
    // itself outlives the worker, which is harmless because the second Stop in its destructor
    // touches only its own flags and context.
    if (input_) input_->Stop();
    if (runner_.joinable()) runner_.join();
    clients_.clear();
    worker_->Stop();
    worker_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A registered connection whose monitor stream is open.
  Reporter& Connection(const std::string& id) {
    // A std::list keeps its elements in place as it grows, so the reference returned here and the
    // pointer captured by the handler stay valid when further connections are added.
    auto& reporter = reporters_.emplace_back();
    auto client = std::make_unique<pkg::ipc::Client>(dir_ + "/remotectrl.sock");
    // Stored before Connect, since the handler loads this pointer for its first report.
    reporter.client = client.get();
    client->SetMonitorHandler(reporter.Handler(id));
    EXPECT_TRUE(client->Connect(
        {{pkg::ipc::kMetadataType, {pkg::ipc::kTypeConnection}}, {pkg::ipc::kMetadataConnectionID, {id}}}, 100ms));
    clients_.push_back(std::move(client));
    // Waits for the stream to be open on the worker's side too, so that a test starts its input
    // with the connection ready to report.
    EXPECT_TRUE(Eventually([&] {
      auto entry = worker_->GetClientPool().Get(id);
      return entry && entry->MonitorStream.Load() != nullptr;
    }));
    return reporter;
  }

  void Start(std::int64_t interval) {
    // The input is told that "voq-1" is its own connection, so reports under that name must not
    // appear in the lists.
    input_ = std::make_unique<remoteMonitor>(queue_, logs_.log, *worker_, "voq-1");
    runner_ = std::jthread([this, interval] { input_->Run(interval); });
  }

  // The records of the next pushed list, checked for their fixed members.
  std::vector<tagservice::TagfResponse> Next() {
    // The bound turns a missing list into a failed test instead of one that hangs.
    auto list = queue_.Pop(Context::WithTimeout(Context::Background(), 30s));
    EXPECT_TRUE(list.has_value()) << "a list every interval";
    if (!list) return {};
    for (const auto& record : *list) {
      EXPECT_EQ(record.PrvdName, "remote-ctrl");
      EXPECT_EQ(record.TagName, "outputBytes");
      EXPECT_EQ(record.Type, "");
      EXPECT_NE(record.SrcName, "voq-1") << "the group's own connection is never counted";
      EXPECT_TRUE(record.Value.is_number_integer());
    }
    return *list;
  }

  // Lists until the bytes counted for id add up to at least `total`; the sum.
  std::int64_t CountUntil(const std::string& id, std::int64_t total, std::int64_t sum = 0) {
    // Gives up after 30 lists and returns what it has, so the caller's equality check fails on a
    // shortfall as well as on a surplus.
    for (int list = 0; list < 30 && sum < total; ++list) {
      for (const auto& record : Next()) {
        if (record.SrcName == id) sum += record.Value.get<std::int64_t>();
      }
    }
    return sum;
  }

  std::string dir_;
  std::unique_ptr<pkg::remote::Worker> worker_;
  std::list<Reporter> reporters_;  // outlive the clients whose handlers use them
  std::vector<std::unique_ptr<pkg::ipc::Client>> clients_;
  // Declared before input_, which holds a reference to it, so the queue is destroyed after the
  // input.
  output::RecordQueue queue_{output::kQueueCapacity};
  output::testing::Logs logs_;
  std::unique_ptr<remoteMonitor> input_;
  std::jthread runner_;
};

TEST_F(RemoteMonitorTest, CountsEachDeliveredMessageOfTheOtherConnectionsOnce) {
  auto& own = Connection("voq-1");
  auto& other = Connection("voq-2");
  // Both reports are set before Start. If the input first saw a connection with nothing delivered,
  // it would record the present time, and these times from 2023 would then be too old to count.
  own.Set(999, kT1Text, "success");
  other.Set(100, kT1Text, "success");
  // An interval of 0 emits every second, as the worker's reports come.
  Start(0);

  // The same report comes every second: its size counts once, stamped with its time.
  std::int64_t sum = 0;
  bool stamped = false;
  for (int list = 0; list < 30 && sum < 100; ++list) {
    for (const auto& record : Next()) {
      ASSERT_EQ(record.SrcName, "voq-2");
      const auto bytes = record.Value.get<std::int64_t>();
      // Looks only at lists with bytes in them, because a record of 0 bytes is stamped with the
      // present time instead of the message's.
      if (bytes != 0) stamped = record.Ts == static_cast<std::uint64_t>(kT1) * 1000000u;
      sum += bytes;
    }
  }
  EXPECT_EQ(sum, 100);
  EXPECT_TRUE(stamped);
  // The reporter still sends the 100-byte message, so three more lists of 0 show that a repeat
  // adds nothing.
  for (int list = 0; list < 3; ++list) {
    const auto records = Next();
    ASSERT_EQ(records.size(), 1u) << "one record per connection per interval";
    EXPECT_EQ(records[0].Value, nlohmann::json(0));
  }

  // A later delivered message adds its size.
  other.Set(250, kT2Text, "success");
  // 23:13:25+01:00 is 22:13:25 UTC, five seconds after the first message, so its size is added to
  // the sum so far: 100 + 250 = 350.
  EXPECT_EQ(CountUntil("voq-2", 350, sum), 350);

  // A message that was not delivered, and one whose time cannot be read, count nothing.
  other.Set(300, "2023-11-14T22:20:00Z", "failed");
  // The connection keeps its record although nothing is counted, which is why the list has a first
  // element to look at.
  for (int list = 0; list < 3; ++list) EXPECT_EQ(Next()[0].Value, nlohmann::json(0));
  other.Set(50, "garbage", "success");
  // The warning proves that the unreadable time has reached the input; without this wait the zeros
  // below could come from before it did.
  ASSERT_TRUE(Eventually([&] { return logs_.Contains("monitor get incorrect metric time format:garbage"); }));
  for (int list = 0; list < 3; ++list) EXPECT_EQ(Next()[0].Value, nlohmann::json(0));
  // The count resumes with the next delivered message.
  other.Set(7, "2023-11-14T22:30:00Z", "success");
  // Works because the two skipped messages left the kept time at 22:13:25, so 22:30:00 is later
  // and its 7 bytes count. The sum starts again from 0 here.
  EXPECT_EQ(CountUntil("voq-2", 7), 7);
}

TEST_F(RemoteMonitorTest, AConnectionThatGoesAwayLeavesTheRecords) {
  Connection("voq-2").Set(10, kT1Text, "success");
  Connection("voq-3").Set(20, kT1Text, "success");
  Start(1);
  // The first lists may be pushed before both connections have been counted, so lists are read
  // until one holds two records.
  ASSERT_TRUE(Eventually([&] { return Next().size() == 2; }, 60s));
  // The last client added is the one for "voq-3", so "voq-2" must be the record that remains.
  ASSERT_TRUE(clients_.back()->Disconnect());
  ASSERT_TRUE(Eventually(
      [&] {
        const auto records = Next();
        return records.size() == 1 && records[0].SrcName == "voq-2";
      },
      60s));
  input_->Stop();
  runner_.join();
  EXPECT_EQ(worker_->Monitors()->watchers(), 0) << "the watcher is gone with the input";
}

TEST_F(RemoteMonitorTest, AStopReleasesAFullQueue) {
  // With the queue filled to capacity and nobody reading, the input blocks in its first push while
  // holding the lock on its records.
  for (std::size_t i = 0; i < queue_.Capacity(); ++i) ASSERT_TRUE(queue_.Pushv2({}));
  Connection("voq-2").Set(10, kT1Text, "success");
  Start(1);
  // A registered watcher shows that the input is under way, so Stop meets a running input and not
  // one that has yet to start.
  ASSERT_TRUE(Eventually([&] { return worker_->Monitors()->watchers() == 1; }));
  input_->Stop();
  runner_.join();
  // The list that was waiting for room is dropped on Stop, not squeezed in, so only the filler
  // lists remain.
  EXPECT_EQ(queue_.Count(), queue_.Capacity());
}

}  // namespace
}  // namespace voq::internal::messages::remotectrl
