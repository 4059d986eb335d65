/*
 * Routes each tag operation to the backend that owns the tag: system tags to the device database,
 * virtual tags to their manager, the rest to the protocol controller. Direct reads and writes
 * share one path that looks the tag up, checks its access and then hands the request to the
 * controller. Since the lookup builds a fresh list, it may send requests to protocol services
 * before the actual read or write.
 */
#include "corvane/pellix/providers/providers.h"

#include "corvane/pkg/orvanta/logger.h"
#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pellix::providers {
namespace {

using voq::internal::gofmt::Sprintf;

Result<> InvalidProvider(const model::Tag& tag) {
  return Fail(Sprintf("invalid provider: %s", tag.PrvdName));
}

}  // namespace

std::shared_ptr<Providers> Providers::New(vartek::Tagf* tag, voq::internal::task::ContextPtr context) {
  const Logger log = pkg::orvanta::Logger().WithField("origin", "pellix/providers");
  auto device = NewDevDBManager(log, tag);
  auto virtualTags = NewVirtualTagMgr(log);
  auto fieldbus = std::make_shared<FieldbusCtrl>(log, std::move(context));
  return std::make_shared<Providers>(std::move(device), std::move(virtualTags), std::move(fieldbus));
}

// Adding, updating and deleting compare the provider first, so a foreign tag never reaches the
// virtual tag manager.
Result<> Providers::AddTag(const model::Tag& tag) {
  if (tag.PrvdName != kProviderVirtual) return InvalidProvider(tag);
  return virtual_->Add(tag);
}

Result<> Providers::UpdateTag(const model::Tag& tag) {
  if (tag.PrvdName != kProviderVirtual) return InvalidProvider(tag);
  return virtual_->Update(tag);
}

Result<> Providers::DeleteTag(const model::Tag& tag) {
  if (tag.PrvdName != kProviderVirtual) return InvalidProvider(tag);
  return virtual_->Delete(tag);
}

// The fixed selectors return early and query only their own backend. Any other name, even a single
// protocol provider, collects everything first and then filters, so it costs a tag listing from
// the protocols.
std::vector<model::Tag> Providers::GetTagList(std::string_view name) {
  if (name == kProviderSystem) return device_->GetProfile();
  if (name == kProviderVirtual) return virtual_->GetTagList();
  if (name == kSelectorProtocol) return fieldbus_->GetProtocolTags();
  std::vector<model::Tag> all = device_->GetProfile();
  const auto protocol = fieldbus_->GetProtocolTags();
  all.insert(all.end(), protocol.begin(), protocol.end());
  const auto virtualTags = virtual_->GetTagList();
  all.insert(all.end(), virtualTags.begin(), virtualTags.end());
  if (name.empty()) return all;
  std::vector<model::Tag> kept;
  for (auto& tag : all) {
    if (tag.PrvdName == name) kept.push_back(std::move(tag));
  }
  return kept;
}

Result<model::Tag> Providers::GetTag(const std::string& provider, const std::string& source, const std::string& name) {
  for (auto& tag : GetTagList(provider)) {
    // The provider is compared again because an empty name or "protocol" yields tags of many
    // providers.
    if (tag.PrvdName == provider && tag.SrcName == source && tag.TagName == name) return std::move(tag);
  }
  return std::unexpected(model::ErrTagNotExist);
}

// The tag must exist before its access is judged. Only the opposite letter refuses: "w" blocks a
// read and "r" blocks a write, so "rw" or an empty access passes both checks.
DirectResult Providers::Access(const model::AccessData& request, bool write) {
  // Refused ahead of the lookup, so no list is built for it.
  if (request.Prvd == kProviderSystem) {
    return DirectResult{std::nullopt, Error(Sprintf("invalid provider (%s)", request.Prvd))};
  }
  auto tag = GetTag(request.Prvd, request.Source, request.Tag);
  if (!tag) return DirectResult{std::nullopt, tag.error()};
  if (!write && tag->Access == "w") {
    return DirectResult{std::nullopt,
                        Error(Sprintf("wrong access type (%s), shoubld be readable (r, rw)", tag->Access))};
  }
  if (write && tag->Access == "r") {
    return DirectResult{std::nullopt,
                        Error(Sprintf("wrong access type (%s), shoubld be writable (w, rw)", tag->Access))};
  }
  return write ? fieldbus_->DirectWrite(request) : fieldbus_->DirectRead(request);
}

DirectResult Providers::ReadTag(const model::AccessData& request) {
  return Access(request, false);
}

DirectResult Providers::WriteTag(const model::AccessData& request) {
  return Access(request, true);
}

std::vector<std::string> Providers::GetProviders() {
  std::vector<std::string> names;
  if (device_->Len() > 0) names.emplace_back(kProviderSystem);
  if (virtual_->Len() > 0) names.emplace_back(kProviderVirtual);
  // Names are appended without removing duplicates; a registration listing "virtual" can make it
  // appear twice.
  const auto protocol = fieldbus_->GetProtocolProviders();
  names.insert(names.end(), protocol.begin(), protocol.end());
  return names;
}

}  // namespace voq::corvane::pellix::providers
