#pragma once
// The cloud's side on the test broker: an MQTT client with the test's client certificate that
// subscribes to topic filters and keeps every message it receives, in arrival order.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connections/aws/mqtt/client.h"
#include "internal/errors/error.h"
#include "testing/mosquitto/pki.h"

namespace voq::testing::mosquitto {

class CloudSubscriber {
 public:
  // Connects to the broker on localhost:port and subscribes (QoS 1) to each filter.
  [[nodiscard]] static Result<std::unique_ptr<CloudSubscriber>> Start(
      const Certificates& certs, int port, const std::vector<std::string>& filters,
      std::chrono::milliseconds bound = std::chrono::seconds(20));

  [[nodiscard]] std::vector<connections::aws::mqtt::Message> Received() const;

 private:
  CloudSubscriber() = default;

  mutable std::mutex mutex_;
  std::vector<connections::aws::mqtt::Message> received_;
  // Last: its handler thread ends before the members it writes go.
  std::unique_ptr<connections::aws::mqtt::Client> client_;
};

}  // namespace voq::testing::mosquitto
