#pragma once
// The tag hub's process context: cancelled by the first SIGINT, SIGTERM or SIGHUP, parent of
// every Service, Timer and Worker the hub makes, and the carrier of the named message channels
// between the hub's modules.
#include <memory>
#include <string>
#include <string_view>

#include "corvane/internal/utils/signals.h"
#include "corvane/pellix/core/channel_context.h"
#include "internal/task/context.h"

namespace voq::corvane::pellix::core {

class Context {
 public:
  // A context under the given cancellation context, with its own empty set of channels. The
  // process has one, made by InitContext; tests make their own.
  explicit Context(voq::internal::task::ContextPtr context);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The cancellation context (ended by Cancel or a stop signal).
  [[nodiscard]] const voq::internal::task::ContextPtr& GetContext() const { return ctx_; }
  [[nodiscard]] bool Done() const { return ctx_->done(); }
  // Empty while not done, else why it ended.
  [[nodiscard]] std::string Err() const { return ctx_->err(); }
  // Cancels the context, then removes and closes every message channel.
  void Cancel();

  [[nodiscard]] MessageContext& Messages() { return *messageCtx_; }
  void AddMessageListener(std::string_view name) { messageCtx_->Add(name); }
  Result<> SendMessage(std::string_view name, Message message) {
    return messageCtx_->SendSync(name, std::move(message));
  }
  Result<Message> RecvMessage(std::string_view name) { return messageCtx_->ReceiveSync(name, Duration::zero()); }
  Result<std::shared_ptr<MessageChannel>> GetMessageReceiver(std::string_view name) {
    return messageCtx_->ReceiveAsync(name);
  }
  Result<Message> SendnRecv(std::string_view parent, std::string_view module, Message message) {
    return messageCtx_->SendWaitResp(parent, module, std::move(message), Duration::zero());
  }

 private:
  friend Context& InitContext();

  voq::internal::task::ContextPtr ctx_;
  std::unique_ptr<MessageContext> messageCtx_;
  internal::utils::SignalSubscription signals_;
};

// The process-wide context, made on the first call (which also takes SIGINT, SIGTERM and SIGHUP
// from their default action: the first of them cancels the context, later ones are ignored).
Context& InitContext();

}  // namespace voq::corvane::pellix::core
