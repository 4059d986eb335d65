#pragma once
// A scripted socket peer for client tests: it reads one HTTP request per connection and lets the
// test write whatever bytes it likes back (a partial body, a stream that never ends, a redirect to
// file://), optionally over TLS with a throwaway certificate. The platform's fakes are proper
// servers; this peer exists for the cases a proper server cannot produce.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/errors/error.h"

namespace voq::testing::fakeplatform {

struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header by case-insensitive name; empty when absent.
  [[nodiscard]] std::string header(std::string_view name) const;
  // Every value of a header, in order.
  [[nodiscard]] std::vector<std::string> header_values(std::string_view name) const;
};

// A certificate and key in PEM files, self-signed (usable as its own CA), for "localhost" and
// 127.0.0.1.
struct TlsIdentity {
  std::string cert_file;
  std::string key_file;
};
[[nodiscard]] Result<TlsIdentity> MakeSelfSignedIdentity(const std::string& folder, const std::string& name);

class RawConnection {
 public:
  virtual ~RawConnection() = default;
  // Writes all bytes; false once the client is gone.
  virtual bool write(std::string_view bytes) = 0;
  // Blocks until the client closes the connection or the peer stops.
  virtual void wait_closed() = 0;
  // The same within a time: true once the client has hung up or the peer stops, false when the
  // time has passed first. Reads nothing.
  virtual bool wait_closed_for(std::chrono::milliseconds limit) = 0;
};

using RawScript = std::function<void(RawConnection& connection, const RawRequest& request)>;

class RawPeer {
 public:
  // Listens on 127.0.0.1 at a free port; with a TLS identity the peer speaks HTTPS.
  [[nodiscard]] static Result<std::unique_ptr<RawPeer>> ListenTcp(RawScript script, const TlsIdentity* tls = nullptr);
  // Listens on a Unix socket (the file must not exist).
  [[nodiscard]] static Result<std::unique_ptr<RawPeer>> ListenUnix(const std::string& path, RawScript script);

  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // "http://127.0.0.1:<port>" or "https://localhost:<port>" (TCP only).
  [[nodiscard]] std::string base_url() const;
  [[nodiscard]] int port() const { return port_; }
  // Requests received so far, in arrival order.
  [[nodiscard]] std::vector<RawRequest> requests() const;
  // Closes every connection and the listener and joins every thread.
  void stop();

  // Implementation detail, public for the connection threads.
  struct Shared;

 private:
  RawPeer() = default;
  void accept_loop();

  int listen_fd_ = -1;
  int port_ = 0;
  std::string unix_path_;
  bool tls_ = false;
  std::shared_ptr<Shared> shared_;
  std::thread acceptor_;
};

}  // namespace voq::testing::fakeplatform
