// The connection core against the real worker on temporary sockets, through the real IPC client,
// with a vendor whose sends can be made to fail. The test plays the store's part on the
// connection's Message stream, as the store plugin does through the connection table.
#include "connections/cloud/callbacks.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "connections/cloud/errors.h"
#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/queue/queue.h"
#include "internal/util/settings.h"
#include "pkg/ipc/control.h"
#include "pkg/remote/worker.h"
#include "testing/support/support.h"
#include "types/commands.h"
#include "types/types.h"

namespace voq::connections::cloud {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using internal::task::Context;
using internal::task::ContextPtr;
using pkg::ipc::MessageData;

constexpr auto kBound = 20s;  // only reached when something is broken

using ::voq::testing::support::Eventually;

ContextPtr Within(std::chrono::seconds bound) {
  return Context::WithTimeout(Context::Background(), bound);
}

using LogLines = ::voq::testing::support::LogLines;

class TestVendor : public Vendor {
 public:
  std::string CmdResponse(const std::string& reply, std::int64_t code) override {
    return internal::gofmt::Sprintf("%d|%s", code, reply);
  }
  std::string ConnectionStateStr(int status, int reason) override {
    return internal::gofmt::Sprintf("%d,%d", status, reason);
  }
  std::string GetCompleteDesiredKey() override { return "state.desired"; }
  std::string GetInstallationReportedKey() override { return "state.reported.installations"; }
  std::string GetPartialDesired(const std::string& document) override {
    return internal::jsonpath::Get(document, "state").str();
  }
  bool IsReportSuccess(int result) override { return result == 0; }
  std::string MessageErrStr(int code) override { return std::to_string(code); }
  std::string ReportedFilter(const std::string& document) override {
    if (internal::jsonpath::Get(document, "dbOnchangeType").exists)
      return internal::jsonpath::Get(document, "data").str();
    return document;
  }
  Result<> Start() override { return {}; }
};

// The vendor's device-to-cloud send: fails the first `failures` tries of every message (-1: all).
class Sender {
 public:
  int Send(const MessageData& message) {
    std::lock_guard lock(mutex_);
    const int attempt = ++attempts_[message.messageid()];
    if (failures_ < 0 || attempt <= failures_) return 7;
    sent_.push_back(message);
    return 0;
  }
  void SetFailures(int failures) {
    std::lock_guard lock(mutex_);
    failures_ = failures;
  }
  int Attempts(std::int64_t id) {
    std::lock_guard lock(mutex_);
    return attempts_[id];
  }
  std::vector<MessageData> Sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  std::mutex mutex_;
  int failures_ = 0;
  std::map<std::int64_t, int> attempts_;
  std::vector<MessageData> sent_;
};

class TestTwin : public types::Plugin, public types::TwinCommands {
 public:
  struct Document {
    std::string key;
    std::string data;
  };
  void DesiredHandler(const std::string&, const std::string& key, const std::string& data) override {
    std::lock_guard lock(mutex_);
    documents_.push_back({key, data});
  }
  types::CommandResult DoTwinClearCommand(const types::CommandContext&, const std::string&, const std::string&,
                                          const std::string& payload) override {
    return {200, "cleared " + payload, std::nullopt};
  }
  Result<> DeleteConnection(const std::string&) override { return {}; }
  std::vector<pkg::ipc::MonitorResponse> GetMonitor() override { return {}; }
  std::string GetName() override { return "devicedb"; }
  Result<> InitAPIs(internal::web::Router&) override { return {}; }
  Result<> RestartConnection(const std::string&) override { return {}; }
  Result<> Start() override { return {}; }
  Result<> Stop(const ContextPtr&) override { return {}; }

  std::vector<Document> Documents() {
    std::lock_guard lock(mutex_);
    return documents_;
  }

 private:
  std::mutex mutex_;
  std::vector<Document> documents_;
};

// Reads what the connection sends on its Message stream, as the store does (through the worker's
// reader of the stream).
class StoreSide {
 public:
  explicit StoreSide(pkg::ipc::ConnnectionCliPtr entry) : entry_(std::move(entry)) {
    reader_ = std::thread([this] {
      const auto reader = entry_->Reader();
      for (;;) {
        {
          std::unique_lock lock(mutex_);
          released_.wait(lock, [this] { return !held_; });
        }
        auto message = reader->Recv(Context::Background());
        if (!message) break;
        received_.Push(std::move(*message));
      }
    });
  }
  ~StoreSide() {
    // The stream ends when the connection deregisters; the reader ends with it.
    Release();
    reader_.join();
  }
  // A held store reads nothing more (after the read it may be in): the connection's hand-backs
  // pile up in the worker's reader until Release.
  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  void Send(const MessageData& message) { ASSERT_TRUE(entry_->SendMessage(message)); }
  std::optional<MessageData> Next() { return received_.Pop(Within(kBound)); }
  // Sends a word and returns the answer that comes back.
  std::string Ask(const MessageData& word) {
    Send(word);
    auto answer = Next();
    if (!answer) return "no answer";
    EXPECT_EQ(answer->messageid(), -1);
    return answer->data();
  }

