// The IPC client against a real server on a temporary socket, with a scripted engine on the other
// side: it keeps the server ends of the client's streams so that a test can send monitor requests,
// and it can hold a command call open until the call is cancelled.
#include "pkg/ipc/client.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/task/context.h"
#include "internal/util/log.h"
#include "internal/util/settings.h"
#include "internal/web/web.h"
#include "pkg/ipc/call_context.h"
#include "pkg/ipc/connection.h"
#include "pkg/ipc/metadata.h"
#include "pkg/ipc/server.h"
#include "pkg/ipc/stream_slot.h"
#include "testing/support/support.h"

namespace voq::pkg::ipc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using ::voq::testing::support::Eventually;

using LineSink = ::voq::testing::support::LogLines;

class ScriptedEngine : public ExportEngineServer {
 public:
  Server* server = nullptr;

  grpc::Status UpdateState(grpc::ServerContext*, const StateRequest*, StateReply* reply) override {
    reply->set_status(StateReply::OK);
    return grpc::Status::OK;
  }

  grpc::Status DirectCmd(grpc::ServerContext* context, const CmdReqest* request, CmdReply* reply) override {
    const auto md = ReadCallMetadata(*context);
    Record("cmd:" + request->name() + ":" + request->payload());
    if (request->name() == "block") {
      const CallContext call = server->Watch(context);
      Record("blocking");
      call.ctx()->wait();
      return {grpc::StatusCode::CANCELLED, "cancelled"};
    }
    reply->set_statecode(200);
    reply->set_payload(md.type.value_or("") + "|" + md.connection_id.value_or("") + "|" + md.origin);
    return grpc::Status::OK;
  }

  grpc::Status Message(grpc::ServerContext* context,
                       grpc::ServerReaderWriter<MessageData, MessageData>* stream) override {
    // Never reads: a sender that fills the stream blocks, as it does towards a busy worker.
    return Hold("message", context, stream, message);
  }
  grpc::Status Desired(grpc::ServerContext* context,
                       grpc::ServerReaderWriter<ReportedReply, DesiredRequest>* stream) override {
    return Hold("desired", context, stream, desired);
  }
  grpc::Status Monitor(grpc::ServerContext* context,
                       grpc::ServerReaderWriter<MonitorRequest, MonitorResponse>* stream) override {
    return Hold("monitor", context, stream, monitor);
  }

  void Record(const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  }
  bool Saw(const std::string& event) {
    std::lock_guard lock(mutex);
    return std::find(events.begin(), events.end(), event) != events.end();
  }
  int Count(const std::string& event) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(events.begin(), events.end(), event));
  }
  // Ends the open streams of one kind from the worker's side, as a worker ends a stream it refuses.
  void EndStream(const std::string& name) {
    std::vector<internal::task::ContextPtr> ending;
    {
      std::lock_guard lock(mutex);
      ending.swap(held[name]);
    }
    for (const auto& held_stream : ending) held_stream->cancel();
  }

  std::mutex mutex;
  std::vector<std::string> events;
  std::map<std::string, std::vector<internal::task::ContextPtr>> held;
  AtomicPtr<MessageStreamSlot> message;
  AtomicPtr<DesiredStreamSlot> desired;
  AtomicPtr<MonitorStreamSlot> monitor;

 private:
  // Keeps the stream open until the client goes or the server stops, its server end in place.
  template <class W, class R>
  grpc::Status Hold(const std::string& name, grpc::ServerContext* context, grpc::ServerReaderWriter<W, R>* stream,
                    AtomicPtr<StreamSlot<W, R>>& place) {
    const CallContext call = server->Watch(context);
    const auto md = ReadCallMetadata(*context);
    auto slot = std::make_shared<StreamSlot<W, R>>(stream, call);
    place.Store(slot);
    const auto hold = internal::task::Context::WithCancel(call.ctx());
    {
      std::lock_guard lock(mutex);
      held[name].push_back(hold);
    }
    // Recorded once the stream can be ended: a test that sees it opened may end it at once.
    Record(name + ":" + md.type.value_or("") + "|" + md.connection_id.value_or("") + "|" + md.origin);
    hold->wait();
    slot->Close();
    return grpc::Status::OK;
  }
};

