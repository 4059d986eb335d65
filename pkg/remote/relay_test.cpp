// The real worker on temporary sockets with real IPC clients in the same process: registration,
// forwarding, the desired and reported relay, monitoring, the connection routes, reconnection
// after a broken transport, and a stop under load.
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <future>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/task/context.h"
#include "internal/util/settings.h"
#include "internal/web/test_client.h"
#include "pkg/ipc/client.h"
#include "pkg/ipc/control.h"
#include "pkg/ipc/limits.h"
#include "pkg/ipc/metadata.h"
#include "pkg/remote/monitor.h"
#include "pkg/remote/worker.h"
#include "testing/support/support.h"
#include "types/commands.h"
#include "types/types.h"

extern char** environ;

namespace voq::pkg::remote {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using internal::task::Context;
using internal::task::ContextPtr;

using ::voq::testing::support::Eventually;

ContextPtr Within(std::chrono::seconds bound) {
  return Context::WithTimeout(Context::Background(), bound);
}

// The twin plugin as the desired relay sees it. Its DesiredHandler can be held at a gate; its Stop
// opens the gate, as a real plugin's work ends with its stop.
class TestTwin : public types::Plugin, public types::TwinCommands {
 public:
  struct Document {
    std::string connection;
    std::string key;
    std::string data;
  };

  void DesiredHandler(const std::string& connection_id, const std::string& key, const std::string& data) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    most_active_ = std::max(most_active_, ++active_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    documents_.push_back({connection_id, key, data});
    --active_;
    changed_.notify_all();
  }
  types::CommandResult DoTwinClearCommand(const types::CommandContext&, const std::string&, const std::string&,
                                          const std::string&) override {
    return {200, "cleared", std::nullopt};
  }

  Result<> DeleteConnection(const std::string&) override { return {}; }
  std::vector<ipc::MonitorResponse> GetMonitor() override { return {}; }
  std::string GetName() override { return "devicedb"; }
  Result<> InitAPIs(internal::web::Router&) override { return {}; }
  Result<> RestartConnection(const std::string&) override { return {}; }
  Result<> Start() override { return {}; }
  Result<> Stop(const ContextPtr&) override {
    SetOpen(true);
    std::unique_lock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !stop_held_; });
    return {};
  }

  // A held stop returns only once released: the plugins' stop takes that long.
  void HoldStop(bool held) {
    std::lock_guard lock(mutex_);
    stop_held_ = held;
    changed_.notify_all();
  }
  bool WaitStopping(std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return stopping_; });
  }

  void SetOpen(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  int entered() const {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  int most_active() const {
    std::lock_guard lock(mutex_);
    return most_active_;
  }
  std::vector<Document> documents() const {
    std::lock_guard lock(mutex_);
    return documents_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  bool stop_held_ = false;
  bool stopping_ = false;
  int entered_ = 0;
  int active_ = 0;
  int most_active_ = 0;
  std::vector<Document> documents_;
};

// Carries Unix-socket connections to another socket and can cut every one of them at once: a
// broken transport under a live client, as when the worker's side of a connection dies.
class UnixProxy {
 public:
  UnixProxy(const std::string& path, std::string target) : target_(std::move(target)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = Address(path);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener_, 16) != 0) {
      ADD_FAILURE() << "proxy cannot listen on " << path;
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "no pipe";
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  UnixProxy(const UnixProxy&) = delete;
  UnixProxy& operator=(const UnixProxy&) = delete;
  ~UnixProxy() {
    thread_.request_stop();
    Wake();
    thread_.join();
    for (auto& pair : pairs_) Close(pair);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  // Closes every carried connection; returns once they are closed.
  void Sever() {
    std::unique_lock lock(mutex_);
    const int wanted = ++sever_requests_;
    Wake();
    severed_cv_.wait(lock, [&] { return severed_ >= wanted; });
  }

 private:
  struct Pair {
    int a = -1;
    int b = -1;
  };

  static sockaddr_un Address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    return address;
  }
  void Wake() { (void)!::write(wake_[1], "x", 1); }
  static void Close(Pair& pair) {
    if (pair.a >= 0) ::close(pair.a);
    if (pair.b >= 0) ::close(pair.b);
    pair.a = pair.b = -1;
  }
  static bool Pump(int from, int to) {
    char buffer[64 * 1024];
    const ssize_t got = ::read(from, buffer, sizeof(buffer));
    if (got <= 0) return false;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::send(to, buffer + done, static_cast<size_t>(got - done), MSG_NOSIGNAL);
      if (put <= 0) return false;
      done += put;
    }
    return true;
  }

  void Loop(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      for (const auto& pair : pairs_) {
        fds.push_back({pair.a, POLLIN, 0});
        fds.push_back({pair.b, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[1].revents != 0) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof(drain)) > 0) {
        }
        std::lock_guard lock(mutex_);
        if (severed_ < sever_requests_) {
          for (auto& pair : pairs_) Close(pair);
          pairs_.clear();
          severed_ = sever_requests_;
          severed_cv_.notify_all();
          continue;
        }
      }
      std::size_t index = 2;
      for (auto it = pairs_.begin(); it != pairs_.end(); index += 2) {
        const bool alive =
            (fds[index].revents == 0 || Pump(it->a, it->b)) && (fds[index + 1].revents == 0 || Pump(it->b, it->a));
        if (alive) {
          ++it;
        } else {
          Close(*it);
          it = pairs_.erase(it);
        }
      }
      if (fds[0].revents & POLLIN) {
        const int accepted = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) continue;
        const int upstream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = Address(target_);
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
          ::close(upstream);
          ::close(accepted);
          continue;
        }
        pairs_.push_back({accepted, upstream});
      }
    }
  }

  const std::string target_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::list<Pair> pairs_;  // only the loop touches it while it runs
  std::mutex mutex_;
  std::condition_variable severed_cv_;
  int sever_requests_ = 0;
  int severed_ = 0;
  std::jthread thread_;
};

// A raw Message stream, for a connection that ends without deregistering.
struct RawStream {
  RawStream(const std::string& socket, const ipc::Metadata& md)
      : channel(grpc::CreateChannel("unix://" + socket, grpc::InsecureChannelCredentials())),
        stub(ipc::ExportEngine::NewStub(channel)) {
    ipc::AttachMetadata(call, md);
    stream = stub->Message(&call);
  }
  ~RawStream() {
    call.TryCancel();
    (void)stream->Finish();
  }
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<ipc::ExportEngineClient> stub;
  grpc::ClientContext call;
  std::unique_ptr<grpc::ClientReaderWriter<ipc::MessageData, ipc::MessageData>> stream;
};

