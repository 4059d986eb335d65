#pragma once
// The one object through which the tag hub's HTTP modules reach the three kinds of tag
// definition: the system tags of the device, the virtual tags and the tags of the registered
// protocol services. It lists providers and tags, finds one tag, maintains virtual tags, and
// reads or writes one tag directly after checking the tag's access. It keeps no state of its own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/pellix/model/tag.h"
#include "corvane/pellix/providers/protocol.h"
#include "corvane/pellix/providers/system_tags.h"
#include "corvane/pellix/providers/virtual_tags.h"
#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "vartek/tagf.h"

namespace voq::corvane::pellix::providers {

inline constexpr std::string_view kProviderSystem = "system";
inline constexpr std::string_view kProviderVirtual = "virtual";
// The selector that stands for the tags of every protocol.
inline constexpr std::string_view kSelectorProtocol = "protocol";

class Providers {
 public:
  Providers(std::shared_ptr<DevDBIface> device, std::shared_ptr<VirtualTagIface> virtualTags,
            std::shared_ptr<FieldbusCtrl> fieldbus)
      : device_(std::move(device)), virtual_(std::move(virtualTags)), fieldbus_(std::move(fieldbus)) {}

  // The system tags database on the tag client, the process-wide virtual tags and the protocol
  // registrations, all logging with the origin "pellix/providers". Protocol requests end with the
  // context (the process-wide core Context when none is given).
  [[nodiscard]] static std::shared_ptr<Providers> New(vartek::Tagf* tag,
                                                      voq::internal::task::ContextPtr context = nullptr);

  [[nodiscard]] std::shared_ptr<DevDBIface> GetSystemTagsDB() const { return device_; }
  [[nodiscard]] std::shared_ptr<VirtualTagIface> GetVirtualTags() const { return virtual_; }
  [[nodiscard]] std::shared_ptr<FieldbusCtrl> GetFieldbus() const { return fieldbus_; }

  [[nodiscard]] Result<> Register(std::string_view json) { return fieldbus_->RegisterProtocol(json); }
  [[nodiscard]] Result<> Unregister(std::string_view json) { return fieldbus_->RemoveProtocol(json); }
  [[nodiscard]] DirectResult UpdateEvent(std::string_view json) { return fieldbus_->DirectProtocolMethod(json); }

  // Virtual tags only: any other provider gives "invalid provider: <provider>".
  [[nodiscard]] Result<> AddTag(const model::Tag& tag);
  [[nodiscard]] Result<> UpdateTag(const model::Tag& tag);
  [[nodiscard]] Result<> DeleteTag(const model::Tag& tag);

  // The first tag of the provider's list with that source and name; "tag not exist" otherwise.
  [[nodiscard]] Result<model::Tag> GetTag(const std::string& provider, const std::string& source,
                                          const std::string& name);
  [[nodiscard]] Result<> EnableTag(const std::string& topic, std::int64_t interval) {
    return device_->EnableTag(topic, interval);
  }
  [[nodiscard]] Result<> DisableTag(const std::string& topic) { return device_->DisableTag(topic); }

  // A direct read or write through the protocol serving the tag, after its access is checked.
  [[nodiscard]] DirectResult ReadTag(const model::AccessData& request);
  [[nodiscard]] DirectResult WriteTag(const model::AccessData& request);

  // "system" when system tags are listed, "virtual" when virtual tags exist, then the providers
  // of every protocol registration.
  [[nodiscard]] std::vector<std::string> GetProviders();
  // "system", "virtual", "protocol", or any other name: all tags (system, protocol, virtual), kept
  // to those of that provider when the name is not empty.
  [[nodiscard]] std::vector<model::Tag> GetTagList(std::string_view name);

 private:
  DirectResult Access(const model::AccessData& request, bool write);

  std::shared_ptr<DevDBIface> device_;
  std::shared_ptr<VirtualTagIface> virtual_;
  std::shared_ptr<FieldbusCtrl> fieldbus_;
};

}  // namespace voq::corvane::pellix::providers