 private:
  pkg::ipc::ConnnectionCliPtr entry_;
  internal::queue::Queue<MessageData> received_{1000};
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::thread reader_;
};

MessageData Message(std::int64_t id, const std::string& data) {
  MessageData message;
  message.set_messageid(id);
  message.set_created(1700000000000 + id);
  message.set_topic("t/" + std::to_string(id));
  message.set_data(data);
  auto* property = message.add_properties();
  property->set_key("group");
  property->set_value("2");
  // Neither travels back to the store.
  message.set_status(MessageData::FAILED);
  message.set_raw("raw bytes");
  return message;
}

class CallbacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("voq-callbacks-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto setting = internal::util::DefaultCloudSetting(false, "");
    setting.UnixSock = (dir_ / "connMgmt.sock").string();
    setting.RemoteCtrlUnixSock = (dir_ / "remotectrl.sock").string();
    internal::util::SetCloudSettingForTesting(setting);

    pkg::remote::WorkerOptions options;
    options.unix_sock = setting.UnixSock;
    options.remote_ctrl_sock = setting.RemoteCtrlUnixSock;
    options.remote_api_prefix = setting.RemoteAPIPrefix;
    options.stop_bound = 1s;
    worker_ = pkg::remote::Worker::Manager(options);
    twin_ = std::make_shared<TestTwin>();
    worker_->AddPlugin("devicedb", [this](const ContextPtr&, types::RemoteWorker&) { return twin_; });
    worker_->Start((dir_ / "ready").string());

    CallbacksOptions core_options;
    core_options.send_interval = 5ms;
    core_options.connect_interval = 100ms;
    core_options.monitor_interval = 50ms;
    // These tests register their store at once: a message without one is dropped at once.
    core_options.receiver_grace = 0ms;
    log_ = std::make_shared<LogLines>();
    core_ = NewCallbacks(internal::util::LogNewWithSink(log_, true).WithField("origin", "voq-1"),
                         std::make_shared<TestVendor>(), "voq-1", "VOQ App", core_options);
    core_->SetSupportTwin(true);
    core_->SetD2CMessageFunc([this](const MessageData& message) { return sender_.Send(message); });
    core_->SetReportedFunc([this](const std::string& document) {
      std::lock_guard lock(mutex_);
      reported_.push_back(document);
      return report_result_;
    });
    core_->SetOnStatusChangeCallback([this](int status) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(status);
    });
    ASSERT_TRUE(core_->Start());
    ASSERT_TRUE(Eventually([&] { return (entry_ = worker_->GetClientPool().Get("voq-1")) != nullptr; }));
    ASSERT_TRUE(Eventually([&] { return entry_->DesiredStream.Load() != nullptr; }));
    store_ = std::make_unique<StoreSide>(entry_);
  }

  void TearDown() override {
    if (core_) {
      EXPECT_TRUE(core_->Stop());
      if (!worker_stopped_) {
        EXPECT_EQ(worker_->GetClientPool().Get("voq-1"), nullptr) << "stopping deregisters the connection";
      }
    }
    store_.reset();
    core_.reset();
    if (!worker_stopped_) worker_->Stop();
    worker_.reset();
    fs::remove_all(dir_);
  }

  std::vector<std::string> Reported() {
    std::lock_guard lock(mutex_);
    return reported_;
  }
  std::vector<int> Statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  // A mark sent after messages is answered once they have all been dealt with: published,
  // handed back or dropped.
  void Settle() { EXPECT_EQ(store_->Ask(pkg::ipc::SentCheck(++marks_)), "sent-ok"); }
  std::int64_t marks_ = 1000;

  fs::path dir_;
  std::unique_ptr<pkg::remote::Worker> worker_;
  bool worker_stopped_ = false;
  std::shared_ptr<LogLines> log_;
  std::shared_ptr<TestTwin> twin_;
  std::unique_ptr<Callbacks> core_;
  pkg::ipc::ConnnectionCliPtr entry_;
  std::unique_ptr<StoreSide> store_;
  Sender sender_;
  std::mutex mutex_;
  std::vector<std::string> reported_;
  int report_result_ = 0;
  std::vector<int> statuses_;
};

TEST_F(CallbacksTest, ControlWordsAreAnsweredAndSwitchTheStore) {
  EXPECT_FALSE(core_->IsStoreMessage());
  EXPECT_EQ(store_->Ask(pkg::ipc::RegisterReceiverRequest()), "register-ok");
  EXPECT_TRUE(core_->IsStoreMessage());

  // Disconnected with a store: handed back at once, without a try, with what the store keeps.
  store_->Send(Message(41, "while down"));
  auto back = store_->Next();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->messageid(), 41);
  EXPECT_EQ(back->created(), 1700000000041);
  EXPECT_EQ(back->topic(), "t/41");
  EXPECT_EQ(back->data(), "while down");
  ASSERT_EQ(back->properties_size(), 1);
  EXPECT_EQ(back->properties(0).key(), "group");
  EXPECT_EQ(back->properties(0).value(), "2");
  EXPECT_EQ(back->status(), MessageData::OK);
  EXPECT_EQ(back->raw(), "");
  EXPECT_EQ(sender_.Attempts(41), 0);

  EXPECT_EQ(store_->Ask(pkg::ipc::DeregisterReceiverRequest()), "deregister-ok");
  EXPECT_FALSE(core_->IsStoreMessage());
  // Disconnected without a store: dropped at once.
  store_->Send(Message(42, "dropped"));
  Settle();
  EXPECT_EQ(sender_.Attempts(42), 0);
  EXPECT_EQ(core_->Dropped(), 1);
  EXPECT_TRUE(log_->Contains("no store registered, drop msg, MID:42, dropped:1"));

  // A negative id whose text is no control word is a message like any other.
  core_->OnConnectionCallback(kStatusConnected, 0);
  store_->Send(Message(-1, "register-receiver "));
  Settle();
  ASSERT_EQ(sender_.Sent().size(), 1u);
  EXPECT_EQ(sender_.Sent()[0].data(), "register-receiver ");
  EXPECT_FALSE(core_->IsStoreMessage());
}

TEST_F(CallbacksTest, FailingSendsAreTriedTenTimesThenHandedBackOrDropped) {
  core_->OnConnectionCallback(kStatusConnected, 0);
  EXPECT_EQ(store_->Ask(pkg::ipc::RegisterReceiverRequest()), "register-ok");

  // Two failures, then success: three tries, nothing handed back.
  sender_.SetFailures(2);
  store_->Send(Message(1, "third time"));
  Settle();
  EXPECT_EQ(sender_.Attempts(1), 3);
  EXPECT_EQ(core_->GetMonitorData().LatestMsgState, "success");

  // Always failing: ten tries, then back to the store.
  sender_.SetFailures(-1);
  store_->Send(Message(2, "never"));
  auto back = store_->Next();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->messageid(), 2);
  EXPECT_EQ(back->data(), "never");
  EXPECT_EQ(sender_.Attempts(2), 10);
  const auto monitor = core_->GetMonitorData();
  EXPECT_EQ(monitor.LatestMsgState, "failed");
  EXPECT_EQ(monitor.LatestMsgSize, 5);

  // Without a store, the same message is dropped after its ten tries.
  EXPECT_EQ(store_->Ask(pkg::ipc::DeregisterReceiverRequest()), "deregister-ok");
  store_->Send(Message(3, "lost"));
  Settle();
  EXPECT_EQ(sender_.Attempts(3), 10);

  // A direct send reports the vendor's code and never counts as sent.
  auto direct = core_->SendD2CMessage(Message(4, "direct"));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "[message] MID:4, send error:7, data : direct");
}

