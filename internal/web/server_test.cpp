// The server against hostile and malformed peers: oversized headers, broken bodies, odd framing,
// header injection, and more connections than it may serve at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/web/test_client.h"
#include "internal/web/web.h"
#include "testing/support/support.h"

namespace voq::internal::web {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using voq::testing::support::Eventually;

// A connection that sends bytes exactly as given.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    // A fault must fail the test, not hang it.
    timeval bound{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] int fd() const { return fd_; }
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Tells the server that nothing more comes (a half-close).
  void finish_sending() { ::shutdown(fd_, SHUT_WR); }
  // Everything the server sends until it closes the connection.
  std::string read_all() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const auto n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Whether the server has closed the connection by now.
  bool closed_by_server() {
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string StatusLine(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n"));
}

std::string Body(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

bool HasHeaderLine(const std::string& reply, const std::string& line) {
  const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "web-server-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    socket_path_ = dir_ + "/api.sock";
    router_ = std::make_shared<Router>();
    router_->set_request_log(false);
    server_ = std::make_unique<Server>(router_);
    ASSERT_TRUE(server_->listen_unix(socket_path_, 0700));
  }
  void TearDown() override {
    if (server_) {
      EXPECT_TRUE(server_->shutdown(task::Context::WithTimeout(task::Context::Background(), 10s)));
      EXPECT_EQ(server_->open_connections(), 0u);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string exchange(std::string_view bytes) {
    RawConnection connection(socket_path_);
    EXPECT_TRUE(connection.connected());
    connection.send(bytes);
    return connection.read_all();
  }

  std::string dir_;
  std::string socket_path_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<Server> server_;
};

// A caller that waits for the socket file and connects the moment it appears (as the platform's
// programs and our own tests do) must never be refused: the file appears only once it listens.
TEST_F(ServerTest, ASocketPathAppearsOnlyOnceItListens) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, dir_.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  for (int round = 0; round < 50; ++round) {
    const std::string name = "round-" + std::to_string(round) + ".sock";
    std::promise<bool> connected;
    std::thread caller([&] {
      alignas(inotify_event) char events[4096];
      for (;;) {
        const auto n = ::read(watch, events, sizeof(events));
        if (n <= 0) break;
        for (auto* at = events; at < events + n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(at);
          if (event->len > 0 && name == event->name) {
            connected.set_value(RawConnection(dir_ + "/" + name).connected());
            return;
          }
          at += sizeof(inotify_event) + event->len;
        }
      }
      connected.set_value(false);
    });
    Server server(router_);
    ASSERT_TRUE(server.listen_unix(dir_ + "/" + name, 0700));
    EXPECT_TRUE(connected.get_future().get()) << "round " << round;
    caller.join();
    EXPECT_TRUE(server.shutdown(task::Context::WithTimeout(task::Context::Background(), 10s)));
  }
  ::close(watch);
  // The hidden name it was bound under is gone.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++files;
  EXPECT_EQ(files, 1u);  // the fixture's own socket
}

// web_test_server in a process of its own at a path of its choosing: GET /ping answers "pong".
class OtherServer {
 public:
  OtherServer(const std::string& path, const std::string& output) : output_(output) {
    const std::string script = "exec " WEB_TEST_SERVER " " + path + " 10 > " + output + " 2>&1";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  }
  ~OtherServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  OtherServer(const OtherServer&) = delete;
  OtherServer& operator=(const OtherServer&) = delete;
  [[nodiscard]] bool serving() const {
    return pid_ > 0 && Eventually([&] { return ReadFile(output_).find("serving") != std::string::npos; });
  }

 private:
  std::string output_;
  pid_t pid_ = -1;
};

// Another user of a shared socket folder may put an entry at the socket's name at any moment before
// the socket takes it (right after the caller removed a stale one, say). A replacing listen still
// takes the name, with its mode, and a client at the path reaches this server, not what was put
// there; only a folder cannot be replaced. A refusing listen fails and leaves the entry. Neither
// leaves a hidden name behind.
TEST_F(ServerTest, ASocketTakesItsNameOverWhatWasPutThereMeanwhile) {
  router_->GET("/ping", [](Call& call) { call.text(200, "this server"); });
  const std::string path = dir_ + "/planted.sock";
  std::unique_ptr<OtherServer> other;
  int spawned = 0;
  struct Plant {
    std::string what;
    std::function<void()> plant;
    std::string replace_error;  // empty: the socket takes the name
  };
  const std::vector<Plant> plants = {
      {"a regular file", [&] { std::ofstream(path) << "planted"; }, ""},
      {"a server of another process",
       [&] {
         other = std::make_unique<OtherServer>(path, dir_ + "/other-" + std::to_string(spawned++) + ".out");
         EXPECT_TRUE(other->serving());
       },
       ""},
      {"a folder with an entry", [&] { std::filesystem::create_directories(path + "/entry"); },
       "listen unix " + path + ": bind: is a directory"},
  };
  for (const auto& [what, plant, replace_error] : plants) {
    for (const auto existing : {ExistingEntry::kReplace, ExistingEntry::kRefuse}) {
      const bool replace = existing == ExistingEntry::kReplace;
      SCOPED_TRACE(what + (replace ? ", replaced" : ", refused"));
      SetBeforeTakingPathHookForTesting([&](const std::string& at) {
        if (at == path) plant();
      });
      Server server(router_);
      const auto listening = server.listen_unix(path, 0660, existing);
      SetBeforeTakingPathHookForTesting(nullptr);
      if (replace && replace_error.empty()) {
        ASSERT_TRUE(listening) << listening.error().message();
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0660u);
        server.start();
        EXPECT_EQ(Client::Unix(path).get("/ping").body, "this server");
        EXPECT_TRUE(server.shutdown(task::Context::WithTimeout(task::Context::Background(), 10s)));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
      } else {
        ASSERT_FALSE(listening);
        EXPECT_EQ(listening.error().message(),
                  replace ? replace_error : "listen unix " + path + ": bind: address already in use");
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << "what was there stays";
      }
      other.reset();
      std::filesystem::remove_all(path);
      for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
      }
    }
  }
}

TEST_F(ServerTest, OversizedHeadersEndOnlyTheirConnection) {
  router_->GET("/ping", [](Call& call) { call.text(200, "pong"); });
  router_->GET("/big-reply", [](Call& call) {
    call.set_header("X-Big", std::string(70000, 'r'));
    call.text(200, "never sent");
  });
  server_->start();
  const std::string big(70000, 'a');
  for (int i = 0; i < 50; ++i) {
    const auto reply = exchange("GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n");
    ASSERT_EQ(StatusLine(reply), "HTTP/1.1 431 Request Header Fields Too Large") << i;
  }
  // A field name that long too.
  EXPECT_EQ(StatusLine(exchange("GET /ping HTTP/1.1\r\nX-" + big + ": 1\r\n\r\n")),
            "HTTP/1.1 431 Request Header Fields Too Large");
  // Beyond the whole header limit.
  std::string many = "GET /ping HTTP/1.1\r\n";
  for (int i = 0; i < 20; ++i) many += "X-" + std::to_string(i) + ": " + std::string(60000, 'm') + "\r\n";
  EXPECT_EQ(StatusLine(exchange(many + "\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");

  const auto reply = exchange("GET /big-reply HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(reply.find("never sent"), std::string::npos);

  EXPECT_EQ(Client::Unix(socket_path_).get("/ping").body, "pong");
  EXPECT_TRUE(Eventually([&] { return server_->open_connections() == 0; }));
}

// A head is bounded in its bytes and its fields, as a body is by its route: what a connection holds
// while a head arrives stays small, whatever its client sends.
TEST_F(ServerTest, HeadsAreBoundedInBytesAndFields) {
  server_->set_read_timeout(std::chrono::minutes(10));
  router_->PUT("/in", [](Call& call) { call.text(200, std::to_string(call.request().headers.size())); });
  server_->start();
  const auto fields = [](int count, std::size_t size) {
    std::string text;
    for (int i = 0; i < count; ++i) text += "X-" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
    return text;
  };
  const std::string head = "PUT /in HTTP/1.1\r\nConnection: close\r\n";
  struct Case {
    std::string name, request, status;
  };
  const std::string too_large = "HTTP/1.1 431 Request Header Fields Too Large";
  for (const Case& c : std::vector<Case>{
           {"the most fields", head + fields(99, 8) + "\r\n", "HTTP/1.1 200 OK"},
           {"just under 64 KiB", head + fields(2, 32000) + "\r\n", "HTTP/1.1 200 OK"},
           {"one field too many", head + fields(100, 8) + "\r\n", too_large},
           {"fields of 100 KiB in all", head + fields(4, 25600) + "\r\n", too_large},
           {"a request line too long", "PUT /in?" + std::string(70000, 'q') + " HTTP/1.1\r\n\r\n", too_large},
           {"trailer fields beyond the fields a head may hold",
            head + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" + fields(99, 8) + "\r\n", too_large},
       }) {
    SCOPED_TRACE(c.name);
    const auto reply = exchange(c.request);
    EXPECT_EQ(StatusLine(reply), c.status) << Body(reply);
  }

  // A client that sends half a megabyte of head and then waits for more of it to be read is
  // answered at once, not at the read time-out, and its connection goes with what it sent.
  RawConnection unfinished(socket_path_);
  auto sending = std::async(std::launch::async, [&] {
    return unfinished.send("GET /in HTTP/1.1\r\nX-Unfinished: " + std::string(512 << 10, 'u'));
  });
  char reply[64] = {};
  const auto got = ::recv(unfinished.fd(), reply, sizeof(reply) - 1, 0);
  EXPECT_TRUE(std::string_view(reply, got > 0 ? static_cast<std::size_t>(got) : 0).starts_with(too_large)) << reply;
  sending.get();
  EXPECT_TRUE(Eventually([&] { return server_->open_connections() == 0; }));
}

TEST_F(ServerTest, MalformedBodiesAndTransferCodings) {
  std::atomic<int> handled{0};
  router_->PUT("/in", [&](Call& call) {
    ++handled;
    call.text(200, "got " + call.request().body);
  });
  server_->start();
  const std::string head = "PUT /in HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name, request, status, body;
  };
  const std::string read_failed = R"({"data":"read request body failed, error: malformed chunked encoding"})";
  for (const Case& c : std::vector<Case>{
           {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
            "HTTP/1.1 400 Bad Request", read_failed},
           {"chunk longer than said", head + "Transfer-Encoding: chunked\r\n\r\n2\r\nabcdef\r\n0\r\n\r\n",
            "HTTP/1.1 400 Bad Request", read_failed},
           {"body cut short", head + "Content-Length: 10\r\n\r\nabc", "HTTP/1.1 400 Bad Request",
            R"({"data":"read request body failed, error: unexpected EOF"})"},
           {"unknown coding", head + "Transfer-Encoding: gzip\r\n\r\nabc", "HTTP/1.1 501 Not Implemented",
            "Unsupported transfer encoding"},
           {"coding before chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
            "HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"},
           {"two fields", head + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            "HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding"},
           {"chunked twice",
            head + "Transfer-Encoding: chunked, chunked\r\n\r\n1c\r\nPUT /in HTTP/1.1\r\nHost: x\r\n\r\n\r\n0\r\n\r\n",
            "HTTP/1.1 400 Bad Request", "400 Bad Request"},
       }) {
    SCOPED_TRACE(c.name);
    RawConnection connection(socket_path_);
    connection.send(c.request);
    // Half-closed, as a client that has sent all it had.
    if (c.name == "body cut short") connection.finish_sending();
    const auto reply = connection.read_all();
    EXPECT_EQ(StatusLine(reply), c.status);
    EXPECT_EQ(Body(reply), c.body);
    EXPECT_TRUE(HasHeaderLine(reply, "Connection: close")) << reply;
  }
  EXPECT_EQ(handled, 0);
  // Proper chunks still arrive whole.
  EXPECT_EQ(
      Body(exchange(head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n")),
      "got abcde");
}

TEST_F(ServerTest, RedirectKeepsThePathAsReceived) {
  router_->PUT("/api/connections/:id/message", [](Call& call) { call.text(200, call.param("id")); });
  router_->GET("/header", [](Call& call) {
    call.set_header("X-Echo", call.query("v").value_or(""));
    call.set_header("Bad Name\r\nX-Injected", "yes");
    call.text(200, "ok");
  });
  server_->start();
  const auto reply =
      exchange("PUT /api/connections/X%0d%0aX-Injected:%20yes/message/?a=%0d HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 307 Temporary Redirect");
  EXPECT_TRUE(HasHeaderLine(reply, "Location: /api/connections/X%0d%0aX-Injected:%20yes/message?a=%0d")) << reply;
  EXPECT_EQ(reply.find("X-Injected: yes"), std::string::npos) << reply;

  // Whatever a handler puts in a header, no line break reaches the wire.
  const auto echoed = exchange("GET /header?v=a%0d%0aX-Injected:%20yes HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusLine(echoed), "HTTP/1.1 200 OK");
  EXPECT_TRUE(HasHeaderLine(echoed, "X-Echo: a  X-Injected: yes")) << echoed;
  EXPECT_EQ(echoed.find("\r\nX-Injected"), std::string::npos) << echoed;
  EXPECT_EQ(echoed.find("Bad Name"), std::string::npos) << echoed;
}

TEST_F(ServerTest, HandlerConnectionHeaderIsKept) {
  router_->GET("/events", [](Call& call) {
    call.set_header("Connection", "keep-alive");
    call.sse_event("data", "[]", "1");
  });
  router_->GET("/plain", [](Call& call) {
    call.set_header("Connection", "keep-alive");
    call.text(200, "plain");
  });
  router_->GET("/close", [](Call& call) {
    call.set_header("Connection", "close");
    call.text(200, "closing");
  });
  server_->start();
  RawConnection connection(socket_path_);
  connection.send(
      "GET /events HTTP/1.1\r\nHost: x\r\n\r\nGET /plain HTTP/1.1\r\nHost: x\r\n\r\nGET /close HTTP/1.1\r\n\r\n");
  const auto replies = connection.read_all();
  const auto plain = replies.find("HTTP/1.1 200 OK", 1);
  const auto close = replies.find("HTTP/1.1 200 OK", plain + 1);
  ASSERT_NE(close, std::string::npos) << replies;
  EXPECT_TRUE(HasHeaderLine(replies.substr(0, plain), "Connection: keep-alive")) << replies;
  EXPECT_TRUE(HasHeaderLine(replies.substr(plain, close - plain), "Connection: keep-alive")) << replies;
  EXPECT_TRUE(HasHeaderLine(replies.substr(close), "Connection: close")) << replies;
  // The client asked to close: no header says otherwise.
  const auto asked = exchange("GET /plain HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(HasHeaderLine(asked, "Connection: close")) << asked;
}

TEST_F(ServerTest, ConnectionLimitMakesRoomFromIdleConnections) {
  server_->set_max_connections(4);
  std::latch release(1);
  std::atomic<int> waiting{0};
  router_->GET("/ping", [](Call& call) { call.text(200, "pong"); });
  router_->GET("/wait", [&](Call& call) {
    ++waiting;
    release.wait();
    call.text(200, "done");
  });
  server_->start();

  // Idle connections give way to new ones, the longest idle first.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawConnection>(socket_path_));
  EXPECT_TRUE(Eventually([&] { return server_->open_connections() == 4; }));
  EXPECT_EQ(Client::Unix(socket_path_).get("/ping").body, "pong");
  EXPECT_LE(server_->open_connections(), 4u);
  int closed = 0;
  for (auto& connection : idle) closed += connection->closed_by_server() ? 1 : 0;
  EXPECT_GE(closed, 1);
  idle.clear();

  // Requests in progress are never cut off: a further request waits for a free place.
  std::vector<std::future<testing::Reply>> busy;
  std::future<testing::Reply> late;
  // Opens the handlers when the test says so, and on every way out of it before the clients'
  // futures wait for them, so that a failed check fails the test instead of hanging it.
  class Gate {
   public:
    explicit Gate(std::latch& latch) : latch_(latch) {}
    ~Gate() { open(); }
    void open() {
      std::call_once(opened_, [this] { latch_.count_down(); });
    }

   private:
    std::latch& latch_;
    std::once_flag opened_;
  } gate(release);
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::async(std::launch::async, [&] { return Client::Unix(socket_path_).get("/wait"); }));
  }
  ASSERT_TRUE(Eventually([&] { return waiting == 4; }));
  late = std::async(std::launch::async, [&] { return Client::Unix(socket_path_).get("/ping"); });
  EXPECT_EQ(late.wait_for(300ms), std::future_status::timeout);
  gate.open();
  for (auto& reply : busy) {
    const auto got = reply.get();
    EXPECT_EQ(got.body, "done") << got.error;
  }
  const auto got = late.get();
  EXPECT_EQ(got.body, "pong") << got.error;
}

// Only a connection of which nothing has arrived gives way; one that has sent part of a request
// keeps its place however long it has waited.
TEST_F(ServerTest, ConnectionLimitSparesRequestsThatHaveBegun) {
  server_->set_max_connections(2);
  router_->GET("/ping", [](Call& call) { call.text(200, "pong"); });
  server_->start();
  RawConnection begun(socket_path_);
  ASSERT_TRUE(begun.send("GET /ping HTTP/1.1\r\n"));
  ASSERT_TRUE(Eventually([&] { return server_->open_connections() == 1; }));
  RawConnection silent(socket_path_);
  ASSERT_TRUE(Eventually([&] { return server_->open_connections() == 2; }));

  EXPECT_EQ(Client::Unix(socket_path_).get("/ping").body, "pong");
  EXPECT_TRUE(silent.closed_by_server());
  ASSERT_TRUE(begun.send("Host: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(Body(begun.read_all()), "pong");
}

// Each route reads only as much body as it was given: the bound is known from the head, so a
// body announced too large is refused before any of it is read, and a chunked one as it grows.
TEST_F(ServerTest, BodyBoundsComeFromTheRoute) {
  server_->set_body_limit(64);
  std::atomic<int> handled{0};
  const auto echo_size = [&](Call& call) {
    ++handled;
    call.text(200, std::to_string(call.request().body.size()));
  };
  auto group = router_->group("/api");
  group.set_body_limit(16);
  group.PUT("/value", echo_size);
  group.with_body_limit(1024).PUT("/list", echo_size);
  group.group("/inner").PUT("/value", echo_size);
  router_->PUT("/unlisted", echo_size);
  // A request handed on to another route meets that route's bound too.
  router_->PUT("/relay", [&](Call& call) {
    call.request().path = "/api/value";
    router_->handle_call(call);
  });
  server_->start();

  const auto put = [&](const std::string& path, std::size_t size, const std::string& extra = {}) {
    return exchange("PUT " + path + " HTTP/1.1\r\nConnection: close\r\nContent-Length: " + std::to_string(size) +
                    "\r\n" + extra + "\r\n" + std::string(size, 'b'));
  };
  struct Case {
    std::string path;
    std::size_t size;
    std::string status;
  };
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string too_large = "HTTP/1.1 413 Payload Too Large";
  for (const Case& c : std::vector<Case>{
           {"/api/value", 16, ok},
           {"/api/value", 17, too_large},
           {"/api/inner/value", 17, too_large},
           {"/api/list", 1024, ok},
           {"/api/list", 1025, too_large},
           {"/unlisted", 64, ok},
           {"/unlisted", 65, too_large},
           {"/relay", 16, ok},
           {"/relay", 17, too_large},
       }) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size));
    EXPECT_EQ(StatusLine(put(c.path, c.size)), c.status);
  }
  EXPECT_EQ(handled, 4);

  // Told by the head alone: no body is sent, none is waited for, and a client that asked first
  // is not told to go on.
  {
    RawConnection connection(socket_path_);
    connection.send("PUT /api/value HTTP/1.1\r\nContent-Length: 1073741824\r\nExpect: 100-continue\r\n\r\n");
    const auto reply = connection.read_all();
    EXPECT_EQ(StatusLine(reply), too_large);
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
  }
  // A chunked body is refused once it grows past the bound.
  {
    RawConnection connection(socket_path_);
    connection.send("PUT /api/value HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'c') +
                    "\r\n1\r\nc\r\n");
    EXPECT_EQ(StatusLine(connection.read_all()), too_large);
  }
  EXPECT_EQ(handled, 4);
}

// A request that nothing would read a body for is answered from its head: a body announced past
// every bound, or not sent at all, is neither read nor waited for, a client that asked is not told
// to go on, and the connection closes after the answer, since the unread rest would otherwise be
// taken for the next request.
TEST_F(ServerTest, UnroutedRequestsAreAnsweredWithoutTheirBodies) {
  router_->GET("/ping", [](Call& call) { call.text(200, "pong"); });
  router_->PUT("/dir/", [](Call& call) { call.text(200, "dir"); });
  server_->start();
  struct Case {
    std::string name, head, status;
  };
  const std::string not_found = "HTTP/1.1 404 Not Found";
  for (const Case& c : std::vector<Case>{
           {"past every bound", "PUT /nowhere HTTP/1.1\r\nContent-Length: 1073741824\r\nExpect: 100-continue\r\n\r\n",
            not_found},
           {"within the bound, never sent", "PUT /nowhere HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", not_found},
           {"in chunks", "POST /nowhere HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", not_found},
           {"a path of another method", "POST /ping HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", not_found},
           {"a trailing slash away", "PUT /dir HTTP/1.1\r\nContent-Length: 1000\r\n\r\n",
            "HTTP/1.1 307 Temporary Redirect"},
       }) {
    SCOPED_TRACE(c.name);
    RawConnection connection(socket_path_);
    ASSERT_TRUE(connection.send(c.head));
    const auto reply = connection.read_all();
    EXPECT_EQ(StatusLine(reply), c.status) << reply;
    EXPECT_TRUE(HasHeaderLine(reply, "Connection: close")) << reply;
  }
  EXPECT_EQ(server_->bodies_held(), 0u);

  // Without a body the connection stays for the next request.
  const auto replies =
      exchange("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusLine(replies), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(replies.substr(replies.size() - 4), "pong") << replies;

  // Handlers for unknown paths read what they are sent.
  router_->no_route({[](Call& call) { call.text(404, "got " + call.request().body); }});
  EXPECT_EQ(Body(exchange("PUT /nowhere HTTP/1.1\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc")), "got abc");
}

// Bodies share one budget across connections: past it, an upload waits unread (its client not told
// to go on) until the uploads before it are done, while small bodies pass at once.
TEST_F(ServerTest, BodiesBeyondTheBudgetWaitUnreadForRoom) {
  server_->set_body_budget(250 << 10);
  router_->handle("PUT", "/upload", {[](Call& call) { call.text(200, std::to_string(call.request().body.size())); }},
                  std::size_t{1} << 20);
  server_->start();
  const std::size_t size = 100 << 10;
  const std::string head =
      "PUT /upload HTTP/1.1\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(size) +
      "\r\n\r\n";
  const std::string body(size, 'u');
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  const auto told_to_go_on = [&](RawConnection& connection) {
    char reply[64] = {};
    return ::recv(connection.fd(), reply, go_on.size(), MSG_WAITALL) == static_cast<ssize_t>(go_on.size()) &&
           reply == go_on;
  };

  // One bigger than the whole budget still goes, alone.
  EXPECT_EQ(Body(exchange("PUT /upload HTTP/1.1\r\nConnection: close\r\nContent-Length: 307200\r\n\r\n" +
                          std::string(300 << 10, 'b'))),
            "307200");

  // Six uploads that stop short of their last byte: two fit and are read, four wait.
  std::vector<std::unique_ptr<RawConnection>> uploads;
  for (int i = 0; i < 6; ++i) {
    uploads.push_back(std::make_unique<RawConnection>(socket_path_));
    ASSERT_TRUE(uploads.back()->send(head));
  }
  const auto answered = [](RawConnection& connection) {
    char byte = 0;
    return ::recv(connection.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  };
  std::vector<RawConnection*> admitted;
  ASSERT_TRUE(Eventually([&] {
    admitted.clear();
    for (auto& upload : uploads) {
      if (answered(*upload)) admitted.push_back(upload.get());
    }
    return admitted.size() == 2 && server_->bodies_waiting() == 4;
  }));
  for (auto* upload : admitted) {
    ASSERT_TRUE(told_to_go_on(*upload));
    ASSERT_TRUE(upload->send(std::string_view(body).substr(1)));
  }
  EXPECT_EQ(server_->bodies_held(), 2 * size);

  // One of those waiting sends its body without its go-ahead, as clients do after a while: it gets
  // its answer without a late go-ahead before it.
  RawConnection* impatient = nullptr;
  for (auto& upload : uploads) {
    if (std::find(admitted.begin(), admitted.end(), upload.get()) == admitted.end()) impatient = upload.get();
  }
  ASSERT_TRUE(impatient->send(body));

  // A small body does not wait behind them.
  EXPECT_EQ(Body(exchange("PUT /upload HTTP/1.1\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc")), "3");
  EXPECT_EQ(server_->bodies_waiting(), 4u);
  for (auto& upload : uploads) {
    if (std::find(admitted.begin(), admitted.end(), upload.get()) == admitted.end()) {
      EXPECT_FALSE(answered(*upload));
    }
  }

  // As the first end, the others are told to go on, in turn.
  std::vector<std::future<std::string>> replies;
  for (auto& upload : uploads) {
    const bool began = std::find(admitted.begin(), admitted.end(), upload.get()) != admitted.end();
    replies.push_back(std::async(std::launch::async, [&, began, connection = upload.get()] {
      if (began) {
        connection->send(body.substr(0, 1));
      } else if (connection != impatient && (!told_to_go_on(*connection) || !connection->send(body))) {
        return std::string("not told to go on");
      }
      return connection->read_all();
    }));
  }
  for (auto& reply : replies) {
    const auto got = reply.get();
    EXPECT_EQ(StatusLine(got), "HTTP/1.1 200 OK") << got;
    EXPECT_EQ(Body(got), std::to_string(size));
  }
  EXPECT_TRUE(Eventually([&] { return server_->bodies_held() == 0 && server_->bodies_waiting() == 0; }));
}

// A chunked body takes its route's bound while it arrives, never grows past it, and keeps only what
// it holds once read.
TEST_F(ServerTest, AChunkedBodyHoldsNoMoreThanItsBound) {
  const std::size_t bound = 100 << 10;
  router_->handle(
      "PUT", "/upload", {[&](Call& call) {
        call.text(200, std::to_string(call.request().body.capacity()) + " " + std::to_string(server_->bodies_held()));
      }},
      bound);
  server_->start();
  const auto upload = [&](std::size_t size) {
    std::string request = "PUT /upload HTTP/1.1\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (std::size_t sent = 0; sent < size; sent += 1000) {
      const std::size_t piece = std::min<std::size_t>(1000, size - sent);
      char length[16];
      std::snprintf(length, sizeof length, "%zx\r\n", piece);
      request += length + std::string(piece, 'c') + "\r\n";
    }
    const auto reply = Body(exchange(request + "0\r\n\r\n"));
    const auto blank = reply.find(' ');
    return std::pair{std::stoul(reply.substr(0, blank)), std::stoul(reply.substr(blank + 1))};
  };
  for (const std::size_t size : {std::size_t{3}, bound / 2 + 1000, bound}) {
    SCOPED_TRACE(size);
    const auto [capacity, held] = upload(size);
    EXPECT_GE(capacity, size);
    EXPECT_LE(capacity, bound);
    EXPECT_EQ(held, capacity);
  }
}

// A body that waits for room waits no longer than its read time-out, nor past a shutdown.
TEST_F(ServerTest, AWaitForRoomEndsWithTheReadTimeOutOrTheShutdown) {
  server_->set_body_budget(100 << 10);
  std::latch release(1);
  std::atomic<int> holding{0};
  router_->handle("PUT", "/upload", {[&](Call& call) {
                    ++holding;
                    release.wait();
                    call.text(200, std::to_string(call.request().body.size()));
                  }},
                  std::size_t{1} << 20);
  server_->start();
  const std::string upload =
      "PUT /upload HTTP/1.1\r\nConnection: close\r\nContent-Length: 102400\r\n\r\n" + std::string(100 << 10, 'u');
  // Opens the handler on every way out, so that a failed check fails the test instead of hanging it.
  struct Gate {
    std::latch& latch;
    bool open = false;
    void let_go() {
      if (!std::exchange(open, true)) latch.count_down();
    }
    ~Gate() { let_go(); }
  } gate{release};
  auto held = std::async(std::launch::async, [&] { return exchange(upload); });
  ASSERT_TRUE(Eventually([&] { return holding == 1; }));

  // The server was busy, not the client slow: 503.
  server_->set_read_timeout(200ms);
  {
    RawConnection waiting(socket_path_);
    ASSERT_TRUE(waiting.send(upload.substr(0, upload.find("\r\n\r\n") + 4)));
    const auto reply = waiting.read_all();
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 503 Service Unavailable") << reply;
  }
  server_->set_read_timeout(20s);
  RawConnection waiting(socket_path_);
  ASSERT_TRUE(waiting.send(upload));
  ASSERT_TRUE(Eventually([&] { return server_->bodies_waiting() == 1; }));
  auto stopped = std::async(std::launch::async, [&] {
    return server_->shutdown(task::Context::WithTimeout(task::Context::Background(), 20s)).has_value();
  });
  EXPECT_EQ(StatusLine(waiting.read_all()), "HTTP/1.1 503 Service Unavailable");
  gate.let_go();
  EXPECT_EQ(Body(held.get()), "102400");
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(server_->bodies_held(), 0u);
  EXPECT_EQ(server_->bodies_waiting(), 0u);
}

// An upload that has its share of the body budget but sends a byte now and then keeps it only while
// nobody waits for room: then it is answered 408 and the next in line goes, well before the read
// time-out. A legitimate upload behind two such clients goes through.
TEST_F(ServerTest, ATricklingUploadLosesItsShareToThoseWaiting) {
  server_->set_body_budget(300 << 10);
  // Only the pace can end the trickling uploads here, not the read time-out.
  server_->set_read_timeout(std::chrono::minutes(10));
  router_->handle("PUT", "/upload", {[](Call& call) { call.text(200, std::to_string(call.request().body.size())); }},
                  std::size_t{1} << 20);
  server_->start();
  const std::size_t size = 200 << 10;
  const std::string head =
      "PUT /upload HTTP/1.1\r\nConnection: close\r\nContent-Length: " + std::to_string(size) + "\r\n";
  const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
  const auto trickle = [&](RawConnection& connection) {
    if (!connection.send(head + "Expect: 100-continue\r\n\r\n")) return false;
    char reply[64] = {};
    if (::recv(connection.fd(), reply, go_on.size(), MSG_WAITALL) != static_cast<ssize_t>(go_on.size()) ||
        reply != go_on) {
      return false;
    }
    return connection.send("t");
  };
  const auto answered = [](RawConnection& connection) {
    char byte = 0;
    return ::recv(connection.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  };

  // Alone, a body behind its pace keeps its share: nobody waits for it.
  RawConnection first(socket_path_);
  ASSERT_TRUE(trickle(first));
  std::this_thread::sleep_for(1500ms);  // past the moment of grace a body has to begin
  EXPECT_FALSE(answered(first));
  EXPECT_EQ(server_->bodies_held(), size);

  // Once another waits, it goes, and the next in line gets the share; that one trickles too, and
  // goes in turn to the legitimate upload behind it.
  RawConnection second(socket_path_);
  std::promise<bool> second_trickles;
  auto second_done = std::async(std::launch::async, [&] {
    second_trickles.set_value(trickle(second));
    return second.read_all();
  });
  ASSERT_TRUE(Eventually([&] { return server_->bodies_waiting() == 1; }));
  EXPECT_EQ(StatusLine(first.read_all()), "HTTP/1.1 408 Request Timeout");
  ASSERT_TRUE(second_trickles.get_future().get());
  const auto legitimate = exchange(head + "\r\n" + std::string(size, 'u'));
  EXPECT_EQ(StatusLine(legitimate), "HTTP/1.1 200 OK");
  EXPECT_EQ(Body(legitimate), std::to_string(size));
  EXPECT_EQ(StatusLine(second_done.get()), "HTTP/1.1 408 Request Timeout");
  EXPECT_TRUE(Eventually([&] { return server_->bodies_held() == 0 && server_->bodies_waiting() == 0; }));
}

// A client that uploads a stream sends until its answer comes: a refusal in the middle of the body
// must reach it, not a connection that breaks under its next write.
TEST_F(ServerTest, ARefusedUploadStillReadsItsAnswer) {
  router_->handle("PUT", "/upload", {[](Call& call) { call.status_only(204); }}, std::size_t{64} << 10);
  server_->start();
  // Between writes it looks whether the answer has come, as HTTP clients do; the status line, or
  // the reason it broke off.
  const auto upload = [&] {
    RawConnection connection(socket_path_);
    if (!connection.send("PUT /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")) return std::string("head");
    const std::string chunk = "4000\r\n" + std::string(16 << 10, 'u') + "\r\n";
    for (int sent = 0; sent < 64 * 1024; ++sent) {
      pollfd ready{connection.fd(), POLLIN | POLLOUT, 0};
      if (::poll(&ready, 1, 10'000) <= 0) return std::string("no answer");
      if ((ready.revents & POLLIN) != 0) return StatusLine(connection.read_all());
      if (::send(connection.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
        return "write failed: " + std::string(std::strerror(errno));
      }
    }
    return std::string("never refused");
  };
  for (int trial = 0; trial < 40; ++trial) {
    ASSERT_EQ(upload(), "HTTP/1.1 413 Payload Too Large") << "trial " << trial;
  }
}

// A request whose head or body stops arriving is answered 408 and closed once the read time-out
// has passed; a stream that is being served is not timed, however long it runs.
TEST_F(ServerTest, ReadTimeOutClosesStalledRequestsOnly) {
  server_->set_read_timeout(200ms);
  std::atomic<int> handled{0};
  std::latch stalled_answered(1);
  router_->PUT("/in", [&](Call& call) {
    ++handled;
    call.text(200, call.request().body);
  });
  router_->GET("/stream", [&](Call& call) {
    call.sse_event("first", "1");
    stalled_answered.wait();
    call.sse_event("second", "2");
  });
  server_->start();

  auto stream = std::async(std::launch::async, [&] {
    RawConnection connection(socket_path_);
    connection.send("GET /stream HTTP/1.1\r\nConnection: close\r\n\r\n");
    return connection.read_all();
  });
  ASSERT_TRUE(Eventually([&] { return server_->open_streams() == 1; }));

  // Begun after the stream, so each is answered only after the stream has outlived a time-out.
  for (const std::string& stalled : {std::string("PUT /in HTTP/1.1\r\nContent-Le"),
                                     std::string("PUT /in HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc")}) {
    SCOPED_TRACE(stalled);
    RawConnection connection(socket_path_);
    connection.send(stalled);
    const auto reply = connection.read_all();
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 408 Request Timeout");
    EXPECT_TRUE(HasHeaderLine(reply, "Connection: close")) << reply;
  }
  stalled_answered.count_down();
  const auto streamed = stream.get();
  EXPECT_NE(streamed.find("event:first\ndata:1"), std::string::npos) << streamed;
  EXPECT_NE(streamed.find("event:second\ndata:2"), std::string::npos) << streamed;
  EXPECT_EQ(handled, 0);

  // A request that arrives in pieces within the time-out is served.
  RawConnection slow(socket_path_);
  slow.send("PUT /in HTTP/1.1\r\nConnection: close\r\n");
  slow.send("Content-Length: 2\r\n\r\nok");
  EXPECT_EQ(Body(slow.read_all()), "ok");
}

// A handler that works long for one caller learns when the caller leaves before the reply, and a
// caller that stays gets its reply and keeps its connection for the next request.
TEST_F(ServerTest, AHandlerCanEndItsWorkWhenItsClientLeaves) {
  std::promise<std::string> left;
  std::atomic<bool> working{false};
  router_->PUT("/work", [&](Call& call) {
    call.end_when_client_leaves();
    if (call.request().body == "quick") return call.text(200, "done");
    working.store(true);
    call.context()->wait_for(20s);
    left.set_value(call.context()->err());
  });
  server_->start();

  RawConnection staying(socket_path_);
  ASSERT_TRUE(staying.send("PUT /work HTTP/1.1\r\nContent-Length: 5\r\n\r\nquick"));
  ASSERT_TRUE(staying.send("PUT /work HTTP/1.1\r\nConnection: close\r\nContent-Length: 5\r\n\r\nquick"));
  const std::string replies = staying.read_all();
  EXPECT_EQ(StatusLine(replies), "HTTP/1.1 200 OK");
  EXPECT_NE(replies.find("done", replies.find("\r\n\r\n") + 4 + 4), std::string::npos) << replies;

  auto ended = left.get_future();
  {
    RawConnection leaving(socket_path_);
    ASSERT_TRUE(leaving.send("PUT /work HTTP/1.1\r\nContent-Length: 4\r\n\r\nlong"));
    ASSERT_TRUE(Eventually([&] { return working.load(); }));
  }
  ASSERT_EQ(ended.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(ended.get(), task::kCanceled);
}

// Three hundred clients that send half a request, or hold a stream open, do not lock out an
// ordinary caller, even with a read time-out far longer than the test.
TEST_F(ServerTest, StalledClientsAndStreamsDoNotLockOthersOut) {
  server_->set_read_timeout(std::chrono::minutes(10));
  router_->GET("/ping", [](Call& call) { call.text(200, "pong"); });
  router_->PUT("/in", [](Call& call) { call.text(200, call.request().body); });
  router_->GET("/stream", [](Call& call) {
    if (!call.sse_event("open", "1")) return;
    call.context()->wait();
  });
  server_->start();
  // Six hundred connections, each served by a thread of its own: under a thread sanitizer and a
  // loaded machine they take far longer to come and go than the usual bound of a wait.
  const auto bound = std::chrono::minutes(2);
  // With a bound, so that a server that never answers fails the test instead of hanging it.
  const auto ping = [&] {
    RawConnection connection(socket_path_);
    connection.send("GET /ping HTTP/1.1\r\nConnection: close\r\n\r\n");
    return Body(connection.read_all());
  };

  std::vector<std::unique_ptr<RawConnection>> half_sent;
  for (int i = 0; i < 300; ++i) {
    half_sent.push_back(std::make_unique<RawConnection>(socket_path_));
    ASSERT_TRUE(half_sent.back()->send("PUT /in HTTP/1.1\r\nContent-Length: 10\r\n\r\nab"));
  }
  ASSERT_TRUE(Eventually([&] { return server_->open_connections() == 256; }, bound));
  EXPECT_EQ(ping(), "pong");
  half_sent.clear();
  ASSERT_TRUE(Eventually([&] { return server_->open_connections() == 0; }, bound));

  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 300; ++i) {
    streams.push_back(std::make_unique<RawConnection>(socket_path_));
    ASSERT_TRUE(streams.back()->send("GET /stream HTTP/1.1\r\n\r\n"));
  }
  // Past the stream limit the handler's stream is refused, and its client told so.
  ASSERT_TRUE(Eventually([&] { return server_->open_streams() == 256; }, bound));
  int refused = 0;
  for (auto& stream : streams) {
    char head[32] = {};
    ASSERT_GT(::recv(stream->fd(), head, sizeof(head) - 1, 0), 0);
    refused += std::string_view(head).starts_with("HTTP/1.1 503") ? 1 : 0;
  }
  EXPECT_EQ(refused, 44);
  EXPECT_EQ(ping(), "pong");
  streams.clear();
}

// A pids cgroup of its own (v2 or v1), as systemd's TasksMax gives a service; removed at the end.
class PidsCgroup {
 public:
  // nullopt, with the reason, when this machine cannot make one (not root, no pids controller).
  static std::optional<PidsCgroup> Make(const std::string& name, std::string& why) {
    std::ifstream mounts("/proc/mounts");
    std::string device, point, type, options, rest;
    std::string v1, v2;
    while (mounts >> device >> point >> type >> options && std::getline(mounts, rest)) {
      if (type == "cgroup2") {
        std::ifstream controllers(point + "/cgroup.controllers");
        std::string word;
        while (controllers >> word) {
          if (word == "pids") v2 = point;
        }
      } else if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos) {
        v1 = point;
      }
    }
    if (v2.empty() && v1.empty()) {
      why = "no pids cgroup controller is mounted";
      return std::nullopt;
    }
    if (!v2.empty()) std::ofstream(v2 + "/cgroup.subtree_control") << "+pids";
    PidsCgroup group((v2.empty() ? v1 : v2) + "/" + name);
    if (::mkdir(group.dir_.c_str(), 0755) != 0 && errno != EEXIST) {
      why = "cannot make " + group.dir_ + ": " + std::strerror(errno);
      group.dir_.clear();
      return std::nullopt;
    }
    if (!std::filesystem::exists(group.dir_ + "/pids.max")) {
      why = "no pids.max in " + group.dir_;
      return std::nullopt;
    }
    return group;
  }
  PidsCgroup(PidsCgroup&& other) noexcept : dir_(std::exchange(other.dir_, {})) {}
  ~PidsCgroup() {
    if (!dir_.empty()) ::rmdir(dir_.c_str());
  }
  [[nodiscard]] std::string procs() const { return dir_ + "/cgroup.procs"; }
  [[nodiscard]] long current() const {
    long count = -1;
    std::ifstream(dir_ + "/pids.current") >> count;
    return count;
  }
  bool set_max(long count) const { return static_cast<bool>(std::ofstream(dir_ + "/pids.max") << count << std::flush); }

 private:
  explicit PidsCgroup(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// Under a task limit, connections beyond what the process may start threads for are refused one
// by one; the server lives on and serves once threads are free again.
TEST(ServerUnderTaskLimit, RefusesWhatItCannotServe) {
  std::string why;
  auto group = PidsCgroup::Make("voq-web-test-" + std::to_string(::getpid()), why);
  if (!group) GTEST_SKIP() << "needs root and a pids cgroup to limit the server's threads: " << why;
  std::string pattern = (std::filesystem::temp_directory_path() / "web-limit-XXXXXX").string();
  const std::string dir = ::mkdtemp(pattern.data());
  const std::string socket = dir + "/api.sock";
  const std::string output = dir + "/server.out";

  // The server joins the group before it starts any thread.
  const std::string script =
      "echo $$ > " + group->procs() + " && exec " WEB_TEST_SERVER " " + socket + " 100000 > " + output + " 2>&1";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t server = -1;
  ASSERT_EQ(::posix_spawn(&server, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  ASSERT_TRUE(Eventually([&] { return ReadFile(output).find("serving") != std::string::npos; })) << ReadFile(output);
  ASSERT_TRUE(group->set_max(group->current() + 10));

  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<RawConnection>(socket));
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(output).find("http: cannot serve a connection: ") != std::string::npos;
  })) << ReadFile(output);
  int status = 0;
  EXPECT_EQ(::waitpid(server, &status, WNOHANG), 0) << "the server ended: " << ReadFile(output);

  idle.clear();
  EXPECT_TRUE(Eventually([&] { return Client::Unix(socket).get("/ping").body == "pong"; }));

  ::kill(server, SIGTERM);
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(output);
  EXPECT_NE(ReadFile(output).find("stopped"), std::string::npos) << ReadFile(output);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace voq::internal::web
