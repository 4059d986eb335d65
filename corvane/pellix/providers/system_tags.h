#pragma once
// The system tags: tags that the device's own services publish on the tag bus under the provider
// "system". A service registers a group of them together with the group's publishing hook; the
// database declares each tag's type on the bus, keeps the definitions, and runs a group's hook on
// a thread of its own only while at least one of the group's topics is wanted (a watcher of the
// monitor module asks for a topic with EnableTag and releases it with DisableTag).
//
// The definitions last listed are kept in the system tags file, so that the list survives a
// restart until the services register again.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane/pellix/model/tag.h"
#include "corvane/pellix/providers/logger.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "vartek/tagf.h"

namespace voq::corvane::pellix::providers {

class DevDBIface {
 public:
  virtual ~DevDBIface() = default;
  virtual void AddSystemTags(const std::vector<model::SystemTag>& tags, model::SystemTagHookFunc hook) = 0;
  [[nodiscard]] virtual Result<> DisableTag(const std::string& topic) = 0;
  // The interval is not used: a group's hook publishes at its own period.
  [[nodiscard]] virtual Result<> EnableTag(const std::string& topic, std::int64_t interval) = 0;
  [[nodiscard]] virtual std::vector<model::Tag> GetProfile() = 0;
  // The number of tags last listed or loaded (not the number registered).
  [[nodiscard]] virtual int Len() = 0;
  virtual void RmSystemTags(const std::vector<model::SystemTag>& tags) = 0;
};

// One registered group with its publisher.
struct TagHook {
  bool enable = false;  // the publisher has been started and not stopped
  std::vector<std::string> keys;
  std::vector<model::SystemTag> tags;
  model::SystemTagHookFunc hook;
  voq::internal::task::ContextPtr ctx;
  std::thread publisher;
  vartek::Tagf* tagf = nullptr;
  std::set<std::string> runningKeys;
};

// The type code a system tag is declared with: the fourteen type names, "int" as int64, "uint" as
// uint64, 241 (refused by the bus) for anything else.
[[nodiscard]] std::uint16_t SystemTagTypeCode(std::string_view dataType);
// The key of a group: each tag's topic followed by ")", all joined.
[[nodiscard]] std::string GroupKey(const std::vector<model::SystemTag>& tags);

class DevDB final : public DevDBIface {
 public:
  // Loads the system tags file of the hub's defaults (created with an empty list when missing).
  DevDB(Logger log, vartek::Tagf* tag);
  // Stops every running publisher.
  ~DevDB() override;
  DevDB(const DevDB&) = delete;
  DevDB& operator=(const DevDB&) = delete;

  void AddSystemTags(const std::vector<model::SystemTag>& tags, model::SystemTagHookFunc hook) override;
  Result<> DisableTag(const std::string& topic) override;
  Result<> EnableTag(const std::string& topic, std::int64_t interval) override;
  std::vector<model::Tag> GetProfile() override;
  int Len() override;
  void RmSystemTags(const std::vector<model::SystemTag>& tags) override;

  void Close();
  void Enable() {}

 private:
  // Callers hold mux_.
  void startPublisher(TagHook& group);
  void stopPublisher(TagHook& group);
  TagHook* findGroup(const std::string& topic);

  Logger log_;
  std::mutex mux_;
  std::map<std::string, model::SystemTag> db_;
  vartek::Tagf* tag_;
  std::vector<model::Tag> cache_;
  std::map<std::string, std::unique_ptr<TagHook>> hooks_;
};

// Without a logger, an info-level one with the origin "pellix/device".
[[nodiscard]] std::shared_ptr<DevDBIface> NewDevDBManager(std::optional<Logger> logger, vartek::Tagf* tag);

}  // namespace voq::corvane::pellix::providers
