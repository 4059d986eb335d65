// A real server on a temporary Unix socket, with a small engine that uses the connection table
// the way the worker does: the Message stream registers the connection, Desired and Monitor
// attach to its entry, and every stream kept in the table lives in a slot its handler closes.
#include "pkg/ipc/server.h"

#include <fcntl.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <grp.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/gofmt/gofmt.h"
#include "internal/util/log.h"
#include "pkg/ipc/connection.h"
#include "pkg/ipc/control.h"
#include "pkg/ipc/metadata.h"
#include "pkg/ipc/stream_error.h"
#include "testing/support/support.h"

namespace voq::pkg::ipc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using ::voq::testing::support::Eventually;

class TestEngine : public ExportEngineServer {
 public:
  Server* server = nullptr;
  ClientPool pool;
  std::atomic<int> desired_received{0};

  grpc::Status UpdateState(grpc::ServerContext* context, const StateRequest* request, StateReply* reply) override {
    const auto md = ReadCallMetadata(*context);
    auto entry = md.connection_id ? pool.Get(*md.connection_id) : nullptr;
    if (!entry) {
      reply->set_status(StateReply::FAILED);
    } else {
      entry->Status = request->status() == 0;
      reply->set_status(StateReply::OK);
    }
    return grpc::Status::OK;
  }

  // Echoes what the worker reads from a call's metadata.
  grpc::Status DirectCmd(grpc::ServerContext* context, const CmdReqest*, CmdReply* reply) override {
    const auto md = ReadCallMetadata(*context);
    reply->set_payload(md.type.value_or("(none)") + "|" + md.connection_id.value_or("(none)") + "|" + md.origin);
    return grpc::Status::OK;
  }

  grpc::Status Message(grpc::ServerContext* context,
                       grpc::ServerReaderWriter<MessageData, MessageData>* stream) override {
    const CallContext call = server->Watch(context);
    const auto md = ReadCallMetadata(*context);
    if (!md.type || !md.connection_id) return {grpc::StatusCode::INVALID_ARGUMENT, "missing metadata"};
    auto slot = std::make_shared<MessageStreamSlot>(stream, call);
    auto entry = std::make_shared<ConnnectionCli>(*md.connection_id, slot);
    if (!pool.AddIfAbsent(entry)) {
      return {grpc::StatusCode::UNKNOWN, internal::gofmt::Sprintf("connectionID:%s already exist", *md.connection_id)};
    }
    call.ctx()->wait();
    entry->Status = false;
    pool.DelIfSame(entry->Name, entry);
    slot->Close();
    return {grpc::StatusCode::UNKNOWN, internal::gofmt::Sprintf("connectionID:%s context done, exit", entry->Name)};
  }

  grpc::Status Desired(grpc::ServerContext* context,
                       grpc::ServerReaderWriter<ReportedReply, DesiredRequest>* stream) override {
    const CallContext call = server->Watch(context);
    const auto md = ReadCallMetadata(*context);
    if (!md.connection_id) return {grpc::StatusCode::INVALID_ARGUMENT, "missing metadata"};
    ConnnectionCliPtr entry;
    while (!(entry = pool.Get(*md.connection_id))) {
      if (call.ctx()->wait_for(10ms)) return grpc::Status::OK;
    }
    auto slot = std::make_shared<DesiredStreamSlot>(stream, call);
    entry->DesiredStream.Store(slot);
    while (auto desired = slot->Recv()) ++desired_received;
    slot->Close();
    return grpc::Status::OK;
  }
};

struct RawClient {
  explicit RawClient(const std::string& target)
      : channel(grpc::CreateChannel(target, grpc::InsecureChannelCredentials())),
        stub(ExportEngine::NewStub(channel)) {}
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<ExportEngineClient> stub;
};

const Metadata kConnection = {{kMetadataType, {kTypeConnection}}, {kMetadataConnectionID, {"voq-1"}}};