TEST_F(CallbacksTest, StatusReachesTheWorkerAndTheServiceCallback) {
  EXPECT_FALSE(entry_->Status);
  core_->OnConnectionCallback(kStatusConnected, 0);
  EXPECT_TRUE(core_->IsConnected());
  EXPECT_TRUE(entry_->Status) << "the state route ran before the callback returned";
  core_->OnConnectionCallback(kStatusLost, 1);
  EXPECT_FALSE(core_->IsConnected());
  EXPECT_FALSE(entry_->Status);
  core_->OnConnectionCallback(kStatusConnectFailed, 0);
  EXPECT_FALSE(entry_->Status);
  EXPECT_EQ(Statuses(), (std::vector<int>{0, 1, 2}));
  const auto monitor = core_->GetMonitorData();
  EXPECT_TRUE(monitor.LatestConnectedTime.has_value());
  EXPECT_TRUE(monitor.LatestDisconnectedTime.has_value());
}

TEST_F(CallbacksTest, DesiredDocumentsReachTheTwin) {
  core_->OnTwinCallback("$completeDesired", R"({"state":{"desired":{"a":1,"b":"x"}},"version":3})");
  core_->OnTwinCallback("$completeDesired", R"({"state":{"reported":{}}})");
  core_->OnTwinCallback("$completeDesired", R"({"state":{"desired":"plain text"}})");
  core_->OnTwinCallback("$partailDesired", R"({"state":{"c":[1,2]},"version":4})");
  core_->SetSupportTwin(false);
  core_->OnTwinCallback("$partailDesired", R"({"state":{"ignored":true}})");
  core_->SetSupportTwin(true);
  core_->OnTwinCallback("$partailDesired", R"({"state":{"last":true}})");
  ASSERT_TRUE(Eventually([&] { return twin_->Documents().size() == 5; }));
  const auto documents = twin_->Documents();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"$completeDesired", R"({"a":1,"b":"x"})"},
      {"$completeDesired", ""},
      {"$completeDesired", "plain text"},
      {"", R"({"c":[1,2]})"},
      {"", R"({"last":true})"},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(documents[i].key, expected[i].first) << i;
    EXPECT_EQ(documents[i].data, expected[i].second) << i;
  }
  EXPECT_TRUE(core_->GetMonitorData().LatestDesiredTime.has_value());
}

TEST_F(CallbacksTest, ReportedDocumentsGoThroughTheFilter) {
  core_->OnConnectionCallback(kStatusConnected, 0);  // the worker relays only to a connected connection
  auto doc = [](const std::string& data) {
    pkg::ipc::ReportedReply reply;
    reply.set_data(data);
    return reply;
  };
  ASSERT_TRUE(worker_->Reported("voq-1", doc("{}")));
  ASSERT_TRUE(worker_->Reported("voq-1", doc(R"({"dbOnchangeType":"x","data":{}})")));
  ASSERT_TRUE(worker_->Reported("voq-1", doc(R"({"dbOnchangeType":"update","data":{"a":1}})")));
  ASSERT_TRUE(worker_->Reported("voq-1", doc(R"({"b":2})")));
  ASSERT_TRUE(Eventually([&] { return Reported().size() == 2; }));
  EXPECT_EQ(Reported(), (std::vector<std::string>{R"({"a":1})", R"({"b":2})"}));
  EXPECT_EQ(core_->GetMonitorData().LatestReportedState, "sending") << "the vendor has not told the outcome";
  core_->OnReportCallback(1);
  EXPECT_EQ(core_->GetMonitorData().LatestReportedState, "failed");
  core_->OnReportCallback(0);
  EXPECT_EQ(core_->GetMonitorData().LatestReportedState, "success");

  // With the twin off, reported documents are dropped.
  core_->SetSupportTwin(false);
  ASSERT_TRUE(worker_->Reported("voq-1", doc(R"({"c":3})")));
  ASSERT_TRUE(Eventually([&] { return log_->Contains(R"(skip reported:{"c":3})"); }));
  core_->SetSupportTwin(true);
  ASSERT_TRUE(worker_->Reported("voq-1", doc(R"({"d":4})")));
  ASSERT_TRUE(Eventually([&] { return Reported().size() == 3; }));
  EXPECT_EQ(Reported().back(), R"({"d":4})");
}

TEST_F(CallbacksTest, CommandsReachTheWorkersDispatch) {
  auto response = core_->OnCommandCallback("twin-clear", "{}");
  EXPECT_EQ(response.code, 200);
  EXPECT_EQ(response.text, "200|cleared {}");
  EXPECT_EQ(core_->GetMonitorData().LatestCommandCode, 200);

  response = core_->OnCommandCallback("no-such-command", "");
  EXPECT_EQ(response.code, 400);
  EXPECT_EQ(response.text, "400|unknown command input");

  core_->SetSupportTwin(false);
  response = core_->OnCommandCallback("twin-clear", "{}");
  EXPECT_EQ(response.code, 400);
  EXPECT_EQ(response.text, R"({"data":"device management disable"})");
  EXPECT_EQ(core_->GetMonitorData().LatestCommandCode, 400) << "kept from the command before";
  core_->SetSupportCommands(true);
  EXPECT_EQ(core_->OnCommandCallback("twin-clear", "x").code, 200);

  // No worker, no reply.
  worker_->Stop();
  worker_stopped_ = true;
  response = core_->OnCommandCallback("twin-clear", "{}");
  EXPECT_EQ(response.code, 500);
  EXPECT_EQ(response.text, R"({"data":"command response nil"})");
  EXPECT_EQ(core_->GetMonitorData().LatestCommandCode, 500);
}

