/*
 * Keeps tag definitions in a map keyed by topic and writes the whole map to the virtual tags file
 * after each successful change. Add, Update and Delete follow one path: lock, look up the topic,
 * change the map, save. A failed save is only logged and the change stands, so memory can be ahead
 * of the file until a later save succeeds.
 */
#include "corvane/pellix/providers/virtual_tags.h"

#include <algorithm>
#include <array>

#include "corvane/pellix/dx/topic.h"
#include "corvane/pellix/helper/core_config.h"
#include "corvane/pellix/helper/defaults.h"
#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pellix::providers {
namespace {

constexpr std::array<std::string_view, 1> kReservedProviders = {"system"};

std::string TopicOf(const model::Tag& tag) {
  return dx::GetTopic(tag.PrvdName, tag.SrcName, tag.TagName);
}

}  // namespace

Virtual::Virtual(Logger log) : log_(std::move(log)) {
  const auto bytes = helper::Config().LoadWithDefault(helper::CurrentHubDefaults()->virtual_tags_file,
                                                      helper::Json(std::map<std::string, model::Tag>{}));
  if (!bytes) return;
  const auto document = model::JsonValue::Parse(*bytes);
  if (!document || !document->is_object()) return;
  // Entries are collected apart and moved into list_ only when every one has decoded; a single bad
  // entry leaves the list empty rather than half loaded.
  std::map<std::string, model::Tag> loaded;
  for (const auto& [topic, member] : document->object()) {
    auto tag = model::DecodeTag(member);
    if (!tag) return;
    loaded.emplace(topic, std::move(*tag));
  }
  list_ = std::move(loaded);
}

void Virtual::updateConfig() {
  const auto saved = helper::Config().UpdateDB(helper::CurrentHubDefaults()->virtual_tags_file, list_);
  if (saved.error) log_.Errorf("update configuration failed: %v", *saved.error);
}

Result<> Virtual::Add(const model::Tag& tag) {
  if (std::find(kReservedProviders.begin(), kReservedProviders.end(), tag.PrvdName) != kReservedProviders.end()) {
    return Fail(voq::internal::gofmt::Sprintf("%s key is preserved for internal use", tag.PrvdName));
  }
  std::lock_guard lock(mutex_);
  const std::string topic = TopicOf(tag);
  if (list_.contains(topic)) return Fail("tag existed");
  list_.emplace(topic, tag);
  updateConfig();
  return {};
}

Result<> Virtual::Update(const model::Tag& tag) {
  std::lock_guard lock(mutex_);
  const auto found = list_.find(TopicOf(tag));
  if (found == list_.end()) return std::unexpected(model::ErrTagNotExist);
  // Replaces the whole definition, with no merging of fields. The key stays right because it was
  // built from the same provider, source and name that the new definition carries.
  found->second = tag;
  updateConfig();
  return {};
}

Result<> Virtual::Delete(const model::Tag& tag) {
  std::lock_guard lock(mutex_);
  const auto found = list_.find(TopicOf(tag));
  if (found == list_.end()) return std::unexpected(model::ErrTagNotExist);
  list_.erase(found);
  updateConfig();
  return {};
}

// Returns copies in topic order, so the caller can use them without the lock.
std::vector<model::Tag> Virtual::GetTagList() {
  std::lock_guard lock(mutex_);
  std::vector<model::Tag> tags;
  tags.reserve(list_.size());
  for (const auto& [topic, tag] : list_) tags.push_back(tag);
  return tags;
}

int Virtual::Len() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(list_.size());
}

std::shared_ptr<Virtual> NewVirtualTagMgr(std::optional<Logger> logger) {
  // The language runs this initialisation once even when several threads make the first call
  // together, so the file is loaded once for this instance.
  static const std::shared_ptr<Virtual> instance = std::make_shared<Virtual>(LoggerOr(logger, "pellix/virtual"));
  return instance;
}

}  // namespace voq::corvane::pellix::providers