ipc::Metadata Connection(const std::string& id) {
  return {{ipc::kMetadataType, {ipc::kTypeConnection}}, {ipc::kMetadataConnectionID, {id}}};
}
ipc::Metadata Group(const std::string& id, const std::string& group) {
  return {{ipc::kMetadataType, {ipc::kTypePlugin}},
          {ipc::kMetadataConnectionID, {id}},
          {ipc::kMetadataOrigin, {"message-group:" + id + ":" + group}}};
}
ipc::ReportedReply Doc(const std::string& data) {
  ipc::ReportedReply reply;
  reply.set_data(data);
  return reply;
}

// A connection's monitor handler as the cloud connection runs it: a report every interval.
struct Reporter {
  std::atomic<int> runs{0};
  std::atomic<bool> running{false};
  // Set once the client exists; the handler runs only after the worker's Start reaches it.
  std::atomic<ipc::Client*> client{nullptr};
  std::chrono::milliseconds every{50};

  ipc::MonitorFunc Handler() {
    return [this](const ContextPtr& context) {
      ++runs;
      running = true;
      ipc::MonitorResponse report;
      report.set_name("voq-1");
      report.set_type("connection");
      auto* item = report.add_items();
      item->set_name("connection state");
      item->set_type("enumValue");
      item->set_stringdata("connected");
      while (!context->done()) {
        (void)client.load()->SendMonitor(report);
        context->wait_for(every);
      }
      running = false;
    };
  }
};

// The device-management service as the worker sees it: it names the connection "voq-1" and says
// whether it is enabled; each look at it is counted.
class ClaimingService : public types::Service {
 public:
  std::optional<types::ServiceInfo> GetInfo() override {
    ++looks;
    types::ServiceInfo info;
    info.Name = "voq";
    info.ConnectionID = {"voq-1"};
    info.Enable = enabled;
    return info;
  }
  std::string GetName() override { return "voq"; }
  Result<> InitAPIs(internal::web::Router&) override { return {}; }
  Result<> Start() override { return {}; }
  Result<> Stop(const ContextPtr&) override { return {}; }

  std::atomic<bool> enabled{true};
  std::atomic<int> looks{0};
};

// A cloud connection that publishes at once: every message of the worker's route is answered
// "published", and what arrives is kept for the test.
class Publisher {
 public:
  explicit Publisher(ipc::Client& connection) : connection_(connection) {
    thread_ = std::jthread([this] {
      while (auto message = connection_.RecvMsg().Pop(life_)) {
        if (message->receipt() != 0) (void)connection_.SendMessageData(ipc::Published(message->receipt()));
        received_.Push(std::move(*message));
      }
    });
  }
  ~Publisher() {
    life_->cancel();
    thread_.join();
  }
  internal::queue::Queue<ipc::MessageData>& Received() { return received_; }

 private:
  ipc::Client& connection_;
  const ContextPtr life_ = Context::WithCancel(Context::Background());
  internal::queue::Queue<ipc::MessageData> received_{1000};
  std::jthread thread_;
};

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/relay-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    auto setting = internal::util::DefaultCloudSetting(false, "");
    setting.UnixSock = dir_ + "/connMgmt.sock";
    setting.RemoteCtrlUnixSock = dir_ + "/remotectrl.sock";
    internal::util::SetCloudSettingForTesting(setting);

    WorkerOptions options;
    options.unix_sock = setting.UnixSock;
    options.remote_ctrl_sock = setting.RemoteCtrlUnixSock;
    options.remote_api_prefix = setting.RemoteAPIPrefix;
    options.stop_bound = kStopBound;
    options.message_answer_bound = answer_bound_;
    options.message_route_waiters = route_waiters_;
    if (with_service_) {
      // Past a short plain wait, only the service's word keeps a refused message waiting.
      options.renew_looks = 3;
      options.renew_interval = 50ms;
    }
    worker_ = Worker::Manager(options);
    twin_ = std::make_shared<TestTwin>();
    worker_->AddPlugin("devicedb", [this](const ContextPtr&, types::RemoteWorker&) { return twin_; });
    if (with_service_) {
      service_ = std::make_shared<ClaimingService>();
      worker_->AddService("voq", "VOQ App", [this](const ContextPtr&, types::RemoteWorker&) { return service_; });
    }
    worker_->Start(dir_ + "/ready");
  }

  void TearDown() override {
    twin_->SetOpen(true);
    twin_->HoldStop(false);
    // Clients go first: a group stream must never outlive its connection's registration.
    clients_.clear();
    worker_->Stop();
    worker_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  ipc::Client& Connect(const ipc::Metadata& md, ipc::MonitorFunc handler = {}, const std::string& path = {}) {
    auto client = std::make_unique<ipc::Client>(path.empty() ? IpcSock() : path);
    if (handler) client->SetMonitorHandler(std::move(handler));
    EXPECT_TRUE(client->Connect(md, 100ms));
    clients_.push_back(std::move(client));
    return *clients_.back();
  }
  ipc::ConnnectionCliPtr WaitEntry(const std::string& id) {
    ipc::ConnnectionCliPtr entry;
    EXPECT_TRUE(Eventually([&] { return (entry = worker_->GetClientPool().Get(id)) != nullptr; })) << id;
    return entry;
  }
  internal::web::testing::Client Http() { return internal::web::testing::Client::Unix(ApiSock()); }
  std::string Route(const std::string& path) const { return "/api/v1/remotectl" + path; }
  // A message for voq-1 on the worker's route, sent by a task of its own: the reply is the future's.
  std::future<internal::web::testing::Reply> SendOnTheRoute(std::string body) {
    return std::async(std::launch::async, [this, body = std::move(body)] {
      auto http = Http();
      return http.request("PUT", Route("/connections/voq-1/message"), body);
    });
  }
  std::string IpcSock() const { return dir_ + "/remotectrl.sock"; }
  std::string ApiSock() const { return dir_ + "/connMgmt.sock"; }

  static constexpr std::chrono::milliseconds kStopBound{1000};
  bool with_service_ = false;
  std::chrono::milliseconds answer_bound_{30000};
  std::size_t route_waiters_ = 128;
  std::shared_ptr<ClaimingService> service_;
  std::string dir_;
  std::unique_ptr<Worker> worker_;
  std::shared_ptr<TestTwin> twin_;
  // Monitor handlers run in the clients' tasks until the clients go: they live longer.
  std::list<Reporter> reporters_;
  std::vector<std::unique_ptr<ipc::Client>> clients_;
};

