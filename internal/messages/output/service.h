#pragma once
// What the group runtime and the uploader plugin's monitor see of a group's output service.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/errors/error.h"
#include "internal/messages/group/conf_entry.h"
#include "internal/messages/tagservice/tagf_response.h"
#include "internal/queue/queue.h"
#include "internal/util/log.h"

namespace voq::internal::messages::output {

// A serialised body.
using FlushDataType = std::string;
// A JSON object: one item, or the buffer of merged items.
using AppendDataType = nlohmann::json;
// The group's send function; it receives each finished body as text. It is called with the
// service's lock held and must return once the group stops.
using FlushDataFunc = std::function<void(const FlushDataType&)>;
// The group's input queue: each element is the list of records of one push.
using RecordQueue = queue::Queue<std::vector<tagservice::TagfResponse>>;

inline constexpr std::size_t kQueueCapacity = 1000;

class Service {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  virtual ~Service() = default;
  // The counters may be read at any time from any thread.
  [[nodiscard]] virtual std::int64_t GetLastDataLen() const = 0;
  [[nodiscard]] virtual TimePoint GetLastTimeout() const = 0;  // the epoch until the timer fired
  [[nodiscard]] virtual std::int64_t GetLastUploadSize() const = 0;
  [[nodiscard]] virtual TimePoint GetLastUploadTime() const = 0;  // the epoch until a body went out
  virtual RecordQueue& GetQueue() = 0;
  [[nodiscard]] virtual std::int64_t GetTagCount() const = 0;
  // Runs the service in the calling thread until Stop. Returns at once after Stop, and on a
  // second call.
  virtual void Start() = 0;
  // Ends Start and its timer (waiting for a send under way), drops whatever is buffered and
  // releases the jq programs. Always succeeds; later calls do nothing.
  virtual Result<> Stop() = 0;
};

// The service for one group: builds the queue and compiles the group's formats. log is the group's
// logger entry.
std::unique_ptr<Service> JSONNew(FlushDataFunc flush, util::Entry log, const group::ConfEntry& conf);

// The same, with every period of the configuration (send period, idle time, least publish
// interval) counted in time_unit instead of seconds; tests run on short periods with it.
std::unique_ptr<Service> JSONNewWithTimeUnit(FlushDataFunc flush, util::Entry log, const group::ConfEntry& conf,
                                             std::chrono::nanoseconds time_unit);

}  // namespace voq::internal::messages::output
