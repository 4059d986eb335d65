/*
 * Registration fills two maps: db_ with one entry per tag and hooks_ with one entry per group.
 * Enabling a topic finds its group and starts a thread for the hook; disabling the last wanted
 * topic cancels that thread's context and joins it. GetProfile copies db_ into cache_ and the
 * file, so cache_ lags behind registrations until it is called. One mutex guards all of this and
 * stays locked while a publisher is joined, so a hook must return once its context ends and must
 * not call back into the database.
 */
#include "corvane/pellix/providers/system_tags.h"

#include <exception>

#include "corvane/pellix/dx/topic.h"
#include "corvane/pellix/helper/core_config.h"
#include "corvane/pellix/helper/defaults.h"
#include "corvane/pellix/hubd/translate.h"
#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pellix::providers {
namespace {

using voq::internal::gofmt::Sprintf;
namespace task = voq::internal::task;

// Where a system tag is kept and declared: always under "system", whatever provider it names.
std::string DBKey(const model::Tag& tag) {
  return "system/" + tag.SrcName + "/" + tag.TagName;
}

std::vector<std::string> Topics(const std::vector<model::SystemTag>& tags) {
  std::vector<std::string> topics;
  topics.reserve(tags.size());
  for (const auto& tag : tags) topics.push_back(dx::GetTopic(tag.PrvdName, tag.SrcName, tag.TagName));
  return topics;
}

// A JSON array of tag definitions; nothing when the bytes are anything else.
std::optional<std::vector<model::Tag>> DecodeTagList(const std::string& bytes) {
  auto document = model::JsonValue::Parse(bytes);
  if (!document) return std::nullopt;
  std::vector<model::Tag> tags;
  // A JSON null counts as an empty list, not as a failure.
  if (document->is_null()) return tags;
  if (!document->is_array()) return std::nullopt;
  for (const auto& element : document->array()) {
    auto tag = model::DecodeTag(element);
    // One element that does not decode rejects the whole list, so the caller never keeps part of
    // it.
    if (!tag) return std::nullopt;
    tags.push_back(std::move(*tag));
  }
  return tags;
}

}  // namespace

std::uint16_t SystemTagTypeCode(std::string_view dataType) {
  return hubd::PublishTypeCode(dataType);
}

// The order of the tags is part of the key: load then temp gives
// "system/cpu/load)system/cpu/temp)", and the same two tags reversed give a different group.
std::string GroupKey(const std::vector<model::SystemTag>& tags) {
  std::string key;
  for (const auto& topic : Topics(tags)) key += topic + ")";
  return key;
}

// Fills only cache_, not db_: tags from the file are listed but do not count as registered.
// Unreadable or undecodable content leaves the cache empty.
DevDB::DevDB(Logger log, vartek::Tagf* tag) : log_(std::move(log)), tag_(tag) {
  const std::string path = helper::CurrentHubDefaults()->system_tags_file;
  const auto bytes = helper::Config().LoadWithDefault(path, helper::Json(std::vector<model::Tag>{}));
  if (bytes) {
    if (auto tags = DecodeTagList(*bytes)) cache_ = std::move(*tags);
  }
}

DevDB::~DevDB() {
  Close();
}

// The groups stay registered, and stopPublisher ignores one that is not enabled, so the destructor
// can call this again after an explicit Close.
void DevDB::Close() {
  std::lock_guard lock(mux_);
  for (auto& [key, group] : hooks_) stopPublisher(*group);
}

void DevDB::startPublisher(TagHook& group) {
  if (group.enable) return;
  group.enable = true;
  // Each start needs a fresh context, because the one from an earlier run was cancelled by
  // stopPublisher.
  group.ctx = task::Context::WithCancel(task::Context::Background());
  log_.Info(Sprintf("system tags publisher is starting, tags:%v", group.keys));
  // The first tag's Duration serves the whole group: durations of 500 and 0, in that order, give a
  // period of 500.
  const std::uint64_t period = group.tags.empty() ? 0 : group.tags.front().Duration;
  // The task sees only its arguments, never the database, so stopping it under the lock is safe.
  group.publisher =
      std::thread([log = log_, hook = group.hook, tagf = group.tagf, keys = group.keys, period, ctx = group.ctx] {
        // An exception that left the thread's function would end the process, so both handlers log
        // it and let the thread finish.
        try {
          if (hook) hook(tagf, keys, period, ctx);
        } catch (const std::exception& fault) {
          log.Errorf("system tag publisher failed: %s", fault.what());
        } catch (...) {
          log.Error("system tag publisher failed");
        }
        log.Info(Sprintf("system tag publisher stopped, tags:%v", keys));
      });
}