TEST_F(CallbacksTest, MonitorReportHasItsSevenItems) {
  const std::regex zero_time("0001-01-01T00:00:00Z");
  auto report = core_->BuildMonitorReport();
  EXPECT_EQ(report.name(), "voq-1");
  EXPECT_EQ(report.type(), "connection");
  ASSERT_EQ(report.items_size(), 7);
  struct Want {
    const char* name;
    const char* type;
  };
  const std::vector<Want> want = {{"connection state", "enumValue"},        {"last desired time", "stringValue"},
                                  {"last reported state", "stringValue"},   {"last command state", "integerValue"},
                                  {"D2C message queue", "integerValue"},    {"last D2C message state", "stringValue"},
                                  {"last D2C message size", "integerValue"}};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(report.items(i).name(), want[i].name);
    EXPECT_EQ(report.items(i).type(), want[i].type);
  }
  EXPECT_EQ(report.items(0).stringdata(), "disconnect");
  EXPECT_EQ(report.items(0).description(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(report.items(1).description(), "");
  EXPECT_EQ(report.items(1).stringdata(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(report.items(2).stringdata(), "");
  EXPECT_EQ(report.items(3).intdata(), 0);
  EXPECT_EQ(report.items(4).description(), "500");
  EXPECT_EQ(report.items(4).intdata(), 0);
  EXPECT_EQ(report.items(5).stringdata(), "");
  EXPECT_EQ(report.items(6).intdata(), 0);

  core_->OnConnectionCallback(kStatusConnected, 0);
  ASSERT_TRUE(core_->SendD2CMessage(Message(5, "12345678")));
  report = core_->BuildMonitorReport();
  EXPECT_EQ(report.items(0).stringdata(), "connected");
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(report.items(0).description(), rfc3339)) << report.items(0).description();
  EXPECT_EQ(report.items(5).stringdata(), "success");
  EXPECT_EQ(report.items(6).intdata(), 8);
  EXPECT_EQ(report.items(5).description(), report.items(6).description());

  // While the worker is watched, the report reaches its monitor collection.
  auto watching = Context::WithCancel(Context::Background());
  types::MonitorChannel channel(100);
  std::thread watcher([&] { worker_->RemoteMonitor(watching, channel); });
  std::optional<pkg::ipc::MonitorResponse> seen;
  const auto bound = Within(kBound);
  while (!seen) {
    auto collection = channel.Pop(bound);
    if (!collection) break;
    for (const auto& item : *collection) {
      if (item.name() == "voq-1" && item.items_size() == 7) seen = item;
    }
  }
  watching->cancel();
  watcher.join();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->items(6).intdata(), 8);
  EXPECT_EQ(seen->items(0).stringdata(), "connected");
}

TEST_F(CallbacksTest, DeliveryCheckKeepsMessagesUntilTheirReceipt) {
  core_->SetMsgCallbackCheck(true);
  core_->OnConnectionCallback(kStatusConnected, 0);
  EXPECT_EQ(store_->Ask(pkg::ipc::RegisterReceiverRequest()), "register-ok");
  ASSERT_TRUE(core_->SendD2CMessage(Message(10, "a")));
  ASSERT_TRUE(core_->SendD2CMessage(Message(11, "b")));
  EXPECT_EQ(core_->GetMessageQueue().Size(), 2u);
  EXPECT_EQ(core_->GetMonitorData().LatestMsgState, "sending");

  core_->OnMessageCallback(10, 0);
  EXPECT_EQ(core_->GetMessageQueue().Size(), 1u);
  EXPECT_EQ(core_->GetMonitorData().LatestMsgState, "success");

  // A failed receipt hands the message back to the registered store.
  core_->OnMessageCallback(11, 3);
  EXPECT_EQ(core_->GetMessageQueue().Size(), 0u);
  EXPECT_EQ(core_->GetMonitorData().LatestMsgState, "failed");
  auto back = store_->Next();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->messageid(), 11);
  EXPECT_EQ(back->data(), "b");
}

TEST_F(CallbacksTest, StopWhileTheReceiveTaskIsBetweenItsChecks) {
  // The receive task has seen the core live and is about to wait for its next event when Stop
  // cancels the core and takes the tasks away; the hook holds it there until Stop is well past
  // that point.
  CallbacksOptions options;
  options.connect_interval = 100ms;
  options.drain_bound = 100ms;
  std::atomic<int> held{0};
  options.before_receive = [&](const ContextPtr& core) {
    if (held++ > 0) return;
    core->wait();
    std::this_thread::sleep_for(100ms);
  };
  auto core = NewCallbacks(internal::util::LogNewWithSink(log_, true).WithField("origin", "voq-2"),
                           std::make_shared<TestVendor>(), "voq-2", "VOQ App", options);
  ASSERT_TRUE(core->Start());
  ASSERT_TRUE(Eventually([&] { return held.load() == 1; }));
  EXPECT_TRUE(core->Stop());
  EXPECT_EQ(held.load(), 1) << "the task ended instead of waiting again";
  EXPECT_TRUE(log_->Contains("voq-2callbacks service stopped"));
}

// A second connection core beside the fixture's, with its own store side; its receive task takes
// each event only after a pause, so that what the worker sends piles up in the IPC client.
class SecondCore {
 public:
  SecondCore(pkg::remote::Worker& worker, const std::shared_ptr<LogLines>& log, std::chrono::milliseconds grace,
             std::chrono::milliseconds pause, std::size_t hold_limit = 1000, std::size_t window = 64,
             const std::function<void(CallbacksOptions&)>& tune = {})
      : worker_(worker) {
    CallbacksOptions options;
    options.publish_window = window;
    options.connect_interval = 100ms;
    options.send_interval = 5ms;
    options.receiver_grace = grace;
    options.hold_limit = hold_limit;
    options.before_receive = [pause](const ContextPtr& running) { running->wait_for(pause); };
    if (tune) tune(options);
    core = NewCallbacks(internal::util::LogNewWithSink(log, true).WithField("origin", "voq-2"),
                        std::make_shared<TestVendor>(), "voq-2", "VOQ App", options);
    core->SetD2CMessageFunc([this](const MessageData& message) { return sender.Send(message); });
  }
  bool Start() {
    if (!core->Start()) return false;
    return Eventually([&] { return (entry = worker_.GetClientPool().Get("voq-2")) != nullptr; });
  }

  pkg::remote::Worker& worker_;
  Sender sender;
  std::unique_ptr<Callbacks> core;
  pkg::ipc::ConnnectionCliPtr entry;
};

