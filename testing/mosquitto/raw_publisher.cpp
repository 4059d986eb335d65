#include "testing/mosquitto/raw_publisher.h"

#include <mosquitto.h>

#include <chrono>
#include <stdexcept>

namespace voq::testing::mosquitto {

RawPublisher::RawPublisher(const RawPublisherOptions& options) {
  mosquitto_lib_init();
  handle_ = mosquitto_new(options.client_id.c_str(), true, this);
  if (handle_ == nullptr) throw std::runtime_error("raw client not made");
  mosquitto_int_option(handle_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(handle_, MOSQ_OPT_TCP_NODELAY, options.tcp_nodelay ? 1 : 0);
  mosquitto_tls_set(handle_, options.ca_file.c_str(), nullptr, options.cert_file.c_str(), options.key_file.c_str(),
                    nullptr);
  mosquitto_tls_opts_set(handle_, 1, "tlsv1.2", nullptr);
  mosquitto_publish_callback_set(handle_, &RawPublisher::OnPublish);
  if (mosquitto_connect(handle_, "localhost", options.port, 60) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(handle_) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(handle_);
    throw std::runtime_error("raw connect failed");
  }
}

RawPublisher::~RawPublisher() {
  mosquitto_disconnect(handle_);
  mosquitto_loop_stop(handle_, false);
  mosquitto_destroy(handle_);
}

void RawPublisher::OnPublish(::mosquitto*, void* self, int) {
  auto* raw = static_cast<RawPublisher*>(self);
  {
    std::lock_guard lock(raw->mutex_);
    ++raw->acknowledged_;
  }
  raw->acked_.notify_all();
}

bool RawPublisher::PublishAndWait(const std::string& payload) {
  std::unique_lock lock(mutex_);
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
