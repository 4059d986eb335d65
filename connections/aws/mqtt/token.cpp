/*
 * Copies of a token share one mutex-guarded State, so completing through one copy releases waiters
 * and callbacks registered through the others. Complete records the error in the same locked step
 * as done, so a reader that sees done also sees the outcome. Callbacks run outside the lock, on
 * the completing thread or, if the token is already done, on the registering one.
 */
#include "connections/aws/mqtt/token.h"

#include "internal/gofmt/gofmt.h"

namespace voq::connections::aws::mqtt {

Token::Token(const char* operation) : state_(std::make_shared<State>()) {
  state_->operation = operation;
}

Token Token::Completed(std::optional<Error> error, int message_id) {
  Token token("operation");
  token.SetMessageID(message_id);
  token.Complete(std::move(error));
  return token;
}

void Token::Complete(std::optional<Error> error) const {
  std::vector<std::function<void(const std::optional<Error>&)>> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->done) return;
    state_->done = true;
    state_->error = error;
    // Taken out under the lock but run after it: a callback that calls error() here would
    // otherwise deadlock on the mutex.
    callbacks.swap(state_->on_complete);
  }
  state_->done_cv.notify_all();
  for (const auto& callback : callbacks) callback(error);
}

void Token::OnComplete(std::function<void(const std::optional<Error>&)> callback) const {
  std::optional<Error> error;
  {
    std::lock_guard lock(state_->mutex);
    // Testing done and queuing under one lock ensures Complete cannot slip between them and leave
    // the callback unrun.
    if (!state_->done) {
      state_->on_complete.push_back(std::move(callback));
      return;
    }
    error = state_->error;
  }
  callback(error);
}

void Token::SetMessageID(int message_id) const {
  std::lock_guard lock(state_->mutex);
  state_->message_id = message_id;
}

void Token::Wait() const {
  std::unique_lock lock(state_->mutex);
  state_->done_cv.wait(lock, [&] { return state_->done; });
}

bool Token::WaitTimeout(std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  return state_->done_cv.wait_for(lock, bound, [&] { return state_->done; });
}

bool Token::Done() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

std::optional<Error> Token::error() const {
  std::lock_guard lock(state_->mutex);
  return state_->error;
}

Result<void> Token::Await(std::chrono::milliseconds bound) const {
  std::unique_lock lock(state_->mutex);
  // Timing out leaves the token pending: a publish awaited for 200ms returns "publish timed out
  // after 200ms" yet can still complete later.
  if (!state_->done_cv.wait_for(lock, bound, [&] { return state_->done; })) {
    return Fail(internal::gofmt::Sprintf("%s timed out after %v", state_->operation, bound));
  }
  if (state_->error) return std::unexpected(*state_->error);
  return {};
}

int Token::MessageID() const {
  std::lock_guard lock(state_->mutex);
  return state_->message_id;
}

}  // namespace voq::connections::aws::mqtt
