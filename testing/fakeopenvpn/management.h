#pragma once
// openvpn's management interface on a Unix socket, faked in-process: it greets every connection as
// openvpn does, answers "state" with a scripted text and ends the connection on "quit". Tests
// script the answer, have it close without answering, or make the socket refuse connections.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/errors/error.h"

namespace voq::testing::fakeopenvpn {

// A state line as openvpn writes it, with the tunnel's and the server's addresses.
std::string StateLine(const std::string& state, const std::string& local_ip, const std::string& remote_ip);

class FakeManagement {
 public:
  enum class Mode {
    Answer,  // greets, answers "state" with the scripted text
    Close,   // closes every connection at once, without a word
    Refuse,  // the socket file stays, but nothing listens: connections are refused
  };

  // Listens on the path (a file already there is replaced).
  [[nodiscard]] static Result<std::unique_ptr<FakeManagement>> Start(const std::string& path);
  ~FakeManagement();
  FakeManagement(const FakeManagement&) = delete;
  FakeManagement& operator=(const FakeManagement&) = delete;

  // The text that follows the greeting in answer to "state".
  void set_state_answer(std::string text);
  void set_mode(Mode mode);
  // Removes the socket file (and stops listening): connections find no socket.
  void remove();

  // Connections accepted, and every command line received, in order.
  [[nodiscard]] int connections() const;
  [[nodiscard]] std::vector<std::string> commands() const;

 private:
  explicit FakeManagement(std::string path) : path_(std::move(path)) {}
  void AcceptLoop();
  void Serve(int fd);

  std::string path_;
  mutable std::mutex mutex_;
  int listener_ = -1;
  int refuser_ = -1;
  std::atomic<bool> stopping_{false};
  Mode mode_ = Mode::Answer;
  std::string answer_;
  int connections_ = 0;
  std::vector<std::string> commands_;
  std::thread acceptor_;
  std::vector<std::thread> servers_;
};

}  // namespace voq::testing::fakeopenvpn
