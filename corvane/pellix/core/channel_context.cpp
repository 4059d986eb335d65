/*
 * Passes messages between modules through channels found by name. One lock guards the map, shared
 * for lookups and exclusive for changes, and it is held only while the map is touched. Sending,
 * waiting and closing work on a shared pointer taken out of the map, so a slow reader does not
 * block other names and a removed channel lives on until its last user lets go.
 */
#include "corvane/pellix/core/channel_context.h"

#include <mutex>
#include <vector>

#include "corvane/pellix/core/log.h"
#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pellix::core {

using voq::internal::gofmt::Sprintf;
using TaskContext = voq::internal::task::Context;

bool MessageChannel::Send(Message message) {
  // The background context carries no deadline, so a full queue holds the sender until there is
  // room or the channel is closed.
  return queue_.PushCtx(TaskContext::Background(), std::move(message));
}

std::optional<Message> MessageChannel::Receive(const voq::internal::task::ContextPtr& context) {
  return queue_.Pop(context);
}

std::optional<Message> MessageChannel::TryReceive() {
  return queue_.TryPop();
}

void MessageChannel::Close() {
  // The flag comes first: a reader woken by the close must find it set.
  closed_.store(true, std::memory_order_release);
  queue_.Close();
}

std::shared_ptr<MessageChannel> ChannelContext::Find(std::string_view name) {
  {
    std::shared_lock lock(chsLock_);
    if (const auto it = channels_.find(name); it != channels_.end()) return it->second;
  }
  Log().Errorf("Failed to get channel, type:%s", name);
  return nullptr;
}

void ChannelContext::Add(std::string_view name) {
  auto channel = std::make_shared<MessageChannel>();
  std::unique_lock lock(chsLock_);
  // A channel already under the name is replaced and left open: its readers keep it.
  channels_.insert_or_assign(std::string(name), std::move(channel));
}

Result<std::shared_ptr<MessageChannel>> ChannelContext::ReceiveAsync(std::string_view name) {
  auto channel = Find(name);
  if (!channel) return Fail(Sprintf("failed to get channel for module(%s)", name));
  return channel;
}

Result<Message> ChannelContext::ReceiveSync(std::string_view name, Duration limit) {
  auto channel = Find(name);
  if (!channel) return Fail(Sprintf("failed to get channel for module(%s)", name));
  std::optional<Message> message;
  // A limit of zero or less means one look without waiting.
  if (limit <= Duration::zero()) {
    message = channel->TryReceive();
  } else {
    message = channel->Receive(TaskContext::WithTimeout(TaskContext::Background(), limit));
  }
  if (message) return std::move(*message);
  // Asked only when no message came, so one taken just before the close is still delivered.
  // Closing tells a removed channel from a plain timeout.
  if (channel->Closed()) return Fail(Sprintf("failed to get channel for module(%s)", name));
  return Fail("timeout to receive");
}

void ChannelContext::Remove(std::string_view name) {
  // Unknown names leave here after Find has logged them. The name is looked up again under the
  // exclusive lock, because another thread may have removed it in between.
  if (!Find(name)) return;
  std::shared_ptr<MessageChannel> removed;
  {
    std::unique_lock lock(chsLock_);
    if (const auto it = channels_.find(name); it != channels_.end()) {
      removed = std::move(it->second);
      channels_.erase(it);
    }
  }
  // Closed after the lock is released, so a woken reader can use the map at once.
  if (removed) removed->Close();
}

void ChannelContext::RemoveAll() {
  std::vector<std::shared_ptr<MessageChannel>> removed;
  {
    std::unique_lock lock(chsLock_);
    for (auto& [name, channel] : channels_) removed.push_back(std::move(channel));
    channels_.clear();
  }
  for (const auto& channel : removed) channel->Close();
}

Result<> ChannelContext::SendSync(std::string_view name, Message message) {
  auto channel = Find(name);
  // A channel removed while the sender waits for room ends the wait with the same error as one
  // that was never there.
  if (!channel || !channel->Send(std::move(message))) {
    return Fail(Sprintf("Get bad module name :%s when send message, do nothing", name));
  }
  return {};
}

Result<Message> ChannelContext::SendWaitResp(std::string_view parent, std::string_view module, Message message,
                                             Duration limit) {
  auto answers = Find(parent);
  // The parent is checked before sending, so no request goes out whose answer could not be
  // received.
  if (!answers) return Fail(Sprintf("bad request parent module name(%s)", parent));
  if (auto sent = SendSync(module, std::move(message)); !sent) return std::unexpected(sent.error());
  if (limit <= Duration::zero()) limit = kDefaultResponseLimit;
  // The answer is the next message in the parent's channel. The limit starts here and does not
  // cover the time spent sending.
  auto answer = answers->Receive(TaskContext::WithTimeout(TaskContext::Background(), limit));
  if (answer) return std::move(*answer);
  // The parent's channel went away while we waited: an empty answer, not a failure.
  if (answers->Closed()) return Message{};
  return Fail("timeout to get response");
}

}  // namespace voq::corvane::pellix::core