// The cancel must come before the join, or a hook waiting for its context would never return. The
// enable flag stays set even when a hook has returned by itself, so its finished thread is still
// joined here before a new one can be assigned.
void DevDB::stopPublisher(TagHook& group) {
  if (!group.enable) return;
  group.ctx->cancel();
  if (group.publisher.joinable()) group.publisher.join();
  group.enable = false;
}

// Returns the first group, in key order, whose key contains the topic text: "system/cpu/temp" is
// found inside "system/cpu/load)system/cpu/temp)". The pointer belongs to hooks_ and is valid only
// while mux_ is held.
TagHook* DevDB::findGroup(const std::string& topic) {
  for (auto& [key, group] : hooks_) {
    if (key.find(topic) != std::string::npos) return group.get();
  }
  return nullptr;
}

void DevDB::AddSystemTags(const std::vector<model::SystemTag>& tags, model::SystemTagHookFunc hook) {
  std::lock_guard lock(mux_);
  const std::string key = GroupKey(tags);
  for (const auto& tag : tags) {
    const std::string name = DBKey(tag);
    db_[name] = tag;
    // The result is dropped on purpose: a type code the bus refuses does not keep the tag from
    // being registered and listed.
    if (tag_ != nullptr) (void)tag_->SetTagType(name, SystemTagTypeCode(tag.DataType));
  }
  auto group = std::make_unique<TagHook>();
  group->tags = tags;
  group->keys = Topics(tags);
  group->hook = std::move(hook);
  group->tagf = tag_;
  if (const auto found = hooks_.find(key); found != hooks_.end()) {
    // The old publisher must be joined before its TagHook is replaced, since destroying a joinable
    // std::thread ends the process. The new group starts disabled with no wanted topics, so its
    // topics must be enabled again.
    stopPublisher(*found->second);
    found->second = std::move(group);
    return;
  }
  hooks_.emplace(key, std::move(group));
  log_.Info("added system tag[" + key + "] publish routine.");
}

void DevDB::RmSystemTags(const std::vector<model::SystemTag>& tags) {
  std::lock_guard lock(mux_);
  // The definitions go even when no group matches below. Removing the hook as well takes the same
  // tags in the same order as at registration.
  for (const auto& tag : tags) db_.erase(DBKey(tag));
  const std::string key = GroupKey(tags);
  const auto found = hooks_.find(key);
  if (found == hooks_.end()) {
    log_.Info("no hook in system tags, key:" + key);
    return;
  }
  stopPublisher(*found->second);
  hooks_.erase(found);
  log_.Info("remove system tag[" + key + "] publish routine.");
}

Result<> DevDB::EnableTag(const std::string& topic, std::int64_t /*interval*/) {
  std::lock_guard lock(mux_);
  TagHook* group = findGroup(topic);
  if (group == nullptr) return Fail(Sprintf("tag topic:%s is not found in db", topic));
  // This is a set, not a counter: enabling one topic twice is undone by a single DisableTag.
  group->runningKeys.insert(topic);
  startPublisher(*group);
  return {};
}

Result<> DevDB::DisableTag(const std::string& topic) {
  std::lock_guard lock(mux_);
  TagHook* group = findGroup(topic);
  if (group == nullptr) return Fail(Sprintf("tag topic:%s is not found in db", topic));
  group->runningKeys.erase(topic);
  if (group->enable && group->runningKeys.empty()) stopPublisher(*group);
  return {};
}

std::vector<model::Tag> DevDB::GetProfile() {
  std::lock_guard lock(mux_);
  // With nothing registered the file is left alone and the list last loaded or listed is returned.
  if (!db_.empty()) {
    std::vector<model::Tag> list;
    list.reserve(db_.size());
    // Only the model::Tag part of each entry is listed and saved, in the order of the db_ keys.
    for (const auto& [key, tag] : db_) list.push_back(static_cast<const model::Tag&>(tag));
    const auto saved = helper::Config().UpdateDB(helper::CurrentHubDefaults()->system_tags_file, list);
    if (saved.error) log_.Warnf("update configuration failed: %v", *saved.error);
    cache_ = std::move(list);
  }
  return cache_;
}

int DevDB::Len() {
  std::lock_guard lock(mux_);
  return static_cast<int>(cache_.size());
}

std::shared_ptr<DevDBIface> NewDevDBManager(std::optional<Logger> logger, vartek::Tagf* tag) {
  return std::make_shared<DevDB>(LoggerOr(logger, "pellix/device"), tag);
}

}  // namespace voq::corvane::pellix::providers