TEST_F(CallbacksTest, AStopHandsBackEverythingTheWorkerAcknowledged) {
  // Down, with a store that reads nothing until just before the stop: every message that the worker
  // took for the connection before the stop reaches the store, in order, although several
  // channels' worth still waited in the IPC client and the transport when Stop came.
  SecondCore second(*worker_, log_, 0ms, 0ms);
  ASSERT_TRUE(second.Start());
  auto store = std::make_unique<StoreSide>(second.entry);
  ASSERT_EQ(store->Ask(pkg::ipc::RegisterReceiverRequest()), "register-ok");
  store->Hold();
  constexpr int kCount = 1000;
  constexpr int kBeforeStop = 400;
  std::atomic<int> acknowledged{0};
  std::thread sender([&] {
    for (int id = 1; id <= kCount && second.entry->SendMessage(Message(id, "m")); ++id) acknowledged = id;
  });
  ASSERT_TRUE(Eventually([&] { return acknowledged >= kBeforeStop; }));
  store->Release();
  EXPECT_TRUE(second.core->Stop());
  sender.join();
  ASSERT_GE(acknowledged.load(), kBeforeStop);
  for (int id = 1; id <= acknowledged; ++id) {
    auto back = store->Next();
    ASSERT_TRUE(back.has_value()) << "message " << id << " of " << acknowledged << " was lost";
    EXPECT_EQ(back->messageid(), id);
  }
  EXPECT_EQ(second.core->Dropped(), 0);
  // After the stop's deregistration the worker acknowledges nothing more for the connection.
  EXPECT_FALSE(second.entry->SendMessage(Message(kCount + 1, "late")));
  store.reset();

  // Without a store the same messages are counted and logged as dropped.
  SecondCore bare(*worker_, log_, 0ms, 20ms);
  ASSERT_TRUE(bare.Start());
  constexpr int kBare = 40;
  for (int id = 1; id <= kBare; ++id) ASSERT_TRUE(bare.entry->SendMessage(Message(id, "m")));
  EXPECT_TRUE(bare.core->Stop());
  EXPECT_EQ(bare.core->Dropped(), kBare);
  EXPECT_TRUE(
      log_->Contains(internal::gofmt::Sprintf("no store registered, drop msg, MID:%d, dropped:%d", kBare, kBare)));
}

TEST_F(CallbacksTest, ANewConnectionHoldsMessagesUntilItsStoreRegisters) {
  // Down, and the store not registered yet: the messages wait for it and reach it in order.
  SecondCore second(*worker_, log_, 10s, 0ms);
  ASSERT_TRUE(second.Start());
  auto store = std::make_unique<StoreSide>(second.entry);
  for (int id = 1; id <= 5; ++id) store->Send(Message(id, "early"));
  ASSERT_EQ(store->Ask(pkg::ipc::RegisterReceiverRequest()), "register-ok");
  for (int id = 1; id <= 5; ++id) {
    auto back = store->Next();
    ASSERT_TRUE(back.has_value()) << "message " << id << " was lost";
    EXPECT_EQ(back->messageid(), id);
  }
  EXPECT_EQ(second.core->Dropped(), 0);
  EXPECT_TRUE(second.core->Stop());
  store.reset();

  // When the link comes up before any store, the held messages go to the cloud, in order.
  SecondCore linked(*worker_, log_, 10s, 0ms);
  ASSERT_TRUE(linked.Start());
  for (int id = 7; id <= 9; ++id) ASSERT_TRUE(linked.entry->SendMessage(Message(id, "held")));
  linked.core->OnConnectionCallback(kStatusConnected, 0);
  ASSERT_TRUE(Eventually([&] { return linked.sender.Sent().size() == 3; }));
  const auto sent = linked.sender.Sent();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sent[i].messageid(), 7 + i);
  EXPECT_EQ(linked.core->Dropped(), 0);
  EXPECT_TRUE(linked.core->Stop());
}

TEST_F(CallbacksTest, TheHoldEndsAtItsBoundAndAfterItsTime) {
  // Past the hold's count, the oldest held message goes (to no store: dropped and counted); the rest
  // reach the store that registers, in order.
  SecondCore bounded(*worker_, log_, 10s, 0ms, 10);
  ASSERT_TRUE(bounded.Start());
  auto store = std::make_unique<StoreSide>(bounded.entry);
  for (int id = 1; id <= 15; ++id) store->Send(Message(id, "held"));
  ASSERT_TRUE(Eventually([&] { return bounded.core->Dropped() == 5; }));
  ASSERT_EQ(store->Ask(pkg::ipc::RegisterReceiverRequest()), "register-ok");
  for (int id = 6; id <= 15; ++id) {
    auto back = store->Next();
    ASSERT_TRUE(back.has_value()) << "message " << id << " was lost";
    EXPECT_EQ(back->messageid(), id);
  }
  EXPECT_TRUE(bounded.core->Stop());
  store.reset();

  // After the hold's time, what waited goes at the next look: no store came, so it is dropped.
  SecondCore timed(*worker_, log_, 300ms, 0ms);
  ASSERT_TRUE(timed.Start());
  for (int id = 1; id <= 3; ++id) ASSERT_TRUE(timed.entry->SendMessage(Message(id, "held")));
  ASSERT_TRUE(Eventually([&] { return timed.core->Dropped() == 3; }));
  EXPECT_TRUE(log_->Contains("no store registered, drop msg, MID:3, dropped:3"));
  EXPECT_TRUE(timed.core->Stop());
}

TEST_F(CallbacksTest, AStoreThatRegistersAgainFindsWhatCameMeanwhile) {
  // A store that restarts (its setting changed) gives up its registration and makes a new one: what
  // the connection could not send in between waits for it instead of being dropped.
  SecondCore second(*worker_, log_, 10s, 0ms);
  ASSERT_TRUE(second.Start());
  auto store = std::make_unique<StoreSide>(second.entry);
  ASSERT_EQ(store->Ask(pkg::ipc::RegisterReceiverRequest()), "register-ok");
  ASSERT_EQ(store->Ask(pkg::ipc::DeregisterReceiverRequest()), "deregister-ok");
  for (int id = 1; id <= 4; ++id) store->Send(Message(id, "between"));
  ASSERT_EQ(store->Ask(pkg::ipc::RegisterReceiverRequest()), "register-ok");
  for (int id = 1; id <= 4; ++id) {
    auto back = store->Next();
    ASSERT_TRUE(back.has_value()) << "message " << id << " was lost";
    EXPECT_EQ(back->messageid(), id);
  }
  EXPECT_EQ(second.core->Dropped(), 0);
  EXPECT_TRUE(second.core->Stop());
}