TEST_F(RelayTest, ConnectionRegistersWhileItsMessageStreamLives) {
  auto& commands = Connect(Connection("voq-cmd"));

  // A connection whose stream ends without deregistering.
  auto first = std::make_unique<RawStream>(IpcSock(), Connection("voq-1"));
  auto old_entry = WaitEntry("voq-1");
  EXPECT_FALSE(old_entry->Status) << "a new connection starts not connected";

  auto reply = commands.DirectCmd("deregister-connection", "voq-1");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->statecode(), 200);
  EXPECT_EQ(reply->payload(), "deregister connection id:voq-1 ok");
  EXPECT_EQ(worker_->GetClientPool().Get("voq-1"), nullptr);
  reply = commands.DirectCmd("deregister-connection", "");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->statecode(), 400);
  EXPECT_EQ(reply->payload(), "remove connection, but input id is empty");

  // A newer connection under the same id survives the end of the older stream.
  auto& second = Connect(Connection("voq-1"));
  auto new_entry = WaitEntry("voq-1");
  EXPECT_NE(new_entry, old_entry);
  first.reset();
  ASSERT_TRUE(Eventually([&] { return old_entry->Stream->Closed(); })) << "the old stream's handler has ended";
  EXPECT_EQ(worker_->GetClientPool().Get("voq-1"), new_entry);

  // Disconnecting deregisters at once.
  EXPECT_TRUE(second.Disconnect());
  EXPECT_EQ(worker_->GetClientPool().Get("voq-1"), nullptr);
}

TEST_F(RelayTest, GroupMessagesReachTheConnectionsStream) {
  auto& connection = Connect(Connection("voq-1"));
  WaitEntry("voq-1");
  auto& group = Connect(Group("voq-1", "3"));
  ipc::MessageProperty property;
  property.set_key("group");
  property.set_value("3");
  for (int id = 1; id <= 20; ++id) {
    ASSERT_TRUE(group.SendMsg(300000000000000000LL + id, 1700000000000 + id, {property}, "topic/" + std::to_string(id),
                              "payload " + std::to_string(id)));
  }
  const auto bound = Within(20s);
  for (int id = 1; id <= 20; ++id) {
    auto message = connection.RecvMsg().Pop(bound);
    ASSERT_TRUE(message.has_value()) << id;
    EXPECT_EQ(message->messageid(), 300000000000000000LL + id);
    EXPECT_EQ(message->created(), 1700000000000 + id);
    EXPECT_EQ(message->topic(), "topic/" + std::to_string(id));
    EXPECT_EQ(message->data(), "payload " + std::to_string(id));
    ASSERT_EQ(message->properties_size(), 1);
    EXPECT_EQ(message->properties(0).value(), "3");
  }
}

TEST_F(RelayTest, GroupMessagesFollowTheirConnectionToItsNextRegistration) {
  // A connection made anew (as on each pass of a reconnecting service): what the group sends while
  // the old registration is given up and the new one is made reaches the new one, none lost.
  auto& first = Connect(Connection("voq-1"));
  const auto old_entry = WaitEntry("voq-1");
  auto& group = Connect(Group("voq-1", "3"));
  const auto bound = Within(20s);
  ASSERT_TRUE(group.SendMsg(1, 1, {}, "t", "before"));
  auto before = first.RecvMsg().Pop(bound);
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->messageid(), 1);

  ASSERT_TRUE(first.Deregister());
  auto notice = first.RecvMsg().Pop(bound);
  ASSERT_TRUE(notice.has_value());
  EXPECT_TRUE(ipc::IsDeregisteredNotice(*notice)) << "the notice ends what the worker sent: " << notice->data();
  EXPECT_EQ(static_cast<std::uint64_t>(notice->created()), first.Deregistered())
      << "it names the session that was given up, so that a notice of an earlier session ends nothing";
  EXPECT_NE(first.Deregistered(), 0u);
  EXPECT_FALSE(old_entry->SendMessage(ipc::ControlMessage("late"))) << "a deregistered entry takes nothing more";
  for (int id = 2; id <= 11; ++id) ASSERT_TRUE(group.SendMsg(id, id, {}, "t", "across"));
  auto& second = Connect(Connection("voq-1"));
  for (int id = 2; id <= 11; ++id) {
    auto message = second.RecvMsg().Pop(bound);
    ASSERT_TRUE(message.has_value()) << "message " << id << " was lost";
    EXPECT_EQ(message->messageid(), id);
  }
  EXPECT_FALSE(first.RecvMsg().TryPop().has_value()) << "nothing reached the old registration after its notice";
}

TEST_F(RelayTest, DesiredDocumentsPassOneAtATimeAndWaitWhenTheQueueIsFull) {
  auto& connection = Connect(Connection("voq-1"));
  auto entry = WaitEntry("voq-1");
  ASSERT_TRUE(Eventually([&] { return entry->DesiredStream.Load() != nullptr; }));

  twin_->SetOpen(false);
  ASSERT_TRUE(connection.SendDesired("$completeDesired", R"({"a":{"b":1}})"));
  ASSERT_TRUE(Eventually([&] { return twin_->entered() == 1; }));
  // One document with the plugin, 50 in the queue, the 52nd held in its stream's handler.
  for (int n = 2; n <= 52; ++n) ASSERT_TRUE(connection.SendDesired("", R"({"n":)" + std::to_string(n) + "}"));
  ASSERT_TRUE(Eventually([&] { return worker_->DesiredQueueCount() == 50; }));
  EXPECT_EQ(twin_->entered(), 1);

  twin_->SetOpen(true);
  ASSERT_TRUE(Eventually([&] { return twin_->documents().size() == 52; }));
  const auto documents = twin_->documents();
  EXPECT_EQ(documents[0].connection, "voq-1");
  EXPECT_EQ(documents[0].key, "$completeDesired");
  EXPECT_EQ(documents[0].data, R"({"a":{"b":1}})");
  for (int n = 2; n <= 52; ++n) {
    EXPECT_EQ(documents[n - 1].key, "");
    EXPECT_EQ(documents[n - 1].data, R"({"n":)" + std::to_string(n) + "}");
  }
  EXPECT_EQ(twin_->most_active(), 1);
}

TEST_F(RelayTest, ReportedDocumentsReachOnlyAConnectedConnection) {
  auto& connection = Connect(Connection("voq-1"));
  auto entry = WaitEntry("voq-1");
  // A second connection marks how far the reported task has got: it handles one job at a time.
  auto& marker = Connect(Connection("voq-2"));
  auto marker_entry = WaitEntry("voq-2");
  ASSERT_TRUE(Eventually([&] { return entry->DesiredStream.Load() && marker_entry->DesiredStream.Load(); }));
  ASSERT_TRUE(marker.UpdateStatus(0, ""));
  int marks = 0;
  auto flush = [&] {
    const std::string mark = "mark " + std::to_string(++marks);
    ASSERT_TRUE(worker_->Reported("voq-2", Doc(mark)));
    auto got = marker.RecvReported().Pop(Within(20s));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data(), mark);
  };

  ASSERT_TRUE(worker_->Reported("voq-1", Doc("before connected")));
  flush();
  ASSERT_TRUE(connection.UpdateStatus(0, ""));
  EXPECT_TRUE(entry->Status);
  ASSERT_TRUE(worker_->Reported("voq-1", Doc("first")));
  const auto bound = Within(20s);
  auto got = connection.RecvReported().Pop(bound);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data(), "first");
  ASSERT_TRUE(connection.UpdateStatus(1, ""));
  EXPECT_FALSE(entry->Status);
  ASSERT_TRUE(worker_->Reported("voq-1", Doc("while down")));
  flush();
  ASSERT_TRUE(connection.UpdateStatus(0, ""));
  ASSERT_TRUE(worker_->Reported("voq-1", Doc("second")));
  got = connection.RecvReported().Pop(bound);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data(), "second") << "nothing sent while not connected";
  EXPECT_FALSE(connection.RecvReported().TryPop().has_value());
}