// Disconnects when a test leaves early, so that tasks waiting on the client end before the
// futures that hold them are destroyed.
struct DisconnectOnExit {
  Client& client;
  ~DisconnectOnExit() { (void)client.Disconnect(); }
};

Metadata ConnectionMetadata(const std::string& id = "voq-1") {
  return {{kMetadataType, {kTypeConnection}}, {kMetadataConnectionID, {id}}};
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ipc-client-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    path_ = root_ + "/remotectrl.sock";
    sink_ = std::make_shared<LineSink>();
    log_ = internal::util::LogNewWithSink(sink_, true);
  }
  void TearDown() override {
    StopServer();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  void StartServer(const std::string& path) {
    server_ = NewServer(path, &engine_);
    engine_.server = server_.get();
    serving_ = std::async(std::launch::async, [this] { return server_->Connect(); });
    ASSERT_TRUE(server_->WaitServing(20s));
  }
  void StopServer() {
    if (server_) (void)server_->Disconnect();
    if (serving_.valid()) serving_.wait();
  }

  std::unique_ptr<Client> NewClient(const std::string& path) { return std::make_unique<Client>(path, log_); }

  std::string root_;
  std::string path_;
  std::shared_ptr<LineSink> sink_;
  internal::util::Entry log_;
  ScriptedEngine engine_;
  std::unique_ptr<Server> server_;
  std::future<Result<void>> serving_;
};

TEST_F(ClientTest, DialsUnixAndTcpAndCarriesMetadataOnEveryCall) {
  StartServer("tcp:127.0.0.1:0");
  const std::string tcp_path = "tcp:127.0.0.1:" + std::to_string(server_->SelectedPort());
  struct Case {
    std::string path;
    Metadata md;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {tcp_path, ConnectionMetadata(), "connection|voq-1|voq-1"},
      {tcp_path,
       {{kMetadataType, {kTypePlugin}},
        {kMetadataConnectionID, {"voq-1"}},
        {kMetadataOrigin, {"message-group:voq-1:7"}}},
       "plugin|voq-1|message-group:voq-1:7"},
  };
  for (const auto& c : cases) {
    auto client = NewClient(c.path);
    ASSERT_TRUE(client->Connect(c.md, 100ms));
    for (const char* stream : {"desired", "message", "monitor"}) {
      EXPECT_TRUE(Eventually([&] { return engine_.Saw(std::string(stream) + ":" + c.expected); })) << stream;
    }
    auto reply = client->DirectCmd("echo", "{}");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->payload(), c.expected);
    EXPECT_EQ(client->Origin(), c.expected.substr(c.expected.rfind('|') + 1));
  }

  // Any other path is a Unix socket.
  StopServer();
  StartServer(path_);
  auto client = NewClient(path_);
  ASSERT_TRUE(client->Connect(ConnectionMetadata("voq-2"), 100ms));
  auto reply = client->DirectCmd("echo", "");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->payload(), "connection|voq-2|voq-2");
}

TEST_F(ClientTest, ConnectWaitsForTheWorkerAndDisconnectInterruptsIt) {
  // Missing metadata is refused without trying.
  auto refused = NewClient(path_);
  EXPECT_FALSE(refused->Connect({{kMetadataType, {kTypeConnection}}}, 50ms));

  // The socket appears after a few tries.
  auto client = NewClient(path_);
  auto connected = std::async(std::launch::async, [&] { return client->Connect(ConnectionMetadata(), 50ms); });
  EXPECT_TRUE(Eventually([&] { return sink_->Contains("[origin:voq-1] - try to connect rule server ..."); }));
  EXPECT_EQ(connected.wait_for(200ms), std::future_status::timeout);
  StartServer(path_);
  ASSERT_TRUE(connected.get());
  EXPECT_TRUE(sink_->Contains(" - [origin:voq-1] - connect to rule server success"));

  // A client that cannot reach the worker gives up when it is disconnected.
  auto lost = NewClient(root_ + "/missing.sock");
  auto trying = std::async(std::launch::async, [&] { return lost->Connect(ConnectionMetadata("voq-9"), 50ms); });
  EXPECT_TRUE(Eventually([&] { return sink_->Contains("[origin:voq-9] - try to connect rule server ..."); }));
  EXPECT_TRUE(lost->Disconnect());
  EXPECT_FALSE(trying.get());
}

