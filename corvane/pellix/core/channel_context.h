#pragma once
// Named message channels between the tag hub's modules. A module adds a channel under its name,
// others send to it; a request and its answer travel as a send to the module's channel and a
// receive on the asking module's own channel.
#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/errors/error.h"
#include "internal/queue/queue.h"
#include "internal/task/context.h"

namespace voq::corvane::pellix::core {

// A message is a value of any type.
using Message = std::any;
using Duration = std::chrono::nanoseconds;

// One named channel: room for 512 messages, closed when its name is removed. Readers take what
// was queued before the close and then see the end.
class MessageChannel {
 public:
  static constexpr std::size_t kCapacity = 512;

  // Waits for room; false when the channel is closed before the message is queued.
  bool Send(Message message);
  // The next message; nothing once the channel is closed and empty, or when the context ends.
  std::optional<Message> Receive(const voq::internal::task::ContextPtr& context);
  std::optional<Message> TryReceive();
  void Close();
  [[nodiscard]] bool Closed() const { return closed_.load(std::memory_order_acquire); }
  [[nodiscard]] std::size_t Count() const { return queue_.Count(); }

 private:
  voq::internal::queue::Queue<Message> queue_{kCapacity};
  std::atomic<bool> closed_{false};
};

// The named channels that the hub's modules exchange messages on.
class MessageContext {
 public:
  virtual ~MessageContext() = default;
  // Makes a new channel under the name; one already there is replaced and left open.
  virtual void Add(std::string_view name) = 0;
  // The named channel itself, to read until it is closed.
  virtual Result<std::shared_ptr<MessageChannel>> ReceiveAsync(std::string_view name) = 0;
  // The next message within the limit; a limit of 0 or less takes only what is already queued.
  virtual Result<Message> ReceiveSync(std::string_view name, Duration limit) = 0;
  virtual void Remove(std::string_view name) = 0;
  virtual void RemoveAll() = 0;
  // Queues the message, waiting while the channel is full.
  virtual Result<> SendSync(std::string_view name, Message message) = 0;
  // Sends to the module and takes the next message of the parent's channel as the answer, within
  // the limit (5 s when 0 or less).
  virtual Result<Message> SendWaitResp(std::string_view parent, std::string_view module, Message message,
                                       Duration limit) = 0;
};

class ChannelContext final : public MessageContext {
 public:
  static constexpr Duration kDefaultResponseLimit = std::chrono::seconds(5);

  void Add(std::string_view name) override;
  Result<std::shared_ptr<MessageChannel>> ReceiveAsync(std::string_view name) override;
  Result<Message> ReceiveSync(std::string_view name, Duration limit) override;
  void Remove(std::string_view name) override;
  void RemoveAll() override;
  Result<> SendSync(std::string_view name, Message message) override;
  Result<Message> SendWaitResp(std::string_view parent, std::string_view module, Message message,
                               Duration limit) override;

 private:
  // Logs "Failed to get channel, type:%s" for a missing name.
  std::shared_ptr<MessageChannel> Find(std::string_view name);

  // Guards the map only: sending and receiving happen on the channels, outside it.
  std::shared_mutex chsLock_;
  std::map<std::string, std::shared_ptr<MessageChannel>, std::less<>> channels_;
};

}  // namespace voq::corvane::pellix::core