TEST_F(RelayTest, StateRoute) {
  Connect(Connection("voq-1"));
  auto entry = WaitEntry("voq-1");
  struct Case {
    std::string query;
    bool connected;
  };
  // Not connected after each case that says so; an integer other than 0 disconnects, a text that
  // is no integer counts as 0.
  const std::vector<Case> cases = {{"0", true}, {"2", false}, {"abc", true}, {"1", false}, {"-1", false}, {"00", true}};
  auto http = Http();
  for (const auto& c : cases) {
    const auto reply = http.request("PUT", Route("/connections/voq-1/state?state=" + c.query));
    EXPECT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(reply.body, "") << c.query;
    EXPECT_EQ(entry->Status.load(), c.connected) << c.query;
  }

  const std::vector<std::pair<std::string, std::string>> refused = {
      {"/connections/voq-1/state", "empty connID or state input"},
      {"/connections/voq-1/state?state=", "empty connID or state input"},
      {"/connections/nope/state?state=0", "get connection[nope] stream failed"},
  };
  for (const auto& [path, message] : refused) {
    const auto reply = http.request("PUT", Route(path));
    EXPECT_EQ(reply.status, 400) << path;
    const auto body = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_EQ(body["error"]["code"], 400) << reply.body;
    EXPECT_EQ(body["error"]["message"], message) << reply.body;
  }

  // An id that is a dot segment stays one segment of the client's route.
  auto& dots = Connect(Connection(".."));
  auto dots_entry = WaitEntry("..");
  const auto dots_updated = dots.UpdateStatus(0, "");
  EXPECT_TRUE(dots_updated) << dots_updated.error().message();
  EXPECT_TRUE(dots_entry->Status);

  // The client's own call reports the refusal with the reply's status and body.
  auto& gone = Connect(Connection("voq-x"));
  WaitEntry("voq-x");
  ASSERT_TRUE(gone.DirectCmd("deregister-connection", "voq-x").has_value());
  auto updated = gone.UpdateStatus(0, "ignored");
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message().rfind("code:400, msg:", 0), 0u) << updated.error().message();
  EXPECT_NE(updated.error().message().find("get connection[voq-x] stream failed"), std::string::npos);
}

TEST_F(RelayTest, MessageRoute) {
  Publisher connection(Connect(Connection("voq-1")));
  WaitEntry("voq-1")->Status = true;
  auto http = Http();
  const auto bound = Within(20s);

  const auto before = std::time(nullptr);
  auto reply = http.request("PUT", Route("/connections/voq-1/message"), R"({"Topic":"t","Data":"d"})");
  const auto after = std::time(nullptr);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"data":"send success"})");
  auto message = connection.Received().Pop(bound);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->topic(), "t");
  EXPECT_EQ(message->data(), "d");
  EXPECT_GE(message->created(), before);
  EXPECT_LE(message->created(), after);

  reply = http.request("PUT", Route("/connections/voq-1/message"),
                       R"({"topic":"t","data":"kept","created":1234,"messageid":9})");
  EXPECT_EQ(reply.status, 200);
  message = connection.Received().Pop(bound);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->created(), 1234);
  EXPECT_EQ(message->messageid(), 9);

  reply = http.request("PUT", Route("/connections/voq-1/message"), "not json");
  EXPECT_EQ(reply.status, 400);
  const auto body = nlohmann::json::parse(reply.body, nullptr, false);
  EXPECT_EQ(body["data"].get<std::string>().rfind("request body incorrect, error: ", 0), 0u) << reply.body;

  reply = http.request("PUT", Route("/connections/nope/message"), R"({"Data":"x"})");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"data":"connection id: nope not found"})");
}

// A 200 means the message is at the cloud or in the store's file: the route waits for the
// connection's answer (or the store's) about its message, and refuses when the answer says it could
// not go, when the connection leaves first, or when no answer comes in time. A group's message
// never carries the fields that name a receipt or a stored row.
TEST_F(RelayTest, MessageRouteAnswersOnceTheMessageIsSafe) {
  auto& connection = Connect(Connection("voq-1"));
  const auto entry = WaitEntry("voq-1");
  entry->Status = true;
  const auto bound = Within(20s);
  auto put = [&](const std::string& data) {
    return SendOnTheRoute(nlohmann::json{{"Topic", "t"}, {"Data", data}, {"MessageID", 5}}.dump());
  };

  auto published = put("published");
  auto message = connection.RecvMsg().Pop(bound);
  ASSERT_TRUE(message.has_value());
  EXPECT_GT(message->receipt(), 0);
  EXPECT_EQ(published.wait_for(300ms), std::future_status::timeout) << "no answer before the connection's";
  ASSERT_TRUE(connection.SendMessageData(ipc::Published(message->receipt())));
  auto reply = published.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"data":"send success"})");

  auto refused = put("refused");
  message = connection.RecvMsg().Pop(bound);
  ASSERT_TRUE(message.has_value());
  auto answer = ipc::NotPublished(message->receipt());
  answer.set_topic("the connection could neither publish it nor hand it to a store, try again later");
  ASSERT_TRUE(connection.SendMessageData(answer));
  reply = refused.get();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"data":"connection id: voq-1 message send failed, error: the connection could neither )"
                        R"(publish it nor hand it to a store, try again later"})");

  // The store's word counts as much as the connection's.
  auto stored = put("stored");
  message = connection.RecvMsg().Pop(bound);
  ASSERT_TRUE(message.has_value());
  entry->MessageReceipts()->Settle(message->receipt(), ipc::Fate::kStored);
  EXPECT_EQ(stored.get().status, 200);

  // A group's message with those fields set reaches the connection without them.
  auto& group = Connect(Group("voq-1", "1"));
  ipc::MessageData forged;
  forged.set_topic("t");
  forged.set_data("group");
  forged.set_receipt(1);
  forged.set_rowid(7);
  ASSERT_TRUE(group.SendMessageData(forged));
  message = connection.RecvMsg().Pop(bound);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->data(), "group");
  EXPECT_EQ(message->receipt(), 0);
  EXPECT_EQ(message->rowid(), 0);

  // The connection leaves before it answers: the sender is told to try again.
  auto orphaned = put("orphaned");
  ASSERT_TRUE(connection.RecvMsg().Pop(bound).has_value());
  clients_.clear();
  reply = orphaned.get();
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("try again later"), std::string::npos) << reply.body;
}