// What another user of the socket's folder (uid 65534 in the daemon's group 0, when the test runs as
// root) puts at a path: a file, or a socket that a process of theirs listens on and never accepts
// from, so that a client that reached it would wait in its backlog.
class Planted {
 public:
  enum Kind { kFile, kListener };
  Planted(Kind kind, const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    int ready[2] = {-1, -1};
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls: the parent has threads.
      ::close(ready[0]);
      bool made = ::getuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setgid(0) == 0 && ::setuid(65534) == 0);
      if (made && kind == kFile) {
        made = ::open(address.sun_path, O_WRONLY | O_CREAT | O_EXCL, 0644) >= 0;
      } else if (made) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        made =
            fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, 16) == 0;
      }
      const char result = made ? 'y' : 'n';
      [[maybe_unused]] const auto written = ::write(ready[1], &result, 1);
      if (!made || kind == kFile) ::_exit(0);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char result = 'n';
    made_ = pid_ > 0 && ::read(ready[0], &result, 1) == 1 && result == 'y';
    ::close(ready[0]);
    if (kind == kFile) Reap(false);
  }
  ~Planted() { Reap(true); }
  Planted(const Planted&) = delete;
  Planted& operator=(const Planted&) = delete;
  [[nodiscard]] bool made() const { return made_; }

 private:
  void Reap(bool kill) {
    if (pid_ <= 0) return;
    if (kill) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  bool made_ = false;
};

// Whether uid 65534 of group 0 (another user of the daemon's group) can connect to the socket at
// path. The test runs as root.
bool OtherUserConnects(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls: the parent has threads.
    if (::setgroups(0, nullptr) != 0 || ::setgid(0) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::_exit(fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ipc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    path_ = root_ + "/run/voqclient/remotectrl.sock";
  }
  void TearDown() override {
    if (server_) (void)server_->Disconnect();
    if (serving_.valid()) serving_.wait();
    server_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Starts serving path in a task of its own, as the worker does.
  void Start(const std::string& path) {
    server_ = NewServer(path, &engine_);
    engine_.server = server_.get();
    serving_ = std::async(std::launch::async, [this] { return server_->Connect(); });
  }

  std::string root_;
  std::string path_;
  TestEngine engine_;
  std::unique_ptr<Server> server_;
  std::future<Result<void>> serving_;
};

TEST_F(ServerTest, ServesOnAPrivateUnixSocket) {
  // A stale file from an earlier run is replaced; the socket's folders are made.
  fs::create_directories(fs::path(path_).parent_path());
  std::ofstream(path_) << "stale";
  Start(path_);
  ASSERT_TRUE(server_->WaitServing(20s));

  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  RawClient client("unix:" + path_);
  grpc::ClientContext call;
  AttachMetadata(call, kConnection);
  StateRequest request;
  StateReply reply;
  ASSERT_TRUE(client.stub->UpdateState(&call, request, &reply).ok());
  EXPECT_EQ(reply.status(), StateReply::FAILED) << "voq-1 is not registered";

  ASSERT_TRUE(server_->Disconnect());
  ASSERT_EQ(serving_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(serving_.get()) << "a stop by Disconnect is a success";
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
}

// Another user of the socket's folder may put an entry at the socket's name at any moment of the
// start (right after a stale socket is gone, say): the server still takes the name, with its mode,
// and a client at the path reaches the server, not what was put there. No hidden name stays.
TEST_F(ServerTest, TheSocketTakesItsNameOverWhatWasPutThereMeanwhile) {
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);  // the other user may reach the socket's folder
  for (const auto kind : {Planted::kFile, Planted::kListener}) {
    SCOPED_TRACE(kind == Planted::kFile ? "a file" : "a listening socket");
    std::unique_ptr<Planted> planted;
    SetBeforeTakingPathHookForTesting([&](const std::string& path) {
      if (path == path_) planted = std::make_unique<Planted>(kind, path);
    });
    Start(path_);
    const bool serving = server_->WaitServing(20s);
    SetBeforeTakingPathHookForTesting(nullptr);
    ASSERT_TRUE(planted && planted->made());
    if (!serving) {
      ASSERT_EQ(serving_.wait_for(20s), std::future_status::ready);
      const auto result = serving_.get();
      FAIL() << (result ? std::string("stopped") : result.error().message());
    }
    struct stat info {};
    ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());

    RawClient client("unix:" + path_);
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 20s);
    CmdReply reply;
    EXPECT_TRUE(client.stub->DirectCmd(&call, CmdReqest(), &reply).ok()) << "the call reached the planted socket";

    ASSERT_TRUE(server_->Disconnect());
    ASSERT_EQ(serving_.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(serving_.get());
    EXPECT_TRUE(fs::is_empty(fs::path(path_).parent_path())) << "neither the socket nor a hidden name stays";
    server_.reset();
  }
}

TEST_F(ServerTest, CallMetadata) {
  Start(path_);
  ASSERT_TRUE(server_->WaitServing(20s));
  RawClient client("unix:" + path_);
  const std::vector<std::pair<Metadata, std::string>> cases = {
      {kConnection, "connection|voq-1|voq-1"},
      {{{kMetadataType, {"plugin", "connection"}},
        {kMetadataConnectionID, {"voq-1", "voq-2"}},
        {kMetadataOrigin, {"message-group:voq-1:3", "other"}}},
       "plugin|voq-1|message-group:voq-1:3"},
      {{{kMetadataConnectionID, {"voq-1"}}}, "(none)|voq-1|voq-1"},
      {{}, "(none)|(none)|"},
  };
  for (const auto& [md, expected] : cases) {
    grpc::ClientContext call;
    AttachMetadata(call, md);
    CmdReply reply;
    ASSERT_TRUE(client.stub->DirectCmd(&call, CmdReqest(), &reply).ok());
    EXPECT_EQ(reply.payload(), expected);
  }
}

TEST_F(ServerTest, ListenFailures) {
  // The socket's folder cannot be made under a regular file.
  std::ofstream(root_ + "/file") << "x";
  Start(root_ + "/file/remotectrl.sock");
  auto result = serving_.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("listen unix"), std::string::npos) << result.error().message();
  EXPECT_FALSE(server_->WaitServing(0s));

  // A folder that holds an entry cannot be replaced by the socket: the start fails, and the hidden
  // name the socket was bound under is gone.
  fs::create_directories(path_ + "/entry");
  TestEngine blocked;
  auto server = NewServer(path_, &blocked);
  result = server->Connect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "listen unix " + path_ + ": is a directory");
  EXPECT_FALSE(server->WaitServing(0s));
  std::vector<fs::path> entries(fs::directory_iterator(fs::path(path_).parent_path()), {});
  EXPECT_EQ(entries, std::vector<fs::path>{path_});

  // "tcp:" after other text cuts only that "tcp:" out, leaving an address that cannot be listened on.
  TestEngine other;
  auto tcp = NewServer("x tcp:127.0.0.1:0", &other);
  EXPECT_FALSE(tcp->Connect());
}