TEST_F(ClientTest, MonitorRequestsRunTheHandlerOneRunAtATime) {
  StartServer(path_);
  std::atomic<int> runs{0};
  std::atomic<int> ended{0};
  std::atomic<int> active{0};
  std::atomic<int> most_active{0};
  auto client = NewClient(path_);
  client->SetMonitorHandler([&](const internal::task::ContextPtr& context) {
    ++runs;
    most_active = std::max(most_active.load(), ++active);
    context->wait();
    --active;
    ++ended;
  });
  ASSERT_TRUE(client->Connect(ConnectionMetadata(), 100ms));
  ASSERT_TRUE(Eventually([&] { return engine_.monitor.Load() != nullptr; }));
  auto send = [&](MonitorRequest::RequestType command) {
    MonitorRequest request;
    request.set_command(command);
    ASSERT_TRUE(engine_.monitor.Load()->Send(request));
  };

  // Stop alone does nothing; Start, Start, Stop runs the handler once.
  send(MonitorRequest::Stop);
  send(MonitorRequest::Start);
  send(MonitorRequest::Start);
  ASSERT_TRUE(Eventually([&] { return runs == 1; }));
  send(MonitorRequest::Stop);
  ASSERT_TRUE(Eventually([&] { return ended == 1; }));
  EXPECT_EQ(runs, 1);

  // Start, Stop, Start: a second run after the first.
  send(MonitorRequest::Start);
  ASSERT_TRUE(Eventually([&] { return runs == 2; }));
  send(MonitorRequest::Stop);
  send(MonitorRequest::Start);
  ASSERT_TRUE(Eventually([&] { return runs == 3; }));
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(most_active, 1);

  // A running handler ends with the client.
  EXPECT_TRUE(client->Disconnect());
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(active, 0);
}

TEST_F(ClientTest, HandlerSendsReportsWhileTheClientIsBusy) {
  StartServer(path_);
  // Declared before the client, whose handler uses them until the client goes.
  std::atomic<int> sent{0};
  std::atomic<int> runs{0};
  auto client = NewClient(path_);
  client->SetMonitorHandler([&](const internal::task::ContextPtr& context) {
    ++runs;
    MonitorResponse report;
    report.set_name("voq-1");
    report.set_type("connection");
    while (!context->done()) {
      if (client->SendMonitor(report)) ++sent;
      context->wait_for(5ms);
    }
  });
  ASSERT_TRUE(client->Connect(ConnectionMetadata(), 100ms));
  ASSERT_TRUE(Eventually([&] { return engine_.monitor.Load() != nullptr; }));
  MonitorRequest start;
  start.set_command(MonitorRequest::Start);
  ASSERT_TRUE(engine_.monitor.Load()->Send(start));
  ASSERT_TRUE(Eventually([&] { return sent > 0; }));
  auto report = engine_.monitor.Load()->Recv();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->name(), "voq-1");

  // A command holds the send lock; the handler waits behind it and is told to stop meanwhile:
  // the stop must not wait for the command.
  std::future<std::optional<CmdReply>> command;
  const DisconnectOnExit leave{*client};
  command = std::async(std::launch::async, [&] { return client->DirectCmd("block", ""); });
  ASSERT_TRUE(Eventually([&] { return engine_.Saw("blocking"); }));
  MonitorRequest stop;
  stop.set_command(MonitorRequest::Stop);
  ASSERT_TRUE(engine_.monitor.Load()->Send(stop));
  // The handler's context ended, so its wait for the send lock did too: a fresh Start runs it
  // again while the command still holds the lock.
  ASSERT_TRUE(engine_.monitor.Load()->Send(start));
  EXPECT_TRUE(Eventually([&] { return runs == 2; }));
  EXPECT_EQ(command.wait_for(0s), std::future_status::timeout);

  // Disconnect cancels the command.
  EXPECT_TRUE(client->Disconnect());
  EXPECT_FALSE(command.get().has_value());
  EXPECT_TRUE(sink_->Contains(" - [origin:voq-1] - directCmd ipc fail err:rpc error: code = Canceled"));
}

