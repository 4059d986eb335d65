#pragma once
// libmosquitto on its own, for benchmarks that compare our client with the raw library: its own
// TLS set-up (TLS 1.2, the given CA and client certificate) and network thread, one QoS 1 publish
// at a time, each waited for until the broker acknowledges it.
#include <condition_variable>
#include <mutex>
#include <string>

struct mosquitto;
struct ssl_ctx_st;

namespace voq::testing::mosquitto {

struct RawPublisherOptions {
  std::string client_id;
  int port = 0;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  bool tcp_nodelay = true;
};

class RawPublisher {
 public:
  // Connects to localhost:port; throws std::runtime_error when it cannot.
  explicit RawPublisher(const RawPublisherOptions& options);
  ~RawPublisher();
  RawPublisher(const RawPublisher&) = delete;
  RawPublisher& operator=(const RawPublisher&) = delete;

  // The TLS version the connection negotiated ("TLSv1.2"), empty before the TLS handshake.
  [[nodiscard]] std::string TLSVersion() const;
  // Publishes on "bench/raw" and waits (up to 10 s) for the acknowledgement.
  bool PublishAndWait(const std::string& payload);

 private:
  static void OnPublish(::mosquitto*, void* self, int);

  ::mosquitto* handle_ = nullptr;
  ssl_ctx_st* ssl_ctx_ = nullptr;
  std::mutex mutex_;
  std::condition_variable acked_;
  long acknowledged_ = 0;
};

}  // namespace voq::testing::mosquitto
