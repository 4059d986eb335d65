#pragma once
// The AWS IoT connection: MQTT 3.1.1 over TLS 1.2 with the device certificate, the device shadows
// as the twin, AWS IoT Jobs as the command channel and device-to-cloud messages at QoS 1. It owns
// a connection core and the MQTT client, and is driven by the device-management service through
// the cloud Connection contract.
//
// Tasks. The MQTT client runs the connect handler and the connection-lost handler each on a task
// of its own and the message handlers one at a time in arrival order; handlers use the client they
// are given. The core's receive task publishes reported documents and messages, and the service
// may publish its software-update report from a task of its own: those find the client through
// clientMutex_, which Start (the only place that makes a client) and the destructor take alone.
//
// Status. The connect and connection-lost handlers and the service's own calls (Start, Stop,
// Reconnect) all report the link's status, from different tasks. They report one at a time
// (statusMutex_), and each reports only what is still true of the link when its turn comes, so the
// core, the worker and the service end on the link's real state whatever order the tasks run in: a
// connect handler whose link has already ended reports nothing (the loss or the disconnect that
// ended it reports), a loss while a newer link is up reports nothing (that link's connect handler
// reports), and a connect that came up after its wait ran out is no failure.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "connections/aws/connection.h"
#include "connections/aws/defaults.h"
#include "connections/aws/mqtt/client.h"
#include "connections/aws/tunneling.h"
#include "connections/cloud/callbacks.h"
#include "connections/cloud/connection.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "internal/util/log.h"

namespace voq::connections::aws {

// Kinds of desired documents handed to the core.
inline constexpr const char* kCompleteDesired = "$completeDesired";
inline constexpr const char* kPartialDesired = "$partailDesired";

// The topic set-up steps whose outcome the entry keeps.
inline constexpr const char* kStepSubscribeClassic = "subscribe classic shadow";
inline constexpr const char* kStepGetClassic = "get classic shadow";
inline constexpr const char* kStepSubscribeJobs = "subscribe job topics";
inline constexpr const char* kStepGetJobs = "get pending jobs";

class DmEntry : public cloud::Connection {
 public:
  DmEntry(const aws::Connection& conn, Defaults defaults);
  DmEntry(const DmEntry&) = delete;
  DmEntry& operator=(const DmEntry&) = delete;
  // Stops the entry when it runs, then ends the MQTT client and its tasks. Must not run on one of
  // the MQTT client's tasks.
  ~DmEntry() override;

  Result<> Reconnect() override;
  int Report(const std::string& document) override;
  int SendMessage(const pkg::ipc::MessageData& message) override;
  void SetOnStatusChangeCallback(cloud::OnStatusChangeFunc callback) override;
  Result<> Start() override;
  Result<> Stop() override;

  [[nodiscard]] cloud::Callbacks* GetCallBacks() { return callbacks_.get(); }
  // The MQTT client of the last Start; none before it. Valid while the entry lives.
  [[nodiscard]] mqtt::Client* GetMQTTClient() const;
  // The stored outcome of one of the four kept topic set-up steps; none for other names.
  [[nodiscard]] std::optional<Error> GetInitTopicsError(const std::string& step) const;
  // The text of the last failed connect.
  [[nodiscard]] std::string ErrorMessage() const;
  // The entry's copy of its settings (DeviceID and RootCaPath as filled in by Start).
  [[nodiscard]] aws::Connection Settings() const;

 private:
  using Handler = std::function<void(mqtt::Client&, const mqtt::Message&)>;
  struct Subscription {
    std::string topic_template;  // %s is the thing name
    Handler handler;
  };

