/*
 * Keeps HTTP calls open as streams and feeds them from other threads. Each serve() call registers
 * a Stream of its own and sleeps on changed_; push(), cut() and stop() change shared state under
 * mutex_ and wake it. Network writes happen with the mutex released, so a slow client does not
 * block the test.
 */
#include "testing/fakeplatform/line_streams.h"

#include <algorithm>

namespace voq::testing::fakeplatform {

void LineStreams::serve(internal::web::Call& call) {
  // Lives on this call's stack while streams_ holds its address, so every path after registration
  // must reach the erase at the end.
  Stream stream;
  {
    std::unique_lock lock(mutex_);
    if (stopped_ || refuse_status_ != 0) {
      // Stopping takes precedence: after refuse(404) and stop(), the answer is 503.
      const int status = stopped_ ? 503 : refuse_status_;
      lock.unlock();
      call.text(status, "refused");
      return;
    }
  }
  if (!call.begin_stream(200, "text/event-stream")) return;
  const auto context = call.context();
  // Without this a client that goes away would leave the wait below asleep. It is declared before
  // the lock, so mutex_ is free again when it is destroyed.
  auto wake = context->wake_on_cancel(mutex_, changed_);
  std::unique_lock lock(mutex_);
  // Text pushed before this point does not reach the stream; wait_open() tells a test when it may
  // push.
  streams_.push_back(&stream);
  ++opened_;
  changed_.notify_all();
  while (true) {
    changed_.wait(lock, [&] { return stream.cut || stopped_ || !stream.pending.empty() || context->done(); });
    // Ending comes before writing: text still pending when the stream is cut is dropped.
    if (stream.cut || stopped_ || context->done()) break;
    // Taking the text out lets push() go on during the write: "a\n" and "b\n" pushed meanwhile
    // leave together in the next chunk.
    std::string text = std::move(stream.pending);
    stream.pending.clear();
    lock.unlock();
    const bool written = call.write_chunk(text);
    lock.lock();
    if (!written) break;
  }
  std::erase(streams_, &stream);
  changed_.notify_all();
}

void LineStreams::push(const std::string& text) {
  std::lock_guard lock(mutex_);
  for (Stream* stream : streams_) stream->pending += text;
  changed_.notify_all();
}

void LineStreams::cut() {
  std::lock_guard lock(mutex_);
  for (Stream* stream : streams_) stream->cut = true;
  changed_.notify_all();
}

// Affects new calls only. Open streams go on, so nobody needs waking.
void LineStreams::refuse(int status) {
  std::lock_guard lock(mutex_);
  refuse_status_ = status;
}

std::size_t LineStreams::open_streams() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

std::size_t LineStreams::opened_streams() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

bool LineStreams::wait_open(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return streams_.size() >= count; });
}

// opened_ never falls, so this also catches a stream that has already closed, which wait_open()
// would miss.
bool LineStreams::wait_opened(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return opened_ >= count; });
}

void LineStreams::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

}  // namespace voq::testing::fakeplatform
