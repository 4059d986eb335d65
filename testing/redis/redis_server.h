#pragma once
// A redis-server child for tests. It listens only on a Unix socket in a temporary folder of its
// own, saves nothing and keeps no append file. The child is killed when the thread that started
// it ends (PR_SET_PDEATHSIG), so a crashed or killed test leaves no server behind: start it on a
// thread that outlives it (the test's own thread).
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "testing/mosquitto/process.h"

namespace voq::testing::redis {

class RedisServer {
 public:
  // Starts the server unless told not to; the socket path is fixed from here on either way.
  explicit RedisServer(bool start = true);
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;
  ~RedisServer();

  // Starts the server and waits until it answers PING; throws std::runtime_error (with the
  // server's output) when it does not come up.
  void Start();
  // Kills the server and waits for it; the socket file goes with it.
  void Stop();
  // SIGSTOP (returning once the server has stopped) and SIGCONT: a server that accepts connections
  // but answers nothing.
  void Pause();
  void Resume();
  // Connections that wait in the socket's accept queue (a paused server accepts none): how a test
  // knows its clients have reached a hung server. Read with ss; -1 when it cannot be read.
  [[nodiscard]] int PendingConnections() const;

  [[nodiscard]] const std::string& socket() const { return socket_; }
  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  mosquitto::TempDir dir_{"redis-test"};
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace voq::testing::redis