// The connection keeps the messages it took, with their receipts, across a reconnection of its
// stream: an answer about a message of the broken stream, given on the new one, settles nothing
// there, however the new entry numbers its receipts.
TEST_F(RelayTest, AnAnswerFromBeforeAReconnectionSettlesOnlyItsOwnMessage) {
  UnixProxy proxy(dir_ + "/proxy.sock", IpcSock());
  auto& connection = Connect(Connection("voq-1"), {}, dir_ + "/proxy.sock");
  const auto old_entry = WaitEntry("voq-1");
  ASSERT_TRUE(connection.UpdateStatus(0, ""));
  const auto bound = Within(20s);
  auto put = [&](const std::string& data) {
    return SendOnTheRoute(nlohmann::json{{"Topic", "t"}, {"Data", data}}.dump());
  };

  auto first = put("a");
  auto a = connection.RecvMsg().Pop(bound);
  ASSERT_TRUE(a.has_value());
  proxy.Sever();
  auto reply = first.get();
  EXPECT_EQ(reply.status, 400) << "the stream broke before any answer: " << reply.body;
  ipc::ConnnectionCliPtr new_entry;
  ASSERT_TRUE(Eventually([&] {
    new_entry = worker_->GetClientPool().Get("voq-1");
    return new_entry && new_entry != old_entry && new_entry->Status;
  })) << "the client reconnected and sent its state again";

  auto second = put("b");
  auto b = connection.RecvMsg().Pop(bound);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->data(), "b");
  // The broker acknowledges a now; then b cannot go.
  ASSERT_TRUE(connection.SendMessageData(ipc::Published(a->receipt())));
  auto refused = ipc::NotPublished(b->receipt());
  refused.set_topic("b could not go, try again later");
  ASSERT_TRUE(connection.SendMessageData(refused));
  reply = second.get();
  EXPECT_EQ(reply.status, 400) << "b was answered for a: " << reply.body;
  EXPECT_NE(reply.body.find("b could not go"), std::string::npos) << reply.body;
}

// When the connection leaves, a sender whose message it still held, and one whose message it handed
// back to a store that never took it, are told at once, however much waited for the store: neither
// waits out its bound.
TEST_F(RelayTest, TheConnectionsEndRefusesWhatNobodyWillAnswer) {
  auto& connection = Connect(Connection("voq-1"));
  WaitEntry("voq-1")->Status = true;
  const auto bound = Within(20s);
  auto put = [&](const std::string& data) {
    return SendOnTheRoute(nlohmann::json{{"Topic", "t"}, {"Data", data}}.dump());
  };
  auto held = put("held");
  ASSERT_TRUE(connection.RecvMsg().Pop(bound).has_value());
  auto handed = put("handed back");
  auto message = connection.RecvMsg().Pop(bound);
  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE(connection.SendMessageData(ipc::HandedBack(*message)));
  // More hand-backs than the reader keeps for a store; no store takes them.
  for (int n = 0; n < 2 * static_cast<int>(ipc::StreamReader::kReadAhead); ++n) {
    ASSERT_TRUE(connection.SendMsg(100 + n, 1, {}, "t", "filler"));
  }
  clients_.clear();
  auto reply = held.get();
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("the connection left before it answered"), std::string::npos) << reply.body;
  reply = handed.get();
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.body.find("the store did not take it"), std::string::npos) << reply.body;
}

class ShortBoundRelayTest : public RelayTest {
 protected:
  ShortBoundRelayTest() { answer_bound_ = 500ms; }
};

// The route answers within its bound whatever holds its message up: a connection that never
// answers, or a stream that takes nothing more.
TEST_F(ShortBoundRelayTest, TheRoutesBoundCoversTheWholeRequest) {
  auto& connection = Connect(Connection("voq-1"));
  WaitEntry("voq-1")->Status = true;
  const auto route = [this] { return SendOnTheRoute(R"({"Topic":"t","Data":"d"})"); };
  const std::string late =
      R"({"data":"connection id: voq-1 message send failed, error: its delivery is not confirmed yet, try again later"})";
  auto reply = route().get();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, late);
  ASSERT_TRUE(connection.RecvMsg().Pop(Within(20s)).has_value());

  // Nobody reads the connection's stream: a writer soon waits in the transport, and the route's
  // message behind it. The route starts once the writes have stopped (a route that started before
  // could only pass where it should fail, never the other way round).
  const auto entry = worker_->GetClientPool().Get("voq-1");
  std::atomic<int> written{0};
  std::jthread filling([entry, &written] {
    const auto big = [] {
      ipc::MessageData message;
      message.set_topic("t");
      message.set_data(std::string(200 * 1024, 'f'));
      return message;
    }();
    for (int n = 0; n < 1000 && entry->SendMessage(big); ++n) ++written;
  });
  for (int seen = -1; seen != written.load();) {
    seen = written.load();
    (void)Eventually([&] { return written.load() > seen; }, 500ms);
  }
  auto held = route();
  const bool answered = held.wait_for(20s) == std::future_status::ready;
  clients_.clear();  // frees the stream's writers
  filling.join();
  ASSERT_TRUE(answered) << "the route waited past its bound for the stream";
  reply = held.get();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, late);
}

// A sender waiting for its message's fate when the agent stops is told so at once, not once the
// plugins have stopped and the connection's stream has gone.
TEST_F(RelayTest, TheStopAnswersTheWaitingSenders) {
  auto& connection = Connect(Connection("voq-1"));
  WaitEntry("voq-1")->Status = true;
  auto waiting = SendOnTheRoute(R"({"Topic":"t","Data":"d"})");
  ASSERT_TRUE(connection.RecvMsg().Pop(Within(20s)).has_value());
  // The plugins' stop takes its time; the connection's stream stays open meanwhile.
  twin_->HoldStop(true);
  std::jthread stopping([this] { worker_->Stop(); });
  ASSERT_TRUE(twin_->WaitStopping(20s));
  const bool answered = waiting.wait_for(20s) == std::future_status::ready;
  twin_->HoldStop(false);
  stopping.join();
  ASSERT_TRUE(answered) << "the sender waited for the plugins' stop";
  const auto reply = waiting.get();
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body,
            R"({"data":"connection id: voq-1 message send failed, error: the agent is stopping, try again later"})");
}

// Waiting senders keep no more than their share of the API's connection places: one beyond it is
// sent away at once, and the other routes are served meanwhile.
class FewWaitersRelayTest : public RelayTest {
 protected:
  FewWaitersRelayTest() { route_waiters_ = 2; }
};

