/*
 * Connects an MQTT client over TLS with the RSA client certificate and collects the messages its
 * filters bring in. Start waits for the connection and then for each subscription in turn, so the
 * object it returns is already subscribed to all filters. The handler appends to received_ under
 * mutex_ and the readers copy under the same lock, so a test can poll while messages arrive.
 */
#include "testing/mosquitto/cloud_subscriber.h"

#include "internal/orvanta/certmgmt/tls_certificate.h"

namespace voq::testing::mosquitto {

namespace mqtt = connections::aws::mqtt;

Result<std::unique_ptr<CloudSubscriber>> CloudSubscriber::Start(const Certificates& certs, int port,
                                                                const std::vector<std::string>& filters,
                                                                std::chrono::milliseconds bound) {
  internal::orvanta::certmgmt::TLSCertificate source{certs.ca.cert, certs.client_rsa.cert, certs.client_rsa.key,
                                                     std::nullopt};
  auto tls = source.GetTLS(port, "localhost", "1.2", true);
  if (!tls) return std::unexpected(tls.error());
  mqtt::ClientOptions options;
  options.Host = "localhost";
  options.Port = port;
  // The id is fixed: a second subscriber on the same broker would make it disconnect the first.
  options.ClientID = "cloud";
  options.TLS = *tls;
  std::unique_ptr<CloudSubscriber> cloud(new CloudSubscriber());
  cloud->client_ = std::make_unique<mqtt::Client>(std::move(options));
  // The bound holds for each wait by itself: with two filters and 20 seconds, Start can take up to
  // 60.
  if (auto connected = cloud->client_->Connect().Await(bound); !connected) return std::unexpected(connected.error());
  for (const auto& filter : filters) {
    auto subscribed =
        cloud->client_->Subscribe(filter, 1, [raw = cloud.get()](mqtt::Client&, const mqtt::Message& message) {
          std::lock_guard lock(raw->mutex_);
          // Nothing filters out repeats: QoS 1 may deliver a message twice, and both copies are
          // kept.
          raw->received_.push_back(message);
        });
    if (auto done = subscribed.Await(bound); !done) return std::unexpected(done.error());
  }
  return cloud;
}

std::vector<mqtt::Message> CloudSubscriber::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<mqtt::Message> CloudSubscriber::Received(const std::string& topic) const {
  std::lock_guard lock(mutex_);
  std::vector<mqtt::Message> out;
  for (const auto& message : received_) {
    if (message.Topic == topic) out.push_back(message);
  }
  return out;
}

std::vector<std::string> CloudSubscriber::Payloads() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(received_.size());
  for (const auto& message : received_) out.push_back(message.Payload);
  return out;
}

Result<> CloudSubscriber::Publish(const std::string& topic, const std::string& payload,
                                  std::chrono::milliseconds bound) {
  // Waits without holding mutex_, so the handler can go on storing messages meanwhile.
  return client_->Publish(topic, 1, false, payload).Await(bound);
}

}  // namespace voq::testing::mosquitto
