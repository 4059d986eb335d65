/*
 * Plays both ends of a link over loopback: a listener stands for the target the link dials, and a
 * client connects to the link's own port, so a test can compare what leaves one end with what
 * arrives at the other, and when. The sockets block, under a common time bound, and the delay and
 * bandwidth checks are lower bounds, which a slow machine cannot break. The link counts on its own
 * thread, so its counters are polled where they may lag behind the sockets. The last test runs the
 * link as a separate program and judges it by its output and exit status.
 */
#include "testing/slowlink/slow_link.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/file_descriptor.h"
#include "testing/support/support.h"

extern char** environ;

namespace voq::testing::slowlink {
namespace {

using namespace std::chrono_literals;
using internal::base::FileDescriptor;
using support::Eventually;
using Clock = std::chrono::steady_clock;

// Every blocking call of the test gives up after this long, so that a fault fails instead of hanging.
constexpr int kBoundSeconds = 60;

// Once the bound passes, recv and send return -1 with EAGAIN, which the helpers below treat as a
// failure. On Linux the send bound also limits connect, so it has to be set before connecting.
void BoundBlocking(int fd) {
  const timeval bound{.tv_sec = kBoundSeconds, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listener on a free loopback port.
struct Listener {
  FileDescriptor fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  Listener() {
    auto address = Loopback(0);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the kernel choose, so getsockname must come after bind to learn the
    // port.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd.get(), 512) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // A constructor cannot use the ASSERT macros, so the failure is recorded here and the port
      // stays 0.
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port = ntohs(address.sin_port);
  }
  // The listening socket itself has no timeout, hence the poll before accept4. A wait that runs
  // out gives an invalid descriptor, which callers check with valid().
  FileDescriptor Accept() const {
    pollfd ready{.fd = fd.get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, kBoundSeconds * 1000) != 1) return FileDescriptor();
    FileDescriptor accepted(::accept4(fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    BoundBlocking(accepted.get());
    return accepted;
  }
};

// Success means only that the link's listener took the connection; the target may still refuse,
// and that shows later as a reset.
FileDescriptor ConnectTo(int port) {
  FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  BoundBlocking(fd.get());
  const auto address = Loopback(port);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return FileDescriptor();
  return fd;
}

// A send may take only part of the bytes, so the rest is offered again. True means the kernel took
// everything, not that the peer has it. MSG_NOSIGNAL turns a closed peer into an error instead of
// a SIGPIPE that would end the test program.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads exactly `size` bytes (fewer when the peer ends or the bound passes); `first` gets the
// moment the first of them arrived.
std::string ReadExactly(int fd, std::size_t size, Clock::time_point* first = nullptr) {
  std::string text(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    // Asking for no more than what is missing leaves the bytes of the next chunk in the socket for
    // the next call.
    const ssize_t count = ::recv(fd, text.data() + have, size - have, 0);
    if (count <= 0) break;
    if (have == 0 && first != nullptr) *first = Clock::now();
    have += static_cast<std::size_t>(count);
  }
  text.resize(have);
  return text;
}

// Waits for the peer's end (a close or a reset) with nothing before it.
bool ReadsEnd(int fd) {
  char byte = 0;
  const ssize_t count = ::recv(fd, &byte, 1, 0);
  // A timeout (EAGAIN) or a byte of data both give false, so stray data before the end is caught.
  return count == 0 || (count < 0 && errno == ECONNRESET);
}

// Letters in steps of 7, wrapping at 26: seed 1 gives "bip..." (1, 8, 15). Since 7 and 26 share no
// factor, 26 neighbouring letters all differ, and a small shift or swap shows up.
std::string Pattern(std::size_t size, int seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(seed)) % 26);
  return text;
}

// The count includes "." and ".." and the descriptor of the folder being read. That surplus is the
// same on each call, so only the difference between two counts means something.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    while (::readdir(folder) != nullptr) ++count;
    ::closedir(folder);
  }
  return count;
}

TEST(SlowLinkTest, HoldsEveryChunkForTheDelayInOrderBothWaysAndPassesTheCloseOnAfterTheData) {
  constexpr auto kDelay = 150ms;
  Listener target;
  auto link = SlowLink::Start({.target_port = target.port, .delay = kDelay});
  ASSERT_TRUE(link) << link.error();
  FileDescriptor client = ConnectTo((*link)->port());
  // The link dials the target as soon as it accepts, so this returns before the client has sent a
  // byte.
  FileDescriptor server = target.Accept();
  ASSERT_TRUE(client.valid() && server.valid());

  // The 300,000 bytes exceed one 64 KiB read of the link, so this chunk crosses it in several
  // pieces.
  const std::vector<std::string> chunks = {"first", "a second, longer chunk", Pattern(300'000, 1), "last"};
  for (const auto& [from, to, name] : {std::tuple{client.get(), server.get(), "to the target"},
                                       std::tuple{server.get(), client.get(), "back to the client"}}) {
    SCOPED_TRACE(name);
    std::vector<Clock::time_point> sent;
    for (const auto& chunk : chunks) {
      // Taken before the send, so the measured time cannot come out shorter than the real one.
      sent.push_back(Clock::now());
      ASSERT_TRUE(SendAll(from, chunk));
    }
    std::string received;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // Stays at the clock's epoch if nothing arrives, and the check below then fails.
      Clock::time_point first;
      received += ReadExactly(to, chunks[i].size(), &first);
      EXPECT_GE(first - sent[i], kDelay) << "chunk " << i << " came early";
    }
    std::string all;
    for (const auto& chunk : chunks) all += chunk;
    EXPECT_TRUE(received == all) << "the bytes came out of order or changed";
  }

  const auto closed_at = Clock::now();
  ASSERT_TRUE(SendAll(client.get(), "tail"));
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_EQ(ReadExactly(server.get(), 4), "tail");
  EXPECT_TRUE(ReadsEnd(server.get()));
  EXPECT_GE(Clock::now() - closed_at, kDelay) << "the close overtook the delay";
  // The other way is still open after a half close.
  ASSERT_TRUE(SendAll(server.get(), "reply"));
  EXPECT_EQ(ReadExactly(client.get(), 5), "reply");
  // Closing the server ends the second direction; the first ended with the half close, so the link
  // now drops the connection.
  server = FileDescriptor();
  EXPECT_TRUE(ReadsEnd(client.get()));
  // The link passes the end on before it lowers its count, so the client can see the end first.
  EXPECT_TRUE(Eventually([&] { return (*link)->open() == 0; }));
}

TEST(SlowLinkTest, ReadsOnWhileEarlierChunksWait) {
  Listener target;
  // With an hour of delay nothing falls due while the test runs.
  auto link = SlowLink::Start({.target_port = target.port, .delay = std::chrono::hours(1)});
  ASSERT_TRUE(link) << link.error();
  FileDescriptor client = ConnectTo((*link)->port());
  FileDescriptor server = target.Accept();
  ASSERT_TRUE(client.valid() && server.valid());

  // Far more than the sockets' buffers hold: the link must have read it all while none of it is due.
  constexpr std::size_t kChunks = 256, kChunkBytes = 16 * 1024;
  // 256 chunks of 16 KiB make 4 MiB, below the default 16 MiB direction buffer, so the link does
  // not pause its reading.
  for (std::size_t i = 0; i < kChunks; ++i)
    ASSERT_TRUE(SendAll(client.get(), Pattern(kChunkBytes, static_cast<int>(i))));
  EXPECT_TRUE(Eventually([&] { return (*link)->bytes_read() == kChunks * kChunkBytes; }))
      << "read " << (*link)->bytes_read();
  char byte = 0;
  // Without waiting, -1 means nothing has arrived; 0 would mean the link had closed.
  EXPECT_EQ(::recv(server.get(), &byte, 1, MSG_DONTWAIT), -1) << "a chunk left before its time";
  // The link ends at once with all of it still on its way.
}

TEST(SlowLinkTest, CarriesNoMoreThanItsBandwidth) {
  Listener target;
  // 400 kbit/s: 25,000 bytes take half a second.
  auto link = SlowLink::Start({.target_port = target.port, .bits_per_second = 400'000});
  ASSERT_TRUE(link) << link.error();
  FileDescriptor client = ConnectTo((*link)->port());
  FileDescriptor server = target.Accept();
  ASSERT_TRUE(client.valid() && server.valid());
  const std::string bytes = Pattern(25'000, 3);
  const auto started = Clock::now();
  ASSERT_TRUE(SendAll(client.get(), bytes));
  EXPECT_TRUE(ReadExactly(server.get(), bytes.size()) == bytes);
  // Each byte takes 20 microseconds at this rate, so the last piece is due 500 ms after the first
  // could leave, however the reads split the data.
  EXPECT_GE(Clock::now() - started, 500ms);
}

TEST(SlowLinkTest, ATargetThatRefusesResetsTheClientAfterTheDelay) {
  // The listener closes at the end of the block, which leaves a port where nobody listens.
  int refusing_port = 0;
  {
    Listener gone;
    refusing_port = gone.port;
  }
  constexpr auto kDelay = 100ms;
  auto link = SlowLink::Start({.target_port = refusing_port, .delay = kDelay});
  ASSERT_TRUE(link) << link.error();
  const auto started = Clock::now();
  FileDescriptor client = ConnectTo((*link)->port());
  ASSERT_TRUE(client.valid());
  EXPECT_TRUE(ReadsEnd(client.get()));
  EXPECT_GE(Clock::now() - started, kDelay);
  EXPECT_TRUE(Eventually([&] { return (*link)->open() == 0; }));
}

TEST(SlowLinkTest, ThousandsOfConnectionsLeaveNothingOpen) {
  Listener target;
  // The target answers each connection's byte and closes it.
  std::jthread echo([&target](std::stop_token stop) {
    // The 50 ms poll lets the thread notice the stop request. It is declared after the target, so
    // it is joined before the listener closes.
    while (!stop.stop_requested()) {
      pollfd ready{.fd = target.fd.get(), .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      FileDescriptor accepted(::accept4(target.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      BoundBlocking(accepted.get());
      char byte = 0;
      if (::recv(accepted.get(), &byte, 1, 0) == 1) ::send(accepted.get(), &byte, 1, MSG_NOSIGNAL);
    }
  });
  auto link = SlowLink::Start({.target_port = target.port, .delay = 1ms});
  ASSERT_TRUE(link) << link.error();
  // Counted after the start, so the link's own listener, epoll and wake-up descriptors are in both
  // counts.
  const std::size_t descriptors = OpenDescriptors();

  constexpr int kRounds = 30, kAtOnce = 100;
  for (int round = 0; round < kRounds; ++round) {
    // Lives for one round: its 100 clients close together before the next round opens more.
    std::vector<FileDescriptor> clients;
    for (int i = 0; i < kAtOnce; ++i) {
      clients.push_back(ConnectTo((*link)->port()));
      ASSERT_TRUE(clients.back().valid());
      ASSERT_TRUE(SendAll(clients.back().get(), "x"));
    }
    for (auto& client : clients) ASSERT_EQ(ReadExactly(client.get(), 1), "x") << "round " << round;
  }
  // The link destroys a connection's sockets before it lowers this count, so at zero its
  // descriptors are already gone.
  EXPECT_TRUE(Eventually([&] { return (*link)->open() == 0; })) << (*link)->open() << " still open";
  EXPECT_EQ((*link)->accepted(), std::uint64_t{kRounds * kAtOnce});
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == descriptors; }))
      << OpenDescriptors() << " descriptors open, " << descriptors << " before";
}

TEST(SlowLinkTest, TheProgramEndsWithStatusZeroOnSigterm) {
  Listener target;
  int output[2];
  // Close-on-exec keeps both ends out of the child except for the copy made on its standard
  // output. Our write end is closed after the spawn; otherwise reading would not see the end of
  // the output.
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  FileDescriptor read_end(output[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  const std::string target_address = "127.0.0.1:" + std::to_string(target.port);
  std::vector<std::string> args = {SLOWLINK_BINARY, "--listen", "127.0.0.1:0", "--target",
                                   target_address,  "--delay",  "20"};
  std::vector<char*> argv;
  // These pointers refer into the strings of args, which must stay unchanged until the spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, SLOWLINK_BINARY, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(output[1]);

  // "<time> listening on 127.0.0.1:<port> for ..."
  const auto read_line = [&read_end] {
    // Reading one byte at a time leaves everything after the newline in the pipe for the next
    // call. The end of the output gives an empty line.
    std::string line;
    char c = 0;
    pollfd ready{.fd = read_end.get(), .events = POLLIN, .revents = 0};
    while (::poll(&ready, 1, kBoundSeconds * 1000) == 1 && ::read(read_end.get(), &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  const std::string ready = read_line();
  const auto at = ready.find("listening on 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << ready;
  // atoi stops at the space after the port.
  const int port = std::atoi(ready.c_str() + at + std::string_view("listening on 127.0.0.1:").size());
  FileDescriptor client = ConnectTo(port);
  FileDescriptor server = target.Accept();
  ASSERT_TRUE(client.valid() && server.valid());
  ASSERT_TRUE(SendAll(client.get(), "ping"));
  EXPECT_EQ(ReadExactly(server.get(), 4), "ping");

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The connection was still open when the signal came, so the program's exit must end it.
  EXPECT_TRUE(ReadsEnd(server.get()));
  std::string rest;
  // What the program wrote stays in the pipe after it exits; the empty line at its end stops the
  // loop.
  for (std::string line = read_line(); !line.empty(); line = read_line()) rest += line + "\n";
  EXPECT_NE(rest.find("open 1 from 127.0.0.1:"), std::string::npos) << rest;
  EXPECT_NE(rest.find("stopped by signal 15"), std::string::npos) << rest;
}

}  // namespace
}  // namespace voq::testing::slowlink
