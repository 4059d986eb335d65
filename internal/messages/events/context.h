#pragma once
// A message group's event input: listens to the platform's audit event stream and pushes each
// event as a list of one tag record (provider "events", source the category, tag the event's
// name, value its description). One listener receives every event when the group selects the
// whole "events" provider, else one listener per selected category. Listeners reconnect every
// 5 s for as long as the input runs; the platform's own events about this agent are dropped.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "internal/messages/output/service.h"
#include "internal/messages/tagservice/tag_entry.h"
#include "internal/task/context.h"
#include "internal/task/task_group.h"
#include "internal/util/log.h"

namespace voq::internal::messages::events {

// The name of the listener that receives every event.
inline constexpr const char* kAllEvents = "$events";

class Context {
 public:
  static constexpr std::chrono::seconds kReconnectDelay{5};
  // A stream line longer than this ends the attempt instead of growing without bound.
  static constexpr std::size_t kMaxLineBytes = 1024 * 1024;

  // origin is the group's name; outq the group's queue, which outlives the input.
  Context(tagservice::TagEntry tags, std::string origin, output::RecordQueue& outq, util::Entry log,
          std::string connID);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  // Stops the listeners.
  ~Context();

  // Starts the listeners and returns at once; the interval is not used.
  void Run(std::int64_t interval);
  // Ends every listener, a blocked read included, and waits for them. Later calls do nothing.
  void Stop();

  // The stream's address for a listener: kAllEvents, or a category with its event names (none: all).
  [[nodiscard]] static std::string getURL(const std::string& listener, const std::vector<std::string>& names);

 private:
  // One listener: attempts until the input stops.
  void process(const std::string& listener, const std::vector<std::string>& names);
  // One connection to the stream, read to its end; the reason it ended (none when the input stopped).
  std::optional<Error> attempt(const std::string& url);
  // One line of the stream.
  void line(std::string_view text);

  const tagservice::TagEntry tags;
  const std::string origin;
  const std::string connID;
  const util::Entry log;
  output::RecordQueue& Outq;
  const task::ContextPtr ctx;

  std::mutex mutex_;
  bool started_ = false;
  bool stopped_ = false;
  // The listener tasks.
  task::TaskGroup wg;
};

}  // namespace voq::internal::messages::events