TEST_F(ClientTest, DisconnectDeregistersAndFreesBlockedCallers) {
  StartServer(path_);
  auto client = NewClient(path_);
  ASSERT_TRUE(client->Connect(ConnectionMetadata(), 100ms));
  ASSERT_TRUE(Eventually([&] { return engine_.message.Load() != nullptr; }));

  // The engine never reads the Message stream: this sender ends up blocked on a full stream.
  std::atomic<int> delivered{0};
  std::future<Result<void>> sender;
  std::future<std::optional<CmdReply>> waiting;
  const DisconnectOnExit leave{*client};
  sender = std::async(std::launch::async, [&] {
    const std::string big(256 * 1024, 'x');
    for (;;) {
      if (auto sent = client->SendMsg(1, 2, {}, "t", big); !sent) return sent;
      ++delivered;
    }
  });
  ASSERT_TRUE(Eventually([&] { return delivered > 0; }));
  waiting = std::async(std::launch::async, [&] { return client->DirectCmd("echo", ""); });

  EXPECT_TRUE(client->Disconnect());
  EXPECT_TRUE(engine_.Saw("cmd:deregister-connection:voq-1"));
  auto ended = sender.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "ipc client is closed");
  (void)waiting.get();

  // A closed client reports every send as failed.
  EXPECT_FALSE(client->SendMsg(1, 2, {}, "t", "d"));
  EXPECT_FALSE(client->SendMessageData(MessageData()));
  EXPECT_FALSE(client->SendDesired("", "{}"));
  EXPECT_FALSE(client->SendMonitor(MonitorResponse()));
  EXPECT_FALSE(client->DirectCmd("echo", "").has_value());
  EXPECT_TRUE(client->GetContext()->done());

  // A plugin client does not deregister anything.
  auto plugin = NewClient(path_);
  ASSERT_TRUE(plugin->Connect({{kMetadataType, {kTypePlugin}},
                               {kMetadataConnectionID, {"voq-5"}},
                               {kMetadataOrigin, {"message-group:voq-5:1"}}},
                              100ms));
  EXPECT_FALSE(plugin->SendDesired("k", "{}")) << "the worker ends a plugin's Desired stream at once";
  EXPECT_TRUE(plugin->Disconnect());
  EXPECT_FALSE(engine_.Saw("cmd:deregister-connection:voq-5"));
}

