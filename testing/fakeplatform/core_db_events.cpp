#include "testing/fakeplatform/core_db_events.h"

#include <algorithm>

namespace voq::testing::fakeplatform {

CoreDbEvents::CoreDbEvents(ScriptedService& core) {
  core.router().GET("/api/v1/core-db", [this, &core](internal::web::Call& call) {
    // Only the change-event form is a stream; a plain read gets the scripted answer.
    if (call.request().query("event") != std::optional<std::string>("true")) return core.answer(call);
    Stream stream;
    {
      std::unique_lock lock(mutex_);
      if (stopped_ || refuse_status_ != 0) {
        const int status = stopped_ ? 503 : refuse_status_;
        lock.unlock();
        call.text(status, "refused");
        return;
      }
    }
    if (!call.begin_stream(200, "text/event-stream")) return;
    const auto context = call.context();
    auto wake = context->on_cancel([this] {
      std::lock_guard lock(mutex_);
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    streams_.push_back(&stream);
    ++opened_;
    changed_.notify_all();
    while (true) {
      changed_.wait(lock, [&] { return stream.cut || stopped_ || !stream.pending.empty() || context->done(); });
      if (stream.cut || stopped_ || context->done()) break;
      std::string text = std::move(stream.pending);
      stream.pending.clear();
      lock.unlock();
      const bool written = call.write_chunk(text);
      lock.lock();
      if (!written) break;
    }
    std::erase(streams_, &stream);
    changed_.notify_all();
  });
}

void CoreDbEvents::push(const std::string& text) {
  std::lock_guard lock(mutex_);
  for (Stream* stream : streams_) stream->pending += text;
  changed_.notify_all();
}

void CoreDbEvents::cut() {
  std::lock_guard lock(mutex_);
  for (Stream* stream : streams_) stream->cut = true;
  changed_.notify_all();
}

void CoreDbEvents::refuse(int status) {
  std::lock_guard lock(mutex_);
  refuse_status_ = status;
}

std::size_t CoreDbEvents::open_streams() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

std::size_t CoreDbEvents::opened_streams() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

bool CoreDbEvents::wait_open(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return streams_.size() >= count; });
}

void CoreDbEvents::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

}  // namespace voq::testing::fakeplatform