TEST_F(ServerTest, ServesOnTCP) {
  Start("tcp:127.0.0.1:0");
  ASSERT_TRUE(server_->WaitServing(20s));
  ASSERT_GT(server_->SelectedPort(), 0);
  RawClient client("127.0.0.1:" + std::to_string(server_->SelectedPort()));
  grpc::ClientContext call;
  StateReply reply;
  EXPECT_TRUE(client.stub->UpdateState(&call, StateRequest(), &reply).ok());
}

// gRPC gives the socket the mode the umask leaves: under a umask of 0, until the server sets its
// mode, no socket of the start that a member of the group could connect to stands where they can
// reach it (a member who watches the folder would keep such a connection).
TEST_F(ServerTest, NoOneElseReachesTheSocketBeforeItsModeIsSet) {
  if (::getuid() != 0) GTEST_SKIP() << "connects as another user: needs root";
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);  // the other user may reach the socket's folder
  std::vector<std::string> sockets;
  std::vector<std::string> reached;
  SetAfterBindHookForTesting([&](const std::string& path) {
    if (path != path_) return;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (!entry.is_socket()) continue;
      sockets.push_back(entry.path());
      if (OtherUserConnects(entry.path())) reached.push_back(entry.path());
    }
  });
  const mode_t previous_umask = ::umask(0);
  Start(path_);
  const bool serving = server_->WaitServing(20s);
  ::umask(previous_umask);
  SetAfterBindHookForTesting(nullptr);
  ASSERT_TRUE(serving);
  EXPECT_EQ(sockets.size(), 1u) << "the hook ran, and saw the socket gRPC bound";
  EXPECT_TRUE(reached.empty()) << reached.front() << " took another user's connection";
  EXPECT_FALSE(OtherUserConnects(path_)) << "the socket serves root alone";
  ASSERT_TRUE(server_->Disconnect());
  ASSERT_EQ(serving_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(fs::is_empty(fs::path(path_).parent_path())) << "neither the socket nor a private folder stays";
}

