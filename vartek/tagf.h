#pragma once
// The tag client: reads tags, declares and publishes them as a provider, and subscribes to tags
// with a change callback. A tag is named by provider, source and tag; operations that take one
// text take the topic, the three joined by "/". "+" in a subscribed part matches every name at
// that level.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/error.h"
#include "vartek/callback_pool.h"
#include "vartek/dx_bridge.h"
#include "vartek/value.h"

namespace voq::vartek {

// Receives one change: provider, source, tag, the value (a fresh one that belongs to the
// callback; only the view of the type code is filled), the type code and the bus's time stamp
// in microseconds since the Unix epoch. Callbacks of different changes run at the same time and
// in no fixed order (two changes of one tag included): use the time stamps to order values.
using OnTagCallback = std::function<void(const std::string& prv, const std::string& src, const std::string& tag,
                                         Value val, std::uint16_t valType, std::uint64_t ts)>;

// The tag record of the client's Get and TagList, which return nothing.
struct Tag {
  std::string prv;
  std::string src;
  std::string tag;
  std::shared_ptr<Value> val;
  std::int32_t valType = 0;
  std::uint64_t ts = 0;
  std::string unit;
};

// One current value read from the bus.
struct TagReading {
  Value val;
  std::uint16_t valType = 0;
  std::uint64_t ts = 0;
};

class Tagf;

// A subscriber client with change notifications on. Error: "create data exchange client failed".
Result<std::unique_ptr<Tagf>> NewClient();
// A named provider client, without change notifications. Same error.
Result<std::unique_ptr<Tagf>> NewClientProv(std::string_view name);

// The bus keeps the address of the Tagf and hands it back with every change, so a Tagf never
// moves. It must not be destroyed from inside its own change callback.
class Tagf {
 public:
  // Change callbacks run on at most this many threads at once; this many changes may wait.
  static constexpr std::size_t kCallbackWorkers = 4;
  static constexpr std::size_t kCallbackQueue = 1024;
  // The largest value that is read in one piece.
  static constexpr std::uint32_t kReadBufferSize = 4000;

  Tagf(const Tagf&) = delete;
  Tagf& operator=(const Tagf&) = delete;
  // Ends the bus client if Delete was not called.
  ~Tagf();

  // The bus's client handle; null when none exists (never made, or ended by Delete).
  [[nodiscard]] dx_t* client() const { return client_.load(std::memory_order_acquire); }

  // The current value of a topic ("provider/source/tag"). Errors: "get_value fail" when the bus
  // cannot read it (also for a value over 4000 bytes), or the decoding error.
  Result<TagReading> ReadTag(std::string_view topic);
  // Publishes a value under a type code; a time stamp of 0 takes the bus's current time.
  Result<> Publish(std::string_view prv, std::string_view src, std::string_view tag, const Value* val,
                   std::uint16_t valType, std::uint64_t ts);
  Result<> Publish(std::string_view prv, std::string_view src, std::string_view tag, const Value& val,
                   std::uint16_t valType, std::uint64_t ts) {
    return Publish(prv, src, tag, &val, valType, ts);
  }
  // Declares this client the provider of a topic with a type. Error "set_topic_type fail, ret=%d".
  Result<> SetTagType(std::string_view topic, std::uint16_t valType);
  Result<> NewTag(std::string_view topic, std::uint16_t valType) { return SetTagType(topic, valType); }
  // The type of a topic this client holds a tag of (declared or read); -1 otherwise.
  std::int32_t GetTagType(std::string_view topic);
  // Removes this client's tag of a topic; no error when it holds none.
  Result<> DelTag(std::string_view topic);
  Result<> Subscribe(std::string_view prv, std::string_view src, std::string_view tag);
  Result<> UnSubscribe(std::string_view prv, std::string_view src, std::string_view tag);
  // Sets the change callback. Set it once, before the first Subscribe.
  Result<> SubscribeCallback(OnTagCallback ontag);
  // Ends the bus client and every tag it holds. Changes not yet handed to the callback are
  // dropped and running callbacks are waited for: once it returns no callback runs any more
  // (except the one that called it, when a callback ends its own client).
  Result<> Delete();
  // Waits until every change handed to the client so far has been through the callback. Not for
  // use inside the callback.
  void WaitCallbacks() { pool_.WaitIdle(); }
  // Every topic of the bus, whichever client or process declared it.
  static std::vector<std::string> GetAllTags();
  // Writes the client's table of tags between two marker lines on the plain log.
  void DumpDict(std::string_view name);
  // Kept for callers of the record API; the bus does not offer it.
  std::shared_ptr<Tag> Get(std::string_view prv, std::string_view src, std::string_view tag);
  std::vector<Tag> TagList();

 private:
  friend void ::dxSubCallback(void* user_data, const char* topic, const void* data, std::int32_t size,
                              std::uint16_t type, std::uint64_t timestamp);
  friend Result<std::unique_ptr<Tagf>> NewClient();
  friend Result<std::unique_ptr<Tagf>> NewClientProv(std::string_view name);
  Tagf();
  // One change from the bridge's walk: copies and decodes it, then queues the callback.
  void Deliver(const char* topic, const void* data, std::int32_t size, std::uint16_t valType, std::uint64_t ts);

  std::atomic<dx_t*> client_{nullptr};
  // Read at each change by the bus's thread while user code may set it. Under a plain mutex, not
  // std::atomic<std::shared_ptr>: GCC 12's version releases its reader's lock bit with a relaxed
  // store, so a reader's copy is not ordered before the next writer's swap.
  mutable std::mutex ontag_mutex_;
  std::shared_ptr<const OnTagCallback> ontag_;
  CallbackPool pool_{kCallbackWorkers, kCallbackQueue};
};

}  // namespace voq::vartek
