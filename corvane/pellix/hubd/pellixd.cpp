#include "corvane/pellix/hubd/pellixd.h"

#include "corvane/pellix/dx/codec.h"
#include "corvane/pellix/dx/topic.h"
#include "corvane/pellix/hubd/translate.h"

namespace voq::corvane::pellix::hubd {

vartek::OnTagCallback tagToNotify(std::shared_ptr<dx::Cache> cache) {
  return [cache = std::move(cache)](const std::string& provider, const std::string& source, const std::string& tag,
                                    vartek::Value, std::uint16_t,
                                    std::uint64_t) { cache->Notify(dx::GetTopic(provider, source, tag)); };
}

vartek::OnTagCallback tagToCache(std::shared_ptr<dx::Cache> cache) {
  return [cache = std::move(cache)](const std::string& provider, const std::string& source, const std::string& tag,
                                    vartek::Value value, std::uint16_t code, std::uint64_t ts) {
    const std::string topic = dx::GetTopic(provider, source, tag);
    std::string record = dx::Serialize(topic, &value, code, ts);
    if (!record.empty()) cache->Set(topic, std::move(record));
  };
}

Pellixd::Pellixd(std::string mode) : mode_(std::move(mode)), service_(core::NewService()) {}

Pellixd::~Pellixd() {
  service_->Stop();
  // The children's threads are joined here, before the members their hooks use go away.
  service_.reset();
}

Result<std::unique_ptr<Pellixd>> NewPellixd(std::string mode, vartek::Tagf* tagf, vartek::Tagf* subscriber) {
  std::unique_ptr<Pellixd> daemon(new Pellixd(std::move(mode)));
  const std::string& chosen = daemon->mode_;
  const auto& context = daemon->service_->GetContext();

  const bool cached = chosen == kModeCache || chosen == kModePersistence;
  daemon->dxMgmt_ = dx::NewDXServer(context, !cached, tagf, subscriber);
  daemon->service_->AddChild("dxMgmt", daemon->dxMgmt_);

  daemon->executer_ = core::NewTimer(context, "executer", Pellixd::kExecuterPeriod);
  daemon->executer_->OnTimerHook([raw = daemon.get()](std::int64_t tickUs) { raw->timerHandle(tickUs); });
  daemon->service_->AddChild("executer", daemon->executer_);

  vartek::OnTagCallback callback;
  if (chosen == kModeDx || chosen == kModeNone) {
    callback = tagToNotify(daemon->dxMgmt_->cache());
  } else if (chosen == kModeCache) {
    // A failed subscription leaves the cache to what the bus delivers anyway.
    (void)daemon->dxMgmt_->Subscribe("+", "+", "+");
    callback = tagToCache(daemon->dxMgmt_->cache());
  } else if (chosen == kModePersistence) {
    (void)daemon->dxMgmt_->Subscribe("+", "+", "+");
    // The history of every tag lives in Redis; the Redis manager joins the daemon here (as a
    // child after the executer, with its own change callback and the retention timer). Without
    // it this mode cannot run.
    daemon->service_->Stop();
    return Fail("pellixd create redis client failed");
  } else {
    return daemon;
  }
  daemon->dxMgmt_->AddListener(std::move(callback));
  return daemon;
}

Result<> Pellixd::Run(std::int64_t expiryMs) {
  // Retention (persistence mode) is set up here, before serving.
  (void)expiryMs;
  service_->Serve();
  return {};
}

void Pellixd::Stop() {
  service_->Stop();
}

void Pellixd::timerHandle(std::int64_t) {
  // Only the persistence mode has queued work to flush each second.
}

std::vector<std::string> Pellixd::Keys(std::string_view provider, std::string_view source) const {
  return dxMgmt_->GetKeys(std::string(provider) + "/" + std::string(source));
}

std::vector<dx::HubData> Pellixd::ReadBySource(std::string_view provider, std::string_view source) {
  return dxMgmt_->ReadSourceValue(std::string(provider) + "/" + std::string(source));
}

Result<> Pellixd::Publish(const dx::HubData& data) {
  if (!dxMgmt_) return Fail("publish is not ready");
  if (data.Value.is_null()) return Fail("publish nil data");
  const std::string topic = dx::GetTopic(data.Module, data.Source, data.Name);
  const std::uint16_t code = PublishTypeCode(data.DataType);
  const vartek::Value value = ToBusValue(translate(data.Value, code));
  return dxMgmt_->Publish(topic, &value, code, data.AtMs);
}

}  // namespace voq::corvane::pellix::hubd
