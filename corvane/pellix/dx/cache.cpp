/*
 * Two maps share one lock: reads take it shared, while storing, offering and changing listeners
 * take it exclusively. A store and the offer of its name are one locked step, so a listener that
 * reads after getting a name finds that record or a newer one. Listeners are keyed by id, so
 * adding the same id again replaces its channel.
 */
#include "corvane/pellix/dx/cache.h"

#include <mutex>

#include "corvane/pellix/dx/topic.h"
#include "vartek/tagf.h"

namespace voq::corvane::pellix::dx {

std::optional<std::string> Cache::Get(const std::string& topic) const {
  std::shared_lock lock(mtx_);
  const auto it = register_.find(topic);
  if (it == register_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Cache::BulkGet(const std::vector<std::string>& topics) const {
  std::vector<std::string> records;
  records.reserve(topics.size());
  std::shared_lock lock(mtx_);
  for (const auto& topic : topics) {
    // Missing topics are skipped, so results do not line up with the request by index: asking for
    // a, b and c without b stored gives two records.
    if (const auto it = register_.find(topic); it != register_.end()) records.push_back(it->second);
  }
  return records;
}

std::vector<std::string> Cache::Keys() const {
  std::shared_lock lock(mtx_);
  std::vector<std::string> keys;
  keys.reserve(register_.size());
  for (const auto& [topic, record] : register_) keys.push_back(topic);
  return keys;
}

// The caller must hold the lock exclusively; taking it here would deadlock.
void Cache::OfferLocked(const std::string& topic) {
  const auto it = notifyList_.find(topic);
  if (it == notifyList_.end()) return;
  for (const auto& [id, channel] : it->second) (void)channel->Pushv2(topic);
}

void Cache::Set(const std::string& topic, std::string record) {
  std::unique_lock lock(mtx_);
  register_.insert_or_assign(topic, std::move(record));
  OfferLocked(topic);
}

void Cache::Notify(const std::string& topic) {
  std::unique_lock lock(mtx_);
  OfferLocked(topic);
}

void Cache::UpdateNotifyList(std::int64_t id, const std::vector<std::string>& topics, bool add,
                             const std::shared_ptr<TopicChannel>& channel, vartek::Tagf* client) {
  std::unique_lock lock(mtx_);
  for (const auto& topic : topics) {
    auto& listeners = notifyList_[topic];
    // Tested before the insert below, since afterwards the list is no longer empty.
    if (client != nullptr && listeners.empty()) {
      if (const auto parts = BreakTopic(topic); !parts.empty()) (void)client->Subscribe(parts[0], parts[1], parts[2]);
    }
    if (add) {
      listeners.insert_or_assign(id, channel);
    } else {
      listeners.erase(id);
    }
    if (listeners.empty()) {
      // This ends the life of the listeners reference, so nothing after it may use that.
      notifyList_.erase(topic);
      if (client != nullptr) {
        if (const auto parts = BreakTopic(topic); !parts.empty())
          (void)client->UnSubscribe(parts[0], parts[1], parts[2]);
      }
    }
  }
}

bool Cache::HasListeners(const std::string& topic) const {
  std::shared_lock lock(mtx_);
  return notifyList_.contains(topic);
}

}  // namespace voq::corvane::pellix::dx