TEST_F(FewWaitersRelayTest, WaitingSendersLeavePlacesToTheRestOfTheAPI) {
  auto& connection = Connect(Connection("voq-1"));
  WaitEntry("voq-1")->Status = true;
  const auto bound = Within(20s);
  auto put = [&](const std::string& data) {
    return SendOnTheRoute(nlohmann::json{{"Topic", "t"}, {"Data", data}}.dump());
  };
  auto first = put("1");
  auto a = connection.RecvMsg().Pop(bound);
  auto second = put("2");
  auto b = connection.RecvMsg().Pop(bound);
  ASSERT_TRUE(a && b);
  auto http = Http();
  auto reply = http.request("PUT", Route("/connections/voq-1/message"), R"({"Topic":"t","Data":"3"})");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, R"({"data":"too many messages wait for their answer, try again later"})");
  EXPECT_EQ(http.request("GET", Route("/services")).status, 200);
  ASSERT_TRUE(connection.SendMessageData(ipc::Published(std::vector<std::int64_t>{a->receipt(), b->receipt()})));
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  auto third = put("3");
  auto c = connection.RecvMsg().Pop(bound);
  ASSERT_TRUE(c.has_value()) << "a place came free";
  ASSERT_TRUE(connection.SendMessageData(ipc::Published(c->receipt())));
  EXPECT_EQ(third.get().status, 200);
}

// The route acknowledges only what can reach the cloud or the store: a message that MQTT can never
// publish, a sender's message that would read as one of the agent's own words on the stream, and
// any message while the link is down and no store takes messages back, are refused with 400 (the
// sender keeps them) and never reach the connection.
TEST_F(RelayTest, MessageRouteRefusesWhatCanNeverBeDelivered) {
  Publisher connection(Connect(Connection("voq-1")));
  const auto entry = WaitEntry("voq-1");
  entry->Status = true;
  auto http = Http();
  const auto send = [&](const nlohmann::json& body) {
    return http.request("PUT", Route("/connections/voq-1/message"), body.dump());
  };
  struct Case {
    const char* what;
    nlohmann::json body;
  };
  // Topics from MQTT 3.1.1: a topic name is at least one character of well-formed UTF-8 (no
  // surrogate, no U+0000), at most 65,535 bytes, without the wildcards "+" and "#"; control
  // characters and non-characters are to be left out.
  const std::vector<Case> refused = {
      {"no topic", {{"Data", "d"}}},
      {"empty topic", {{"Topic", ""}, {"Data", "d"}}},
      {"single-level wildcard", {{"Topic", "sport/tennis/+"}, {"Data", "d"}}},
      {"multi-level wildcard", {{"Topic", "sport/#"}, {"Data", "d"}}},
      {"wildcard alone", {{"Topic", "#"}, {"Data", "d"}}},
      {"U+0000", {{"Topic", std::string("a\0b", 3)}, {"Data", "d"}}},
      {"control character",
       {{"Topic",
         "a\x01"
         "b"},
        {"Data", "d"}}},
      {"non-character U+FFFF", {{"Topic", "a\xEF\xBF\xBF"}, {"Data", "d"}}},
      {"65,536 bytes", {{"Topic", std::string(65536, 'a')}, {"Data", "d"}}},
      {"register-receiver", {{"MessageID", -1}, {"Topic", "t"}, {"Data", "register-receiver"}}},
      {"deregister-receiver", {{"MessageID", -1}, {"Topic", "t"}, {"Data", "deregister-receiver"}}},
      {"terminate-send", {{"MessageID", -5}, {"Topic", "t"}, {"Data", "terminate-send"}}},
      {"deregister-connection", {{"MessageID", -1}, {"Topic", "t"}, {"Data", "deregister-connection"}}},
      {"sent-check", {{"MessageID", -1}, {"Topic", "t"}, {"Data", "sent-check"}}},
      {"sent-ok", {{"MessageID", -1}, {"Topic", "t"}, {"Data", "sent-ok"}}},
      {"published", {{"MessageID", -1}, {"Topic", "t"}, {"Data", "published"}}},
      {"not-published", {{"MessageID", -2}, {"Topic", "t"}, {"Data", "not-published"}}},
  };
  for (const auto& c : refused) {
    const auto reply = send(c.body);
    EXPECT_EQ(reply.status, 400) << c.what << ": " << reply.body.substr(0, 200);
    EXPECT_NE(reply.body.find("request body incorrect, error: "), std::string::npos) << c.what << ": " << reply.body;
  }
  // Ill-formed UTF-8 cannot travel in a JSON text; the route reads what the JSON decoder gives it,
  // which is well-formed by construction, so the topic check's own table covers those bytes.
  const std::vector<Case> accepted = {
      {"levels", {{"Topic", "sport/tennis/player1"}, {"Data", "1"}}},
      {"leading separator", {{"Topic", "/finance"}, {"Data", "2"}}},
      {"space", {{"Topic", "sport /tennis"}, {"Data", "3"}}},
      {"non-ASCII", {{"Topic", "sensor/\xC3\xA4\xE2\x82\xAC"}, {"Data", "4"}}},
      {"65,535 bytes", {{"Topic", std::string(65535, 'a')}, {"Data", "5"}}},
      {"a negative id with another text", {{"MessageID", -1}, {"Topic", "t"}, {"Data", "register-receiver "}}},
  };
  for (const auto& c : accepted) {
    const auto reply = send(c.body);
    EXPECT_EQ(reply.status, 200) << c.what << ": " << reply.body.substr(0, 200);
  }
  const auto bound = Within(20s);
  for (const auto& c : accepted) {
    auto message = connection.Received().Pop(bound);
    ASSERT_TRUE(message.has_value()) << c.what;
    EXPECT_EQ(message->data(), c.body["Data"].get<std::string>()) << c.what << ": nothing refused came first";
  }

  // The link down and no store: refused for the sender to retry; with a store, taken.
  entry->Status = false;
  auto reply = send({{"Topic", "t"}, {"Data", "while down"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"data":"connection id: voq-1 message send failed, error: the connection is down and no )"
                        R"(store takes its messages, try again later"})");
  entry->StoreRegistered = true;
  reply = send({{"Topic", "t"}, {"Data", "to the store"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  auto message = connection.Received().Pop(bound);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->data(), "to the store");
}

// A message over the IPC bound, through the message route or a group's client, is refused with a
// clear error before anything is sent; the connection's stream and registration stay, and a message
// of the largest size that a cloud link takes still passes.
TEST_F(RelayTest, MessagesOverTheIpcBoundAreRefusedBeforeAnythingIsSent) {
  Publisher connection(Connect(Connection("voq-1")));
  const auto entry = WaitEntry("voq-1");
  entry->Status = true;
  auto& group = Connect(Group("voq-1", "1"));
  auto http = Http();
  const std::string limit_text = "is larger than the limit of " + std::to_string(ipc::kMaxMessageSize) + " bytes";
  const std::string too_big(ipc::kMaxMessageSize + 1, 'x');

  auto reply = http.request("PUT", Route("/connections/voq-1/message"),
                            nlohmann::json{{"Topic", "t"}, {"Data", too_big}}.dump());
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body.rfind(R"({"data":"connection id: voq-1 message send failed, error: ipc message of )", 0), 0u)
      << reply.body.substr(0, 200);
  EXPECT_NE(reply.body.find(limit_text), std::string::npos) << reply.body.substr(0, 200);
  const auto refused = group.SendMsg(1, 2, {}, "t", too_big);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(limit_text), std::string::npos) << refused.error().message();

  const std::string largest(262144, 'y');
  reply = http.request("PUT", Route("/connections/voq-1/message"),
                       nlohmann::json{{"Topic", "t"}, {"Data", largest}}.dump());
  EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 200);
  ASSERT_TRUE(group.SendMsg(3, 4, {}, "t", largest));
  const auto bound = Within(20s);
  for (int n = 0; n < 2; ++n) {
    auto message = connection.Received().Pop(bound);
    ASSERT_TRUE(message.has_value()) << n;
    EXPECT_EQ(message->data().size(), largest.size());
  }
  EXPECT_EQ(worker_->GetClientPool().Get("voq-1"), entry) << "the connection kept its registration";
}

// Reads the info stream until told to stop (the stream sends an event every second).
class InfoWatcher {
 public:
  InfoWatcher(const std::string& socket, const std::string& route) {
    thread_ = std::jthread([this, socket, route] {
      auto http = internal::web::testing::Client::Unix(socket);
      (void)http.request("GET", route, {}, {}, [this](std::string_view chunk) {
        std::lock_guard lock(mutex_);
        seen_.append(chunk);
        return !stop_;
      });
    });
  }
  ~InfoWatcher() { Stop(); }
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
  }
  std::string Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::string seen_;
  bool stop_ = false;
  std::jthread thread_;
};

