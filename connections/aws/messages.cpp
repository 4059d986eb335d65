// Device-to-cloud messages of the AWS IoT connection.
//
// Never more than one copy of a message is on its way to the broker. A QoS 1 publish that the
// broker has not acknowledged within the publish wait stays queued in libmosquitto, which sends it
// whenever the link lets it: publishing the message afresh on the core's next try would put a
// second copy on its way, and a frozen broker that comes back would deliver one copy per try. So
// the next try of the same message waits for the publish already on its way instead. When that
// wait runs out too, the broker is taken for dead, as with a missing PINGRESP: the link is dropped
// as a lost one, which withdraws the queued copy with the clean session; the core then hands the
// message back to the store (or drops it) as for any lost link, and the service reconnects. A
// message handed back is therefore one whose publish the broker never acknowledged.
#include <algorithm>

#include "connections/aws/dm_entry.h"
#include "internal/gofmt/gofmt.h"

namespace voq::connections::aws {

using internal::gofmt::Sprintf;

namespace {

bool SameMessage(const pkg::ipc::MessageData& message, std::int64_t id, const std::string& topic,
                 const std::string& data) {
  return message.messageid() == id && message.topic() == topic && message.data() == data;
}

}  // namespace

int DmEntry::SendMessage(const pkg::ipc::MessageData& message) {
  auto sent = sendMessage(message);
  if (sent) return 0;
  log_.Error("exec command failed, message:" + sent.error().message());
  return mqtt::IsRefusedPublish(sent.error()) ? cloud::kMessageUnsendable : 1;
}

Result<> DmEntry::sendMessage(const pkg::ipc::MessageData& message) {
  const std::string& topic = message.topic();
  std::shared_lock lock(clientMutex_);
  if (!mqttClient_) return Fail(Sprintf("publish message to topic:%s failed, err:%v", topic, mqtt::kNotConnected));
  mqtt::Client& client = *mqttClient_;

  if (auto earlier = takeUnacknowledged(message)) {
    auto acknowledged = earlier->Await(defaults_.publish_bound);
    if (acknowledged) return {};
    if (!earlier->Done()) {
      client.DropLink(Sprintf("publish to topic:%s not acknowledged, link dropped", topic));
      // The acknowledgement may have come in just before the link went.
      if (earlier->Done() && !earlier->error()) return {};
      return Fail(Sprintf("publish message to topic:%s failed, err:%v", topic, "not acknowledged, link dropped"));
    }
    // It ended with its link, and nothing of it is queued any more: this try publishes it again.
  }

  auto token = client.Publish(topic, 1, false, message.data());
  auto sent = token.Await(defaults_.publish_bound);
  if (sent) return {};
  if (mqtt::IsRefusedPublish(sent.error())) {
    return std::unexpected(
        Error(Sprintf("publish message to topic:%s failed, err:%v", topic, sent.error()), sent.error().code()));
  }
  if (!token.Done()) {
    log_.Debug("publish timeout!, wait publish completed again");
    keepUnacknowledged(message, token);
  }
  return Fail(Sprintf("publish message to topic:%s failed, err:%v", topic, sent.error()));
}

void DmEntry::publishMessage(const pkg::ipc::MessageData& message, cloud::D2CPublishDone done) {
  const std::string topic = message.topic();
  std::shared_lock lock(clientMutex_);
  if (!mqttClient_) {
    done(1, Sprintf("publish message to topic:%s failed, err:%v", topic, mqtt::kNotConnected));
    return;
  }
  // Many may be on their way at once: the client sends them in order, as the broker's window lets
  // it, and a broker that stops answering ends the link (the client's ack time-out) so that none
  // waits for ever.
  auto token = mqttClient_->Publish(topic, 1, false, message.data());
  token.OnComplete([done = std::move(done), topic](const std::optional<Error>& error) {
    if (!error) {
      done(0, "");
      return;
    }
    done(mqtt::IsRefusedPublish(*error) ? cloud::kMessageUnsendable : 1,
         Sprintf("publish message to topic:%s failed, err:%v", topic, *error));
  });
}

std::optional<mqtt::Token> DmEntry::takeUnacknowledged(const pkg::ipc::MessageData& message) {
  std::lock_guard lock(unacknowledgedMutex_);
  std::optional<mqtt::Token> earlier;
  auto it = std::find_if(unacknowledged_.begin(), unacknowledged_.end(), [&](const Unacknowledged& entry) {
    return SameMessage(message, entry.id, entry.topic, entry.data);
  });
  // Even when it has ended since: acknowledged late is acknowledged.
  if (it != unacknowledged_.end()) {
    earlier = it->token;
    unacknowledged_.erase(it);
  }
  // The others that have ended, acknowledged or with their link, hold nothing back any more.
  std::erase_if(unacknowledged_, [](const Unacknowledged& entry) { return entry.token.Done(); });
  return earlier;
}

void DmEntry::keepUnacknowledged(const pkg::ipc::MessageData& message, const mqtt::Token& token) {
  std::lock_guard lock(unacknowledgedMutex_);
  unacknowledged_.push_back(Unacknowledged{message.messageid(), message.topic(), message.data(), token});
}

}  // namespace voq::connections::aws