TEST_F(ServerTest, DisconnectBeforeConnect) {
  auto server = NewServer(path_, &engine_);
  EXPECT_TRUE(server->Disconnect());
  EXPECT_TRUE(server->Connect()) << "a stopped server does not serve again";
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
  EXPECT_TRUE(server->Context()->done());
}

// A stop between the bind and the chmod of the socket: the start ends as a stop, with success, and
// leaves no file behind.
TEST_F(ServerTest, DisconnectInTheMiddleOfTheStartIsAStop) {
  auto server = NewServer(path_, &engine_);
  SetAfterBindHookForTesting([&](const std::string& path) {
    if (path == path_) (void)server->Disconnect();
  });
  const auto result = server->Connect();
  SetAfterBindHookForTesting(nullptr);
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_FALSE(server->WaitServing(0s));
  EXPECT_TRUE(fs::is_empty(fs::path(path_).parent_path())) << "neither the socket nor a hidden name stays";
}

// Reflection, asked with the reflection service's own generated messages (registered by the gRPC
// reflection library) on a plain streaming call, the way its generated stub makes one.
TEST_F(ServerTest, ReflectionDescribesTheService) {
  Start(path_);
  ASSERT_TRUE(server_->WaitServing(20s));
  auto channel = grpc::CreateChannel("unix:" + path_, grpc::InsecureChannelCredentials());

  using google::protobuf::Message;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* request_type = pool->FindMessageTypeByName("grpc.reflection.v1alpha.ServerReflectionRequest");
  const auto* response_type = pool->FindMessageTypeByName("grpc.reflection.v1alpha.ServerReflectionResponse");
  ASSERT_NE(request_type, nullptr);
  ASSERT_NE(response_type, nullptr);
  auto* factory = google::protobuf::MessageFactory::generated_factory();

  grpc::ClientContext call;
  const grpc::internal::RpcMethod method("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                         grpc::internal::RpcMethod::BIDI_STREAMING);
  std::unique_ptr<grpc::ClientReaderWriter<Message, Message>> stream(
      grpc::internal::ClientReaderWriterFactory<Message, Message>::Create(channel.get(), method, &call));

  const auto ask = [&](const char* field, const std::string& value) {
    std::unique_ptr<Message> request(factory->GetPrototype(request_type)->New());
    request->GetReflection()->SetString(request.get(), request_type->FindFieldByName(field), value);
    EXPECT_TRUE(stream->Write(*request));
    std::unique_ptr<Message> response(factory->GetPrototype(response_type)->New());
    EXPECT_TRUE(stream->Read(response.get()));
    return response;
  };

  auto listed = ask("list_services", "");
  const auto& list =
      listed->GetReflection()->GetMessage(*listed, response_type->FindFieldByName("list_services_response"));
  const auto* services_field = list.GetDescriptor()->FindFieldByName("service");
  std::vector<std::string> names;
  for (int i = 0; i < list.GetReflection()->FieldSize(list, services_field); ++i) {
    const auto& service = list.GetReflection()->GetRepeatedMessage(list, services_field, i);
    names.push_back(service.GetReflection()->GetString(service, service.GetDescriptor()->FindFieldByName("name")));
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "ipc.ExportEngine"), names.end());

  auto described = ask("file_containing_symbol", "ipc.ExportEngine");
  const auto& files =
      described->GetReflection()->GetMessage(*described, response_type->FindFieldByName("file_descriptor_response"));
  const auto* files_field = files.GetDescriptor()->FindFieldByName("file_descriptor_proto");
  ASSERT_GE(files.GetReflection()->FieldSize(files, files_field), 1);
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(files.GetReflection()->GetRepeatedString(files, files_field, 0)));
  EXPECT_EQ(file.name(), "msg.proto");
  EXPECT_EQ(file.package(), "ipc");
  ASSERT_EQ(file.service_size(), 1);
  EXPECT_EQ(file.service(0).method_size(), 5);

  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(ServerTest, MessageStreamThroughTheTable) {
  Start(path_);
  ASSERT_TRUE(server_->WaitServing(20s));
  RawClient client("unix:" + path_);

  grpc::ClientContext call;
  AttachMetadata(call, kConnection);
  auto stream = client.stub->Message(&call);
  ConnnectionCliPtr entry;
  ASSERT_TRUE(Eventually([&] { return (entry = engine_.pool.Get("voq-1")) != nullptr; }));
  EXPECT_FALSE(entry->Status.load());

  // A second connection stream for the same id is refused; the first registration stays.
  grpc::ClientContext second_call;
  AttachMetadata(second_call, kConnection);
  auto second = client.stub->Message(&second_call);
  MessageData ignored;
  EXPECT_FALSE(second->Read(&ignored));
  const auto refused = second->Finish();
  EXPECT_EQ(refused.error_message(), "connectionID:voq-1 already exist");
  EXPECT_EQ(engine_.pool.Get("voq-1"), entry);

  // The worker's side writes through the entry; the store reads the connection's answers.
  ASSERT_TRUE(entry->SendMessage(RegisterReceiverRequest()));
  MessageData received;
  ASSERT_TRUE(stream->Read(&received));
  EXPECT_TRUE(IsRegisterReceiverRequest(received));
  ASSERT_TRUE(stream->Write(RegisterReceiverResponse()));
  auto answer = entry->Stream->Recv();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(RegisterReceiverState(*answer));

  // The client goes away: the handler sees its call end, removes the entry and closes the slot.
  call.TryCancel();
  ASSERT_TRUE(Eventually([&] { return engine_.pool.Get("voq-1") == nullptr; }));
  ASSERT_TRUE(Eventually([&] { return entry->Stream->Closed(); }));
  EXPECT_FALSE(entry->SendMessage(TerminateRequest())) << "a write to a closed slot is dropped";
  auto after = entry->Stream->Recv();
  ASSERT_FALSE(after);
  EXPECT_EQ(ClassifyStreamEnd(after.error()), StreamEnd::kCanceled);
}