TEST_F(RelayTest, TwoInfoWatchersShareOneMonitorStartAndStop) {
  auto& reporter = reporters_.emplace_back();
  auto& connection = Connect(Connection("voq-1"), reporter.Handler());
  reporter.client = &connection;
  auto entry = WaitEntry("voq-1");
  ASSERT_TRUE(Eventually([&] { return entry->MonitorStream.Load() != nullptr; }));
  auto* monitor = worker_->Monitors();

  auto first = std::make_unique<InfoWatcher>(ApiSock(), Route("/info"));
  ASSERT_TRUE(Eventually([&] { return reporter.running.load(); }));
  auto second = std::make_unique<InfoWatcher>(ApiSock(), Route("/info"));
  ASSERT_TRUE(Eventually([&] { return monitor->watchers() == 2; }));
  ASSERT_TRUE(
      Eventually([&] { return second->Seen().find(R"("Name":"voq-1","Type":"connection")") != std::string::npos; }));

  first.reset();
  ASSERT_TRUE(Eventually([&] { return monitor->watchers() == 1; }));
  EXPECT_TRUE(reporter.running) << "the first watcher's exit sends no Stop";
  second.reset();
  ASSERT_TRUE(Eventually([&] { return monitor->watchers() == 0; }));
  ASSERT_TRUE(Eventually([&] { return !reporter.running.load(); })) << "the last exit sends Stop";
  EXPECT_EQ(reporter.runs, 1);
}

