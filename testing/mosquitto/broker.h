#pragma once
// A real mosquitto broker for tests: one TLS listener on a free loopback port that requires client
// certificates and takes the certificate's common name as the user name. It runs as a child of the
// test (as root it keeps running as root, so it reads the test's key files) and is killed with its
// owner.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/mosquitto/pki.h"
#include "testing/mosquitto/process.h"

namespace voq::testing::mosquitto {

inline constexpr const char* kMosquittoBinary = "/usr/sbin/mosquitto";

struct BrokerOptions {
  std::filesystem::path ca_file;    // clients' certificates are checked against it
  std::filesystem::path cert_file;  // the broker's certificate
  std::filesystem::path key_file;
  bool require_certificate = true;
  // Only read without required certificates: false makes the broker refuse every client
  // (CONNACK 5, "not authorised").
  bool allow_anonymous = false;
  // Lowest version the listener accepts (mosquitto allows newer ones too).
  std::string tls_version = "tlsv1.2";
  std::vector<std::string> extra_config;  // more lines for the configuration file
};

class Broker {
 public:
  // Starts the broker in folder (config and log go there) and waits until it listens.
  Broker(std::filesystem::path folder, BrokerOptions options);
  // The usual broker of a test: server certificate for "localhost", clients of certificates.ca.
  Broker(std::filesystem::path folder, const Certificates& certificates);
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  ~Broker();

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] static std::string host() { return "localhost"; }
  [[nodiscard]] bool Running() { return process_ && process_->Running(); }

  // Ends the broker at once, without closing its connections cleanly (SIGKILL).
  void Kill();
  // Starts it again on the same port.
  void Restart();
  // Freezes the broker (SIGSTOP) and returns once it is frozen: the kernel still accepts
  // connections and takes data, nothing answers them.
  void Pause();
  // Lets a paused broker go on (SIGCONT) and returns once it runs.
  void Resume();
  // True while the broker is stopped (as the kernel sees it).
  [[nodiscard]] bool Paused() const;
  // Everything the broker logged so far.
  [[nodiscard]] std::string Log() const;

 private:
  void Start();
  std::filesystem::path folder_;
  BrokerOptions options_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace voq::testing::mosquitto
