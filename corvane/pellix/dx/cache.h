#pragma once
// The latest encoded record of each topic, and the listeners that want to hear when a topic
// changes. Listeners get topic names on channels that are never waited on: a full channel misses
// the name, so a slow listener never slows the tag changes down.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/queue/queue.h"

namespace voq::vartek {
class Tagf;
}

namespace voq::corvane::pellix::dx {

// A listener's channel of changed topic names.
using TopicChannel = voq::internal::queue::Queue<std::string>;

class Cache {
 public:
  [[nodiscard]] std::optional<std::string> Get(const std::string& topic) const;
  // The records of the topics that are stored, in list order.
  [[nodiscard]] std::vector<std::string> BulkGet(const std::vector<std::string>& topics) const;
  // Every stored topic, in no order.
  [[nodiscard]] std::vector<std::string> Keys() const;
  // Stores the record, then offers the topic's name to each of its listeners.
  void Set(const std::string& topic, std::string record);
  // Offers the topic's name to its listeners without storing anything.
  void Notify(const std::string& topic);
  // Adds or removes one listener on each topic. With a client, the first listener of a topic
  // subscribes it and the last one leaving unsubscribes it.
  void UpdateNotifyList(std::int64_t id, const std::vector<std::string>& topics, bool add,
                        const std::shared_ptr<TopicChannel>& channel, vartek::Tagf* client);

  // Whether a topic has an entry in the listener table (it has one only while it has listeners).
  [[nodiscard]] bool HasListeners(const std::string& topic) const;

 private:
  void OfferLocked(const std::string& topic);

  // One lock over both maps.
  mutable std::shared_mutex mtx_;
  std::unordered_map<std::string, std::map<std::int64_t, std::shared_ptr<TopicChannel>>> notifyList_;
  std::unordered_map<std::string, std::string> register_;
};

}  // namespace voq::corvane::pellix::dx