// A full reported channel holds the Desired stream up instead of dropping or reordering replies:
// reading resumes as the consumer makes room, and a close while the stream is held up returns.
TEST_F(ClientTest, AFullReportedChannelHoldsTheStreamUp) {
  StartServer(path_);
  auto client = NewClient(path_);
  const DisconnectOnExit leave{*client};
  ASSERT_TRUE(client->Connect(ConnectionMetadata(), 100ms));
  ASSERT_TRUE(Eventually([&] { return engine_.desired.Load() != nullptr; }));
  auto& channel = client->RecvReported();
  const auto context = internal::task::Context::Background();

  constexpr int kReplies = 4 * static_cast<int>(Client::kChannelSize);
  auto worker = std::async(std::launch::async, [&] {
    for (int i = 0; i < kReplies; ++i) {
      ReportedReply reply;
      reply.set_data(std::to_string(i));
      if (!engine_.desired.Load()->Send(reply)) return i;
    }
    return kReplies;
  });
  ASSERT_TRUE(Eventually([&] { return channel.Count() == Client::kChannelSize; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(channel.Count(), Client::kChannelSize);
  for (int i = 0; i < kReplies; ++i) {
    auto reply = channel.Pop(internal::task::Context::WithTimeout(context, 10s));
    ASSERT_TRUE(reply.has_value()) << i;
    ASSERT_EQ(reply->data(), std::to_string(i));
  }
  EXPECT_EQ(worker.get(), kReplies);

  // Held up again, then closed.
  for (int i = 0; i <= static_cast<int>(Client::kChannelSize); ++i) {
    ReportedReply reply;
    reply.set_data("more");
    ASSERT_TRUE(engine_.desired.Load()->Send(reply));
  }
  ASSERT_TRUE(Eventually([&] { return channel.Count() == Client::kChannelSize; }));
  EXPECT_TRUE(client->Disconnect());
}

// The worker's state route on the settings' HTTP socket, recording the states it is sent.
class StateRoute {
 public:
  explicit StateRoute(const std::string& socket) : router_(std::make_shared<internal::web::Router>()) {
    auto setting = internal::util::DefaultCloudSetting(false, "");
    setting.UnixSock = socket;
    internal::util::SetCloudSettingForTesting(setting);
    router_->set_request_log(false);
    router_->PUT(setting.RemoteAPIPrefix + "/connections/:id/state", [this](internal::web::Call& call) {
      std::lock_guard lock(mutex_);
      states_.push_back(call.param("id") + "=" + call.query("state").value_or(""));
      call.status_only(200);
    });
    server_ = std::make_unique<internal::web::Server>(router_);
    EXPECT_TRUE(server_->listen_unix(socket, 0600));
    server_->start();
  }
  ~StateRoute() { (void)server_->shutdown(internal::task::Context::WithTimeout(nullptr, 5s)); }
  std::vector<std::string> States() {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  std::shared_ptr<internal::web::Router> router_;
  std::unique_ptr<internal::web::Server> server_;
  std::mutex mutex_;
  std::vector<std::string> states_;
};

// One stream that the worker ends takes the whole client down and up again: the three streams are
// opened anew, the old registration is given up and the connection's state is sent again.
TEST_F(ClientTest, AStreamThatEndsReconnectsTheWholeClient) {
  StartServer(path_);
  StateRoute route(root_ + "/connMgmt.sock");
  auto client = NewClient(path_);
  // The monitor stream is read only while a handler is set, as the cloud connection's always is.
  client->SetMonitorHandler([](const internal::task::ContextPtr& context) { context->wait(); });
  const DisconnectOnExit leave{*client};
  ASSERT_TRUE(client->Connect(ConnectionMetadata(), 100ms));
  auto opened = [&](int times) {
    return Eventually([&] {
      return engine_.Count("desired:connection|voq-1|voq-1") == times &&
             engine_.Count("message:connection|voq-1|voq-1") == times &&
             engine_.Count("monitor:connection|voq-1|voq-1") == times;
    });
  };
  ASSERT_TRUE(opened(1));
  ASSERT_TRUE(client->UpdateStatus(0, ""));
  int round = 1;
  for (const char* stream : {"message", "monitor"}) {
    SCOPED_TRACE(stream);
    engine_.EndStream(stream);
    ++round;
    ASSERT_TRUE(opened(round));
    EXPECT_EQ(engine_.Count("cmd:deregister-connection:voq-1"), round - 1);
    EXPECT_TRUE(Eventually([&] { return route.States().size() == static_cast<std::size_t>(round); }));
    EXPECT_EQ(route.States().back(), "voq-1=0");
    EXPECT_FALSE(client->GetContext()->done());
  }
  // The new streams carry messages again.
  ASSERT_TRUE(client->SendMsg(1, 2, {}, "t", "after"));
  auto message = engine_.message.Load()->Recv();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->data(), "after");
}

TEST_F(ClientTest, CommandWithoutWorkerGivesNoReply) {
  StartServer(path_);
  auto client = NewClient(path_);
  ASSERT_TRUE(client->Connect(ConnectionMetadata(), 100ms));
  auto context = client->GetContext();
  EXPECT_FALSE(context->done());

  StopServer();
  EXPECT_FALSE(client->DirectCmd("echo", "").has_value());
  // Unavailable, or, once the client has seen its streams end and begun to reconnect, that.
  EXPECT_TRUE(sink_->Contains(" - [origin:voq-1] - directCmd ipc fail err:rpc error: code = Unavailable") ||
              sink_->Contains(" - [origin:voq-1] - directCmd ipc fail err:ipc client is reconnecting"));
  // Without the worker the deregistration fails too, and Disconnect still returns.
  EXPECT_TRUE(client->Disconnect());
  EXPECT_TRUE(context->done());
}

}  // namespace
}  // namespace voq::pkg::ipc