// Writers keep sending through the table while the client goes away and the handlers close their
// slots and return: no write may reach a finished stream.
TEST_F(ServerTest, SendsRacingTheEndOfTheStream) {
  Start(path_);
  ASSERT_TRUE(server_->WaitServing(20s));
  RawClient client("unix:" + path_);
  for (int round = 0; round < 20; ++round) {
    grpc::ClientContext message_call;
    AttachMetadata(message_call, kConnection);
    auto message_stream = client.stub->Message(&message_call);
    grpc::ClientContext desired_call;
    AttachMetadata(desired_call, kConnection);
    auto desired_stream = client.stub->Desired(&desired_call);

    ConnnectionCliPtr entry;
    ASSERT_TRUE(Eventually([&] { return (entry = engine_.pool.Get("voq-1")) != nullptr; }));
    ASSERT_TRUE(Eventually([&] { return entry->DesiredStream.Load() != nullptr; }));

    std::atomic<int> started{0};
    std::vector<std::jthread> tasks;
    for (int writer = 0; writer < 3; ++writer) {
      tasks.emplace_back([&, writer] {
        MessageData message;
        message.set_messageid(writer);
        message.set_data(std::string(512, 'x'));
        ++started;
        while (entry->SendMessage(message)) {
        }
      });
    }
    tasks.emplace_back([&] {
      ReportedReply reply;
      reply.set_data(R"({"a":1})");
      ++started;
      while (auto slot = entry->DesiredStream.Load()) {
        if (!slot->Send(reply)) break;
      }
    });
    tasks.emplace_back([&] {  // the store, reading the connection's stream
      ++started;
      while (entry->Stream->Recv()) {
      }
    });
    // The client reads a little of what it is sent, then stops reading, so that some writers end
    // up blocked by flow control when the call ends.
    MessageData received;
    ASSERT_TRUE(message_stream->Read(&received));
    ASSERT_TRUE(Eventually([&] { return started.load() == 5; }));
    ASSERT_TRUE(desired_stream->Write(DesiredRequest()));
    if (round % 2 == 0) {
      message_call.TryCancel();
      desired_call.TryCancel();
    } else {
      desired_stream->WritesDone();  // the Desired handler ends on its own
      message_call.TryCancel();
    }
    tasks.clear();  // joins: every writer has seen its sends fail
    ASSERT_TRUE(Eventually([&] { return entry->Stream->Closed(); }));
    (void)message_stream->Finish();
    if (round % 2 == 1) desired_call.TryCancel();
    (void)desired_stream->Finish();
    ASSERT_TRUE(Eventually([&] { return engine_.pool.Get("voq-1") == nullptr; }));
  }
  EXPECT_GT(engine_.desired_received.load(), 0);
}