TEST_F(CallbacksTest, AStoresMarkIsAnsweredOnceEverythingBeforeItIsDealtWith) {
  // Up: the answer comes once the messages before the mark are published, each after its failed
  // tries. Down: once they are handed back, and after them on the stream.
  ASSERT_EQ(store_->Ask(pkg::ipc::RegisterReceiverRequest()), "register-ok");
  core_->OnConnectionCallback(kStatusConnected, 0);
  sender_.SetFailures(3);
  store_->Send(Message(1, "one"));
  store_->Send(Message(2, "two"));
  store_->Send(pkg::ipc::SentCheck(77));
  auto answer = store_->Next();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(pkg::ipc::IsSentOK(*answer)) << answer->data();
  EXPECT_EQ(answer->created(), 77);
  EXPECT_EQ(sender_.Sent().size(), 2u) << "both were published before the answer";
  EXPECT_EQ(sender_.Attempts(2), 4);

  core_->OnConnectionCallback(kStatusLost, 0);
  store_->Send(Message(3, "three"));
  store_->Send(pkg::ipc::SentCheck(78));
  auto back = store_->Next();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->messageid(), 3) << "the hand-back comes before the answer";
  answer = store_->Next();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(pkg::ipc::IsSentOK(*answer));
  EXPECT_EQ(answer->created(), 78);
  EXPECT_EQ(sender_.Sent().size(), 2u) << "the mark itself is never published";
}

TEST_F(CallbacksTest, AMessageTheCloudCannotTakeIsDroppedAtOnce) {
  // A publish refused for what it carries fails the same way on every try and every link: it is
  // neither tried again nor handed back.
  ASSERT_EQ(store_->Ask(pkg::ipc::RegisterReceiverRequest()), "register-ok");
  core_->OnConnectionCallback(kStatusConnected, 0);
  core_->SetD2CMessageFunc([this](const MessageData& message) {
    return message.topic() == "t/1" ? kMessageUnsendable : sender_.Send(message);
  });
  store_->Send(Message(1, "refused"));
  store_->Send(Message(2, "fine"));
  Settle();
  EXPECT_EQ(core_->Dropped(), 1);
  EXPECT_TRUE(log_->Contains("unsendable msg dropped, MID:1, dropped:1"));
  ASSERT_EQ(sender_.Sent().size(), 1u);
  EXPECT_EQ(sender_.Sent()[0].messageid(), 2);
}

// The vendor's publish that does not wait: each call stays outstanding until the test completes it,
// as a broker's acknowledgement (or the end of a link) would.
class Outstanding {
 public:
  void Publish(const MessageData& message, D2CPublishDone done) {
    std::lock_guard lock(mutex_);
    calls_.push_back({message, std::move(done)});
  }
  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  std::vector<std::int64_t> IDs() {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> ids;
    for (const auto& call : calls_) ids.push_back(call.message.messageid());
    return ids;
  }
  // Completes the oldest outstanding publish with result; false when none is outstanding.
  bool CompleteOldest(int result = 0) {
    Call call;
    {
      std::lock_guard lock(mutex_);
      if (calls_.empty()) return false;
      call = std::move(calls_.front());
      calls_.erase(calls_.begin());
    }
    call.done(result, result == 0 ? "" : "link gone");
    return true;
  }

 private:
  struct Call {
    MessageData message;
    D2CPublishDone done;
  };
  std::mutex mutex_;
  std::vector<Call> calls_;
};

MessageData Row(std::int64_t id, std::int64_t row) {
  auto message = Message(id, "row");
  message.set_rowid(row);
  return message;
}

class WindowTest : public CallbacksTest {
 protected:
  // A core with a window of window publishes, whose vendor publishes through outstanding_.
  SecondCore& Windowed(std::size_t window, std::size_t hold_limit = 1000,
                       const std::function<void(CallbacksOptions&)>& tune = {}) {
    second_ = std::make_unique<SecondCore>(*worker_, log_, 0ms, 0ms, hold_limit, window, tune);
    second_->core->SetD2CPublishFunc(
        [this](const MessageData& message, D2CPublishDone done) { outstanding_.Publish(message, std::move(done)); });
    EXPECT_TRUE(second_->Start());
    store2_ = std::make_unique<StoreSide>(second_->entry);
    return *second_;
  }
  void TearDown() override {
    if (second_) {
      // What is still outstanding fails, as with a link that ends.
      while (outstanding_.CompleteOldest(1)) {
      }
      EXPECT_TRUE(second_->core->Stop());
    }
    store2_.reset();
    second_.reset();
    CallbacksTest::TearDown();
  }

  Outstanding outstanding_;
  std::unique_ptr<SecondCore> second_;
  std::unique_ptr<StoreSide> store2_;
};

