/*
 * Keeps one libmosquitto client connected over TLS 1.2 and sends messages through it, waiting for
 * each acknowledgement. The constructor prepares a TLS context, lends it to the client, connects
 * and starts the library's network thread. That thread calls OnPublish, which raises a counter
 * under the mutex and wakes PublishAndWait, the reader of the same counter.
 */
#include "testing/mosquitto/raw_publisher.h"

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <stdexcept>

namespace voq::testing::mosquitto {

RawPublisher::RawPublisher(const RawPublisherOptions& options) {
  mosquitto_lib_init();
  handle_ = mosquitto_new(options.client_id.c_str(), true, this);
  if (handle_ == nullptr) throw std::runtime_error("raw client not made");
  mosquitto_int_option(handle_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(handle_, MOSQ_OPT_TCP_NODELAY, options.tcp_nodelay ? 1 : 0);
  // libmosquitto's "tlsv1.2" is only a floor, and OpenSSL 3 then negotiates 1.3. The agent's client
  // is pinned to 1.2 through a TLS context of its own, so the baseline is pinned the same way: its
  // own context with the CA, the client's key pair and the broker's name checked.
  ssl_ctx_ = SSL_CTX_new(TLS_client_method());
  const bool tls_ready =
      ssl_ctx_ != nullptr && SSL_CTX_set_min_proto_version(ssl_ctx_, TLS1_2_VERSION) == 1 &&
      SSL_CTX_set_max_proto_version(ssl_ctx_, TLS1_2_VERSION) == 1 &&
      SSL_CTX_load_verify_locations(ssl_ctx_, options.ca_file.c_str(), nullptr) == 1 &&
      SSL_CTX_use_certificate_chain_file(ssl_ctx_, options.cert_file.c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(ssl_ctx_, options.key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
      X509_VERIFY_PARAM_set1_host(SSL_CTX_get0_param(ssl_ctx_), "localhost", 0) == 1;
  if (tls_ready) SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_PEER, nullptr);
  // With the defaults option at 0 the library puts none of its own TLS settings over this context,
  // so the version pin and the peer check stay as set above.
  if (!tls_ready || mosquitto_int_option(handle_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0) != MOSQ_ERR_SUCCESS ||
      mosquitto_void_option(handle_, MOSQ_OPT_SSL_CTX, ssl_ctx_) != MOSQ_ERR_SUCCESS) {
    // The destructor does not run when a constructor throws, so each failure path releases both
    // objects itself. SSL_CTX_free accepts null.
    mosquitto_destroy(handle_);
    SSL_CTX_free(ssl_ctx_);
    throw std::runtime_error("raw client cannot set up TLS 1.2");
  }
  mosquitto_publish_callback_set(handle_, &RawPublisher::OnPublish);
  if (mosquitto_connect(handle_, "localhost", options.port, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(handle_) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(handle_);
    SSL_CTX_free(ssl_ctx_);
    throw std::runtime_error("raw connect failed");
  }
}

RawPublisher::~RawPublisher() {
  mosquitto_disconnect(handle_);
  // Without force this waits for the network thread to end, which it does because of the
  // disconnect before it. Only then can the handle go, as OnPublish may run until that point.
  mosquitto_loop_stop(handle_, false);
  mosquitto_destroy(handle_);
  SSL_CTX_free(ssl_ctx_);
}

void RawPublisher::OnPublish(::mosquitto*, void* self, int) {
  auto* raw = static_cast<RawPublisher*>(self);
  {
    std::lock_guard lock(raw->mutex_);
    ++raw->acknowledged_;
  }
  raw->acked_.notify_all();
}

std::string RawPublisher::TLSVersion() const {
  SSL* ssl = static_cast<SSL*>(mosquitto_ssl_get(handle_));
  return ssl == nullptr ? std::string() : SSL_get_version(ssl);
}

bool RawPublisher::PublishAndWait(const std::string& payload) {
  std::unique_lock lock(mutex_);
  // The target is taken before publishing because the acknowledgement may arrive before
  // mosquitto_publish returns. With 4 acknowledged the target is 5, and if OnPublish has already
  // counted to 5 the wait ends at once. Two callers at a time would share one target, so calls
  // must not overlap.
  const long target = acknowledged_ + 1;
  lock.unlock();
  if (mosquitto_publish(handle_, nullptr, "bench/raw", static_cast<int>(payload.size()), payload.data(), 1, false) !=
      MOSQ_ERR_SUCCESS) {
    return false;
  }
  lock.lock();
  return acked_.wait_for(lock, std::chrono::seconds(10), [&] { return acknowledged_ >= target; });
}

}  // namespace voq::testing::mosquitto