// Disconnect ends every running call, also streams whose handler waits for its call to end, reads,
// or has a reader of its slot in another task, and returns once the handlers have returned.
TEST_F(ServerTest, DisconnectEndsOpenStreams) {
  Start(path_);
  ASSERT_TRUE(server_->WaitServing(20s));
  RawClient client("unix:" + path_);
  grpc::ClientContext message_call;
  AttachMetadata(message_call, kConnection);
  auto message_stream = client.stub->Message(&message_call);
  grpc::ClientContext desired_call;
  AttachMetadata(desired_call, kConnection);
  auto desired_stream = client.stub->Desired(&desired_call);
  ConnnectionCliPtr entry;
  ASSERT_TRUE(Eventually([&] { return (entry = engine_.pool.Get("voq-1")) != nullptr; }));
  ASSERT_TRUE(Eventually([&] { return entry->DesiredStream.Load() != nullptr; }));
  auto store = std::async(std::launch::async, [&] { return entry->Stream->Recv(); });

  auto stopped = std::async(std::launch::async, [&] { return server_->Disconnect(); });
  ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  ASSERT_EQ(serving_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(serving_.get());
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));

  auto stored = store.get();
  ASSERT_FALSE(stored);
  EXPECT_EQ(ClassifyStreamEnd(stored.error()), StreamEnd::kCanceled);
  EXPECT_TRUE(entry->Stream->Closed());
  EXPECT_TRUE(entry->DesiredStream.Load()->Closed());

  // A client sees the server's stop as a cancellation, not as a fault.
  MessageData ignored;
  EXPECT_FALSE(message_stream->Read(&ignored));
  const auto ended = message_stream->Finish();
  EXPECT_EQ(ClassifyStreamEnd(ended), StreamEnd::kCanceled) << ErrorText(ended);
}

TEST(IsStreamError, Classification) {
  struct Case {
    grpc::Status status;
    std::string level;
    std::string text;
    bool returned;
  };
  const std::vector<Case> cases = {
      {grpc::Status::OK, "debug", "message-routine:exit, reason: source EOF", false},
      {CanceledStatus(), "debug", "message-routine:exit, reason: source canceled", false},
      {grpc::Status(grpc::StatusCode::CANCELLED, "Cancelled"), "debug", "message-routine:exit, reason: source canceled",
       false},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "transport is closing"), "debug",
       "message-routine:exit, reason: source canceled", false},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "Cancelling all calls"), "debug",
       "message-routine:exit, reason: source canceled", false},
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused"), "error",
       "message-routine:exit, err: rpc error: code = Unavailable desc = connection refused", true},
      {grpc::Status(grpc::StatusCode::INTERNAL, "boom"), "error",
       "message-routine:exit, err: rpc error: code = Internal desc = boom", true},
  };
  for (const auto& c : cases) {
    std::ostringstream lines;
    const auto log = internal::util::LogNewWithSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines), true);
    const auto result = IsStreamError(c.status, "voq-1", "message-routine", "exit", log);
    const std::string line = lines.str();
    EXPECT_TRUE(line.starts_with(c.level == "debug" ? "[DBUG]" : "[ERRO]")) << line;
    EXPECT_TRUE(line.ends_with(" - [origin:voq-1] - " + c.text + "\n")) << line;
    ASSERT_EQ(result.has_value(), c.returned) << c.text;
    if (result) {
      EXPECT_EQ(result->error_code(), c.status.error_code());
      EXPECT_EQ(result->error_message(), c.status.error_message());
    }
  }
}

}  // namespace
}  // namespace voq::pkg::ipc