  // MQTT life.
  Result<> mqttClinetInit();
  Result<> mqttConnect();
  void mqttDisconnect();
  std::string getDefaultCaCertPath();
  void onConnection(mqtt::Client& client);
  void onDisConnection(mqtt::Client& client, const Error& error);
  Result<> subscribe(mqtt::Client& client, const std::vector<Subscription>& table);
  // set_up: a request of the topic set-up, whose time-out ends the link (see awaitSetUp).
  Result<> publish(mqtt::Client& client, const std::string& topic, const std::string& payload, bool set_up = false);
  // The outcome of an operation of the topic set-up, which ends its link when the broker has not
  // answered within bound.
  std::optional<Error> awaitSetUp(mqtt::Client& client, const mqtt::Token& token, const char* operation,
                                  std::chrono::milliseconds bound);
  // publish on the current client, from a task that is not one of the client's.
  Result<> publishNow(const std::string& topic, const std::string& payload);
  // One device-to-cloud message, never more than one copy of it on its way to the broker.
  Result<> sendMessage(const pkg::ipc::MessageData& message);
  // Begins publishing a device-to-cloud message; done runs with the broker's acknowledgement, or
  // with the failure (the link ended first, or the message can never be published).
  void publishMessage(const pkg::ipc::MessageData& message, cloud::D2CPublishDone done);
  // The publish of an earlier try of this message that the broker has not acknowledged yet, taken
  // out of the list; none when there is no such publish.
  std::optional<mqtt::Token> takeUnacknowledged(const pkg::ipc::MessageData& message);
  void keepUnacknowledged(const pkg::ipc::MessageData& message, const mqtt::Token& token);

  // Topics and handlers.
  Result<> initTopics(mqtt::Client& client);
  void desiredCompleteCallback(const mqtt::Message& message);
  void desiredSubComplketeCallback(const mqtt::Message& message);
  void desiredPartailCallback(const mqtt::Message& message);
  void classicReportedRejectCallback(const mqtt::Message& message);
  void subReportedRejectCallback(const mqtt::Message& message);
  void tunnelNotifyCallback(const mqtt::Message& message);
  void jobCallback(mqtt::Client& client, const mqtt::Message& message);
  int report(const std::string& name, const std::string& document);

  [[nodiscard]] std::string deviceID() const;
  [[nodiscard]] std::string Topic(const std::string& topic_template) const;
  void setStepError(const std::string& step, const Result<>& outcome);
  Handler Bind(void (DmEntry::*handler)(const mqtt::Message&));

  const Defaults defaults_;
  const internal::util::Entry log_;
  std::shared_ptr<cloud::Vendor> vendor_;
  std::unique_ptr<cloud::Callbacks> callbacks_;
  const bool enableTunnel_ = false;  // nothing turns the secure tunnel on
  std::unique_ptr<tunneling> tunnel_;  // made only with the tunnel switch on: never in this program

  // Guards conn_, the error texts and the step outcomes.
  mutable std::mutex mutex_;
  aws::Connection conn_;
  std::string errorMessage_;
  std::map<std::string, std::optional<Error>> stepErrors_;
  bool initTopic_ = false;

  // Serialises Start and Stop.
  std::mutex lock_;
  internal::task::ContextPtr ctx_;  // made by Start, ended by Stop; read under lock_ or after Start
  internal::task::ContextPtr connectCtx() const;
  mutable std::mutex ctxMutex_;

  // One status report at a time (see Status above).
  std::mutex statusMutex_;

  // Device-to-cloud publishes that outlasted their wait and may still be acknowledged.
  struct Unacknowledged {
    std::int64_t id = 0;
    std::string topic;
    std::string data;
    mqtt::Token token;
  };
  std::mutex unacknowledgedMutex_;
  std::vector<Unacknowledged> unacknowledged_;

  // Serialises reported documents and keeps their spacing.
  std::mutex reportMutex_;
  std::optional<std::chrono::steady_clock::time_point> lastReportTime_;

  mutable std::shared_mutex clientMutex_;
  std::unique_ptr<mqtt::Client> mqttClient_;
};

// Makes the entry from its settings record; nothing is opened until Start.
std::shared_ptr<DmEntry> New(const aws::Connection& conn, Defaults defaults = Defaults());

}  // namespace voq::connections::aws
