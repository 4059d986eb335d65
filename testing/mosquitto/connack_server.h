#pragma once
// A TLS peer that speaks just enough MQTT to let a client in and drop it at once: it answers every
// CONNECT with CONNACK 0 (accepted) and closes the connection right after, as AWS IoT does when
// another client connects with the same client id. It serves one connection at a time on a thread
// of its own, on a free loopback port.
#include <openssl/ssl.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace voq::testing::mosquitto {

class ConnackThenCloseServer {
 public:
  // Listens at once; throws std::runtime_error when it cannot.
  ConnackThenCloseServer(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);
  ConnackThenCloseServer(const ConnackThenCloseServer&) = delete;
  ConnackThenCloseServer& operator=(const ConnackThenCloseServer&) = delete;
  // Stops listening and joins its thread.
  ~ConnackThenCloseServer();

  [[nodiscard]] int port() const { return port_; }
  // How many CONNECTs it has answered (or is answering).
  [[nodiscard]] int Answered() const { return answered_.load(); }

 private:
  void Serve();
  void Answer(int fd);

  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace voq::testing::mosquitto
