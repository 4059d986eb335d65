#pragma once
// The cloud's side on the test broker: an MQTT client with the test's client certificate that
// subscribes to topic filters, keeps every message it receives in arrival order, and publishes as
// the cloud does (shadow answers, job documents).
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
  // The messages on one topic (not a filter), in arrival order.
  [[nodiscard]] std::vector<connections::aws::mqtt::Message> Received(const std::string& topic) const;
  // Only the payloads, in arrival order.
  [[nodiscard]] std::vector<std::string> Payloads() const;

  // Publishes at QoS 1 and waits for the broker's acknowledgement.
  [[nodiscard]] Result<> Publish(const std::string& topic, const std::string& payload,
                                 std::chrono::milliseconds bound = std::chrono::seconds(20));

 private:
  CloudSubscriber() = default;

  mutable std::mutex mutex_;
  std::vector<connections::aws::mqtt::Message> received_;
  // Last: its handler thread ends before the members it writes go.
  std::unique_ptr<connections::aws::mqtt::Client> client_;
};

}  // namespace voq::testing::mosquitto