// Publishes are on their way several at once, up to the window, in order; a mark is answered once
// every one before it is acknowledged.
TEST_F(WindowTest, SeveralPublishesAreOnTheirWayAtOnce) {
  auto& core = Windowed(8);
  core.core->OnConnectionCallback(kStatusConnected, 0);
  for (int id = 1; id <= 10; ++id) store2_->Send(Message(id, "m"));
  store2_->Send(pkg::ipc::SentCheck(5));
  ASSERT_TRUE(Eventually([&] { return outstanding_.Count() == 8; }));
  EXPECT_EQ(outstanding_.IDs(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  for (int done = 0; done < 8; ++done) ASSERT_TRUE(outstanding_.CompleteOldest());
  ASSERT_TRUE(Eventually([&] { return outstanding_.Count() == 2; }));
  EXPECT_EQ(outstanding_.IDs(), (std::vector<std::int64_t>{9, 10}));
  ASSERT_TRUE(outstanding_.CompleteOldest());
  ASSERT_TRUE(outstanding_.CompleteOldest());
  auto answer = store2_->Next();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(pkg::ipc::IsSentOK(*answer)) << answer->data();
  EXPECT_EQ(answer->created(), 5);
}

// A full window keeps nothing else in memory that is not safe already: a message goes to the store
// at once, while the store's own rows (on disk already) wait for room. Without a store, the core
// takes no more from the worker until there is room.
TEST_F(WindowTest, AFullWindowHandsMessagesToTheStoreAndRowsWait) {
  // A hold of one: a core that took more from the worker than the one message that waits for room
  // would drop (and count) the oldest.
  auto& core = Windowed(2, 1);
  core.core->OnConnectionCallback(kStatusConnected, 0);
  ASSERT_EQ(store2_->Ask(pkg::ipc::RegisterReceiverRequest()), "register-ok");
  store2_->Send(Message(1, "a"));
  store2_->Send(Message(2, "b"));
  ASSERT_TRUE(Eventually([&] { return outstanding_.Count() == 2; }));
  store2_->Send(Message(3, "overflow"));
  auto back = store2_->Next();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->messageid(), 3);
  EXPECT_EQ(back->rowid(), 0);
  store2_->Send(Row(4, 40));
  store2_->Send(pkg::ipc::SentCheck(9));
  ASSERT_TRUE(outstanding_.CompleteOldest());
  ASSERT_TRUE(Eventually([&] { return outstanding_.IDs() == std::vector<std::int64_t>{2, 4}; }))
      << "the row waited for room instead of going back";
  // The link falls: the row on its way comes back with its row id, and the mark is answered after.
  core.core->OnConnectionCallback(kStatusLost, 1);
  ASSERT_TRUE(outstanding_.CompleteOldest(1));
  ASSERT_TRUE(outstanding_.CompleteOldest(1));
  std::vector<std::int64_t> returned;
  for (int i = 0; i < 2; ++i) {
    auto message = store2_->Next();
    ASSERT_TRUE(message.has_value());
    returned.push_back(message->messageid());
    if (message->messageid() == 4) {
      EXPECT_EQ(message->rowid(), 40);
    }
  }
  EXPECT_EQ(returned, (std::vector<std::int64_t>{2, 4}));
  auto answer = store2_->Next();
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(pkg::ipc::IsSentOK(*answer)) << answer->data();

  // Up again, without a store: one message waits for room, the rest stay with the worker.
  ASSERT_EQ(store2_->Ask(pkg::ipc::DeregisterReceiverRequest()), "deregister-ok");
  core.core->OnConnectionCallback(kStatusConnected, 0);
  std::thread sender([&] {
    for (int id = 10; id < 10 + 200; ++id) EXPECT_TRUE(core.entry->SendMessage(Message(id, "queued")));
  });
  ASSERT_TRUE(Eventually([&] { return outstanding_.Count() == 2; }));
  EXPECT_EQ(core.core->Dropped(), 0);
  for (int published = 0; published < 200; ++published) {
    ASSERT_TRUE(Eventually([&] { return outstanding_.Count() > 0; }));
    EXPECT_LE(outstanding_.Count(), 2u);
    ASSERT_TRUE(outstanding_.CompleteOldest());
  }
  sender.join();
  EXPECT_EQ(core.core->Dropped(), 0) << "the core took more than one message beyond the window";
}

// The window is bounded in bytes as well: a message that would carry the publishes on their way
// past the bound finds no room (and goes to the store at once), one that fits exactly goes, and
// what the cloud acknowledged makes room again. A message larger than the bound goes alone.
TEST_F(WindowTest, TheWindowIsBoundedInBytes) {
  auto& core = Windowed(8, 1000, [](CallbacksOptions& options) { options.publish_window_bytes = 10; });
  core.core->OnConnectionCallback(kStatusConnected, 0);
  ASSERT_EQ(store2_->Ask(pkg::ipc::RegisterReceiverRequest()), "register-ok");
  const auto back = [&](std::int64_t id) {
    auto message = store2_->Next();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(message->messageid(), id);
  };
  store2_->Send(Message(1, "aaaaaa"));
  ASSERT_TRUE(Eventually([&] { return outstanding_.Count() == 1; }));
  store2_->Send(Message(2, "bbbbbb"));
  back(2);
  store2_->Send(Message(3, "cccc"));
  ASSERT_TRUE(Eventually([&] { return outstanding_.Count() == 2; }));
  EXPECT_EQ(outstanding_.IDs(), (std::vector<std::int64_t>{1, 3}));

  ASSERT_TRUE(outstanding_.CompleteOldest());
  ASSERT_TRUE(outstanding_.CompleteOldest());
  store2_->Send(Message(4, "dddddd"));
  store2_->Send(Message(5, "eeee"));
  ASSERT_TRUE(Eventually([&] { return outstanding_.Count() == 2; })) << "the acknowledged bytes made room";
  EXPECT_EQ(outstanding_.IDs(), (std::vector<std::int64_t>{4, 5}));
  store2_->Send(Message(6, "f"));
  back(6);

  ASSERT_TRUE(outstanding_.CompleteOldest());
  ASSERT_TRUE(outstanding_.CompleteOldest());
  store2_->Send(Message(7, std::string(64, 'g')));
  ASSERT_TRUE(Eventually([&] { return outstanding_.Count() == 1; })) << "larger than the bound, alone";
  ASSERT_TRUE(outstanding_.CompleteOldest());
  EXPECT_EQ(core.core->Dropped(), 0);
}

// A slow store holds up neither the answers about the route's messages nor, once it has taken what
// waited for it, the fresh messages: the reader takes the answers as they come, however many
// hand-backs wait for the store, and the senders of fresh messages wait while the store is behind.
TEST_F(WindowTest, AnswersPassTheHandBacksThatWaitForTheStore) {
  auto& core = Windowed(1);
  core.core->OnConnectionCallback(kStatusConnected, 0);
  ASSERT_EQ(store2_->Ask(pkg::ipc::RegisterReceiverRequest()), "register-ok");
  core.entry->StoreRegistered = true;
  const auto ticket = core.entry->MessageReceipts()->Open();
  auto routed = Message(1, "route");
  routed.set_receipt(ticket->Number());
  store2_->Send(routed);
  ASSERT_TRUE(Eventually([&] { return outstanding_.Count() == 1; }));

  // The window is full: what comes now goes to the store, which reads nothing.
  store2_->Hold();
  constexpr std::int64_t kLast = 1 + 2 * pkg::ipc::StreamReader::kReadAhead;
  for (std::int64_t id = 2; id <= kLast; ++id) store2_->Send(Message(id, "back"));
  ASSERT_TRUE(Eventually([&] {
    return log_->Contains(internal::gofmt::Sprintf("store messsage[MID:%d] data because the link is busy", kLast));
  }));
  // The cloud acknowledges the route's message: its answer comes after every hand-back.
  ASSERT_TRUE(outstanding_.CompleteOldest());
  EXPECT_EQ(ticket->Wait(Within(kBound)), pkg::ipc::Fate::kDelivered) << "the answer waited behind the hand-backs";

  const auto expired = Context::WithCancel(Context::Background());
  expired->cancel();
  ASSERT_TRUE(Eventually([&] { return core.entry->Reader()->Queued() >= pkg::ipc::StreamReader::kReadAhead; }));
  EXPECT_FALSE(core.entry->WaitForRoom(expired)) << "fresh messages wait while the store is behind";
  store2_->Release();
  for (std::int64_t id = 2; id <= kLast; ++id) {
    auto message = store2_->Next();
    ASSERT_TRUE(message.has_value()) << "message " << id << " was lost";
    EXPECT_EQ(message->messageid(), id);
  }
  EXPECT_TRUE(core.entry->WaitForRoom(expired)) << "the store took what waited for it";
}

// At the stop, the outcome of a publish that came just before is taken first: the message already
// at the cloud is answered "published", neither handed back nor dropped.
TEST_F(WindowTest, TheStopTakesTheOutcomesThatCameFirst) {
  std::atomic<bool> armed{false};
  std::atomic<bool> held{false};
  auto& core = Windowed(4, 1000, [&](CallbacksOptions& options) {
    options.drain_bound = 100ms;
    options.before_receive = [&](const ContextPtr& running) {
      if (!armed.exchange(false)) return;
      // The broker's acknowledgement comes while the task is between its looks; then the stop.
      ASSERT_TRUE(outstanding_.CompleteOldest());
      held = true;
      running->wait();
    };
  });
  core.core->OnConnectionCallback(kStatusConnected, 0);
  ASSERT_EQ(store2_->Ask(pkg::ipc::RegisterReceiverRequest()), "register-ok");
  const auto ticket = core.entry->MessageReceipts()->Open();
  auto routed = Message(1, "route");
  routed.set_receipt(ticket->Number());
  store2_->Send(routed);
  ASSERT_TRUE(Eventually([&] { return outstanding_.Count() == 1; }));
  armed = true;
  store2_->Send(pkg::ipc::SentCheck(3));  // wakes the task
  ASSERT_TRUE(Eventually([&] { return held.load(); }));
  EXPECT_TRUE(core.core->Stop());
  EXPECT_EQ(ticket->Wait(Within(kBound)), pkg::ipc::Fate::kDelivered);
  EXPECT_EQ(core.core->Dropped(), 0);
}

// A message of the worker's route is answered: published once the cloud acknowledged it, or not
// published (and the sender tries again) when it could go neither to the cloud nor to a store.
TEST_F(WindowTest, TheRoutesMessagesAreAnswered) {
  auto& core = Windowed(4);
  core.core->OnConnectionCallback(kStatusConnected, 0);
  const auto& receipts = core.entry->MessageReceipts();
  auto published = receipts->Open();
  auto message = Message(1, "route");
  message.set_receipt(published->Number());
  store2_->Send(message);
  ASSERT_TRUE(Eventually([&] { return outstanding_.Count() == 1; }));
  EXPECT_EQ(published->Wait(Context::WithTimeout(Context::Background(), 100ms)), pkg::ipc::Fate::kOpen);
  ASSERT_TRUE(outstanding_.CompleteOldest());
  EXPECT_EQ(published->Wait(Within(kBound)), pkg::ipc::Fate::kDelivered);

  // The link falls under it, and no store has registered: refused with a reason.
  auto refused = receipts->Open();
  message = Message(2, "route");
  message.set_receipt(refused->Number());
  store2_->Send(message);
  ASSERT_TRUE(Eventually([&] { return outstanding_.Count() == 1; }));
  core.core->OnConnectionCallback(kStatusLost, 1);
  ASSERT_TRUE(outstanding_.CompleteOldest(1));
  std::string why;
  EXPECT_EQ(refused->Wait(Within(kBound), &why), pkg::ipc::Fate::kRefused);
  EXPECT_NE(why.find("try again later"), std::string::npos) << why;

  // Up again: a message the cloud can never take is refused for what it carries.
  core.core->OnConnectionCallback(kStatusConnected, 0);
  auto unsendable = receipts->Open();
  message = Message(3, "route");
  message.set_receipt(unsendable->Number());
  store2_->Send(message);
  ASSERT_TRUE(Eventually([&] { return outstanding_.Count() == 1; }));
  ASSERT_TRUE(outstanding_.CompleteOldest(kMessageUnsendable));
  EXPECT_EQ(unsendable->Wait(Within(kBound), &why), pkg::ipc::Fate::kRefused);
  EXPECT_NE(why.find("the cloud cannot take it"), std::string::npos) << why;
}

TEST(GetErrorTest, Table) {
  EXPECT_FALSE(GetError(0).has_value());
  const std::vector<std::pair<std::int64_t, std::string>> cases = {{1, "failed"},
                                                                   {2, "locked"},
                                                                   {7, "register renew cert success"},
                                                                   {19, "request reinit"},
                                                                   {20, "unknown error code"},
                                                                   {-1, "unknown error code"}};
  for (const auto& [code, text] : cases) {
    auto error = GetError(code);
    ASSERT_TRUE(error.has_value()) << code;
    EXPECT_EQ(error->message(), text) << code;
  }
}

TEST(MonitorTimeTest, ZeroAndOffsetForms) {
  EXPECT_EQ(FormatMonitorTime(std::nullopt), "0001-01-01T00:00:00Z");
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  // 2025-03-05T06:30:00Z.
  const auto time = std::chrono::system_clock::from_time_t(1741156200);
  EXPECT_EQ(FormatMonitorTime(time), "2025-03-05T14:30:00+08:00");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(FormatMonitorTime(time), "2025-03-05T06:30:00Z");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace voq::connections::cloud