TEST_F(RelayTest, InfoStreamReadByCurl) {
  auto& reporter = reporters_.emplace_back();
  auto& connection = Connect(Connection("voq-1"), reporter.Handler());
  reporter.client = &connection;
  auto entry = WaitEntry("voq-1");
  ASSERT_TRUE(Eventually([&] { return entry->MonitorStream.Load() != nullptr; }));

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string socket = ApiSock();
  const std::string url = "http://x" + Route("/info");
  std::vector<char*> argv = {const_cast<char*>("curl"),
                             const_cast<char*>("-sS"),
                             const_cast<char*>("-N"),
                             const_cast<char*>("--unix-socket"),
                             const_cast<char*>(socket.c_str()),
                             const_cast<char*>(url.c_str()),
                             nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // Three events: "id:", "event:data" and "data:" lines and a blank line each.
  std::string text;
  const auto until = std::chrono::steady_clock::now() + 20s;
  auto events = [&] {
    std::size_t count = 0;
    for (auto at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2)) ++count;
    return count;
  };
  while (events() < 3 && std::chrono::steady_clock::now() < until) {
    pollfd fd{out[0], POLLIN, 0};
    if (::poll(&fd, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(out[0], buffer, sizeof(buffer));
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);

  ASSERT_GE(events(), 3u) << text;
  EXPECT_EQ(text.rfind("id:1\nevent:data\ndata:[", 0), 0u) << text;
  EXPECT_NE(text.find("\nid:2\nevent:data\ndata:"), std::string::npos) << text;
  EXPECT_NE(text.find("\nid:3\nevent:data\ndata:"), std::string::npos) << text;
  // While watched the connection reports, and its report reaches the stream.
  EXPECT_NE(text.find(R"(data:[{"Name":"voq-1","Type":"connection","Items":[{"Name":"connection state")"),
            std::string::npos)
      << text;
}

TEST_F(RelayTest, BrokenTransportReconnectsAndResendsTheState) {
  UnixProxy proxy(dir_ + "/proxy.sock", IpcSock());
  auto& reporter = reporters_.emplace_back();
  reporter.every = 10ms;
  auto& connection = Connect(Connection("voq-1"), reporter.Handler(), dir_ + "/proxy.sock");
  reporter.client = &connection;
  auto old_entry = WaitEntry("voq-1");
  ASSERT_TRUE(connection.UpdateStatus(0, ""));
  EXPECT_TRUE(old_entry->Status);

  // A watcher keeps the monitor handler sending; a second task keeps calling commands: both
  // contend for the send lock while a sender reconnects.
  auto watching = Context::WithCancel(Context::Background());
  types::MonitorChannel channel(1000);
  std::jthread watcher([&](const std::stop_token& stop) {
    const std::stop_callback end(stop, [&] { watching->cancel(); });
    worker_->RemoteMonitor(watching, channel);
  });
  ASSERT_TRUE(Eventually([&] { return reporter.running.load(); }));
  std::atomic<int> answered{0};
  std::jthread commands([&](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (auto reply = connection.DirectCmd("twin-clear", "{}"); reply && reply->payload() == "cleared") ++answered;
      std::this_thread::sleep_for(5ms);
    }
  });

  proxy.Sever();
  ipc::ConnnectionCliPtr new_entry;
  ASSERT_TRUE(Eventually([&] {
    (void)connection.SendMsg(1, 2, {}, "t", "after the break");
    new_entry = worker_->GetClientPool().Get("voq-1");
    return new_entry && new_entry != old_entry && new_entry->Status;
  })) << "the client reconnected and sent its state again";

  // Everything works again on the new streams.
  ASSERT_TRUE(Eventually([&] { return reporter.runs >= 2 && reporter.running; })) << "monitoring restarted";
  const int before = answered;
  ASSERT_TRUE(Eventually([&] { return answered > before; })) << "commands are answered";
  ASSERT_TRUE(Eventually([&] { return new_entry->DesiredStream.Load() != nullptr; }));
  ASSERT_TRUE(worker_->Reported("voq-1", Doc("after the break")));
  std::optional<ipc::ReportedReply> reported;
  const auto bound = Within(20s);
  while ((reported = connection.RecvReported().Pop(bound)) && reported->data() != "after the break") {
  }
  ASSERT_TRUE(reported.has_value());

  commands.request_stop();
  commands.join();
  watcher.request_stop();
  watcher.join();
}

// A command forwarded to the service's route, and the route never answers: the worker's stop ends
// the forwarded request, so the IPC server's stop is not held by the command's handler.
TEST_F(RelayTest, AForwardedCommandWhoseRouteNeverAnswersDoesNotHoldTheStop) {
  std::atomic<int> entered{0};
  worker_->Router().group("/api/v1/remotectl/commands").PUT("/voq-export", [&](internal::web::Call& call) {
    ++entered;
    // Ends only with its own request: at the HTTP server's shutdown, which comes after the IPC
    // server's, or after a minute.
    (void)call.context()->wait_for(60s);
    call.status_only(200);
  });
  auto& connection = Connect(Connection("voq-1"));
  WaitEntry("voq-1");
  auto command = std::async(std::launch::async, [&] { return connection.DirectCmd("voq-export", "{}"); });
  ASSERT_TRUE(Eventually([&] { return entered == 1; }));

  const auto started = std::chrono::steady_clock::now();
  worker_->Stop();
  const auto took = std::chrono::steady_clock::now() - started;
  // The bound plus room for a loaded machine: the point is that nothing waits for the route.
  EXPECT_LT(took, kStopBound + 10s);
  const auto reply = command.get();
  EXPECT_TRUE(!reply.has_value() || reply->statecode() == 400);
}

TEST_F(RelayTest, StopWithFullQueuesAndOpenStreamsEndsWithinTheBound) {
  auto& connection = Connect(Connection("voq-1"));
  auto entry = WaitEntry("voq-1");
  Connect(Group("voq-1", "1"));
  ASSERT_TRUE(Eventually([&] { return entry->DesiredStream.Load() != nullptr; }));
  ASSERT_TRUE(connection.UpdateStatus(0, ""));

  // The desired queue full behind a busy plugin, the 52nd document held in its stream.
  twin_->SetOpen(false);
  for (int n = 1; n <= 52; ++n) ASSERT_TRUE(connection.SendDesired("", "{}"));
  ASSERT_TRUE(Eventually([&] { return worker_->DesiredQueueCount() == 50; }));
  // Nobody reads the reported documents: the client's channel, the stream and then the reported
  // queue fill up, and this task waits in Reported.
  std::jthread reporting([&] {
    const std::string big(64 * 1024, 'r');
    for (int n = 0; n < 1000 && !worker_->Context()->done(); ++n) (void)worker_->Reported("voq-1", Doc(big));
  });
  InfoWatcher info(ApiSock(), Route("/info"));
  ASSERT_TRUE(Eventually([&] { return worker_->Monitors()->watchers() == 1; }));

  const auto started = std::chrono::steady_clock::now();
  worker_->Stop();
  const auto took = std::chrono::steady_clock::now() - started;
  // The bound plus room for a loaded machine: the point is that nothing waits without end.
  EXPECT_LT(took, kStopBound + 10s);
  reporting.join();
  info.Stop();
}

// A group's message that a leaving registration refused waits for the next one as long as the
// service expects the connection back, however long its connect takes; once the service is
// disabled it is dropped (and counted) and the group's stream goes on, so that what follows it
// reaches a later registration. A message whose id and text form a control word is never
// forwarded.
class RelayServiceTest : public RelayTest {
 protected:
  RelayServiceTest() { with_service_ = true; }
};

TEST_F(RelayServiceTest, GroupMessagesWaitWhileTheServiceConnectsAndTheStreamGoesOn) {
  const auto close = [this](ipc::Client& client) {
    std::erase_if(clients_, [&](const auto& held) { return held.get() == &client; });
  };
  auto& first = Connect(Connection("voq-1"));
  WaitEntry("voq-1");
  auto& group = Connect(Group("voq-1", "4"));
  const auto bound = Within(20s);
  ASSERT_TRUE(group.SendMsg(1, 1, {}, "t", "one"));
  auto message = first.RecvMsg().Pop(bound);
  ASSERT_TRUE(message.has_value());

  // A control word from the group goes nowhere; the message after it does.
  ASSERT_TRUE(group.SendMessageData(ipc::DeregisteredNotice()));
  ASSERT_TRUE(group.SendMsg(2, 2, {}, "t", "two"));
  message = first.RecvMsg().Pop(bound);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->messageid(), 2) << "the group's control word was forwarded";

  // Registration given up; the next one comes only after more looks than the plain wait allows.
  ASSERT_TRUE(first.Deregister());
  ASSERT_TRUE(first.RecvMsg().Pop(bound).has_value()) << "the closing notice";
  const int looks_before = service_->looks;
  ASSERT_TRUE(group.SendMsg(3, 3, {}, "t", "waits"));
  ASSERT_TRUE(Eventually([&] { return service_->looks >= looks_before + 3; })) << "past the plain wait";
  close(first);
  auto& second = Connect(Connection("voq-1"));
  message = second.RecvMsg().Pop(bound);
  ASSERT_TRUE(message.has_value()) << "the message that waited was lost";
  EXPECT_EQ(message->messageid(), 3);

  // Disabled: the next refused message is dropped after the plain wait, and the stream goes on.
  service_->enabled = false;
  ASSERT_TRUE(second.Deregister());
  ASSERT_TRUE(second.RecvMsg().Pop(bound).has_value()) << "the closing notice";
  const int looks_disabled = service_->looks;
  ASSERT_TRUE(group.SendMsg(4, 4, {}, "t", "dropped"));
  ASSERT_TRUE(group.SendMsg(5, 5, {}, "t", "dropped too"));
  // One look after the plain wait for the first, one at once for the second.
  ASSERT_TRUE(Eventually([&] { return service_->looks >= looks_disabled + 2; })) << "it looked, and gave up";
  close(second);
  service_->enabled = true;
  auto& third = Connect(Connection("voq-1"));
  WaitEntry("voq-1");
  ASSERT_TRUE(group.SendMsg(6, 6, {}, "t", "after"));
  message = third.RecvMsg().Pop(bound);
  ASSERT_TRUE(message.has_value()) << "the stream ended with the dropped message";
  EXPECT_EQ(message->messageid(), 6);
}

}  // namespace
}  // namespace voq::pkg::remote
