#pragma once
// Module basic: the tag catalogue of the tag hub. The list of all tags with filtering, sorting
// and paging, the providers, the system and protocol tag lists, the protocol registrations, and
// the direct read and write of one tag through the protocol that serves it. Registered under the
// name "basic"; its paths are relative to the host's group.
#include <memory>

#include "corvane/pellix/core/context.h"
#include "corvane/pellix/helper/module.h"
#include "corvane/pellix/providers/providers.h"
#include "internal/task/context.h"
#include "vartek/tagf.h"

namespace voq::corvane::pellix::api::basic {

class Basic final : public helper::CoreBase {
 public:
  // A module on the providers of the tag client (see Providers::New).
  [[nodiscard]] static std::shared_ptr<Basic> New(vartek::Tagf* tag, voq::internal::task::ContextPtr context = nullptr);
  explicit Basic(std::shared_ptr<providers::Providers> providers) : providers_(std::move(providers)) {}

  void Index(helper::CoreRouteBase& route) override;
  void Init(core::Context& ctx) override { ctx_ = &ctx; }
  Result<> Start() override { return {}; }
  void Stop() override {}

  // The module's providers, which the monitor module shares.
  [[nodiscard]] std::shared_ptr<providers::Providers> GetProviderCtl() const { return providers_; }
  [[nodiscard]] std::shared_ptr<providers::DevDBIface> GetSystemTagsDB() const { return providers_->GetSystemTagsDB(); }

  helper::Reply GetSystemTag(helper::RequestData& request);
  helper::Reply GetProtocolTagList(helper::RequestData& request);
  helper::Reply PostRegistration(helper::RequestData& request);
  helper::Reply DelRegistration(helper::RequestData& request);
  helper::Reply PutUpdateEvent(helper::RequestData& request);
  helper::Reply ReadTag(helper::RequestData& request);
  helper::Reply WriteTag(helper::RequestData& request);
  helper::Reply GetAllTag(helper::RequestData& request);
  helper::Reply GetProviders(helper::RequestData& request);

 private:
  core::Context* ctx_ = nullptr;
  std::shared_ptr<providers::Providers> providers_;
};

// The reply of bytes that hold one JSON object: that object (number texts kept as written), 200;
// anything else 400 {"message": the reader's error}. Whatever follows the first value is ignored.
[[nodiscard]] helper::Reply respRaw(std::string_view bytes);

}  // namespace voq::corvane::pellix::api::basic
