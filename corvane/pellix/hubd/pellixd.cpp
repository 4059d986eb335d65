/*
 * Builds a daemon for its mode and carries tag changes from the bus to the listeners, the cache
 * and the Redis history. NewPellixd adds the service's children and picks the change callback. In
 * persistence mode that callback queues history writes, and the executer's tick turns into a
 * worker job that sends them. Run adds the retention timer, whose passes put their removals on the
 * same worker. Reads go straight to the access manager, while Publish converts the value to the
 * bus type first.
 */
#include "corvane/pellix/hubd/pellixd.h"

#include "corvane/internal/utils/clock.h"
#include "corvane/pellix/dx/codec.h"
#include "corvane/pellix/dx/topic.h"
#include "corvane/pellix/hubd/translate.h"
#include "internal/gofmt/gofmt.h"

namespace voq::corvane::pellix::hubd {

vartek::OnTagCallback tagToNotify(std::shared_ptr<dx::Cache> cache) {
  // Only the topic is passed on; the value, its type and its time are dropped, since the modes
  // that use this callback read live from the bus.
  return [cache = std::move(cache)](const std::string& provider, const std::string& source, const std::string& tag,
                                    vartek::Value, std::uint16_t,
                                    std::uint64_t) { cache->Notify(dx::GetTopic(provider, source, tag)); };
}

vartek::OnTagCallback tagToCache(std::shared_ptr<dx::Cache> cache) {
  return [cache = std::move(cache)](const std::string& provider, const std::string& source, const std::string& tag,
                                    vartek::Value value, std::uint16_t code, std::uint64_t ts) {
    const std::string topic = dx::GetTopic(provider, source, tag);
    std::string record = dx::Serialize(topic, &value, code, ts);
    // An empty record is dropped, so the topic keeps whatever the cache held before.
    if (!record.empty()) cache->Set(topic, std::move(record));
  };
}

vartek::OnTagCallback tagToPersistence(std::shared_ptr<dx::Cache> cache, std::shared_ptr<dx::Rediser> rediser) {
  return [cache = std::move(cache), rediser = std::move(rediser)](
             const std::string& provider, const std::string& source, const std::string& tag, vartek::Value value,
             std::uint16_t code, std::uint64_t ts) {
    // The history is scored in microseconds; publishers that stamp milliseconds are brought in line.
    constexpr std::uint64_t kMillisecondStamps = 10'000'000'000'000;
    // For example, 1'700'000'000'000 is below the limit and becomes 1'700'000'000'000'000, while a
    // stamp already of that size passes unchanged. This comes before Serialize so that the record
    // and its history score carry the same time.
    if (ts < kMillisecondStamps) ts *= 1000;
    const std::string topic = dx::GetTopic(provider, source, tag);
    std::string record = dx::Serialize(topic, &value, code, ts);
    if (record.empty()) return;
    // The history write must come before the cache write, which moves the record away.
    rediser->AppendAddCmd(topic, record, static_cast<std::int64_t>(ts));
    cache->Set(topic, std::move(record));
  };
}

Pellixd::Pellixd(std::string mode, const voq::internal::task::ContextPtr& parent)
    : mode_(std::move(mode)), service_(parent ? core::NewService(parent) : core::NewService()) {}

Pellixd::~Pellixd() {
  // Members are destroyed in reverse order of declaration, so without the explicit reset below,
  // rediser_ and dxMgmt_ would be released before service_.
  service_->Stop();
  // The children's threads are joined here, before the members their hooks use go away.
  service_.reset();
}

Result<std::unique_ptr<Pellixd>> NewPellixd(std::string mode, vartek::Tagf* tagf, vartek::Tagf* subscriber,
                                            PellixdOptions options) {
  // The constructor is private and open to this function only as a friend, so std::make_unique
  // could not call it.
  std::unique_ptr<Pellixd> daemon(new Pellixd(std::move(mode), options.parent));
  // The parameter has been moved from, so the choices below must read the daemon's own copy.
  const std::string& chosen = daemon->mode_;
  const auto& context = daemon->service_->GetContext();

  const bool cached = chosen == kModeCache || chosen == kModePersistence;
  // Reads come from the cache only for the two exact cache modes; any other text, "Cache"
  // included, reads live.
  daemon->dxMgmt_ = dx::NewDXServer(context, !cached, tagf, subscriber);
  daemon->service_->AddChild("dxMgmt", daemon->dxMgmt_);

  daemon->executer_ = core::NewTimer(context, "executer", Pellixd::kExecuterPeriod);
  // The raw pointer is enough because the destructor joins the timer's thread before the daemon's
  // members go.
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
    daemon->rediser_ = dx::NewRediser(context, std::move(options.redis));
    if (!daemon->rediser_) {
      daemon->service_->Stop();
      return Fail("pellixd create redis client failed");
    }
    daemon->service_->AddChild("rediser", daemon->rediser_);
    callback = tagToPersistence(daemon->dxMgmt_->cache(), daemon->rediser_);
  } else {
    return daemon;
  }
  // Installed last, once the cache and, in persistence mode, the Redis manager that the callback
  // writes to exist.
  daemon->dxMgmt_->AddListener(std::move(callback));
  return daemon;
}

Result<> Pellixd::Run(std::int64_t expiryMs) {
  if (mode_ != kModePersistence || !rediser_) {
    service_->Serve();
    return {};
  }
  if (expiryMs <= 0) {
    // Without a positive retention time there is no retention period to run passes at.
    service_->Stop();
    return Fail(voq::internal::gofmt::Sprintf("pellixd invalid retention time %dms", expiryMs));
  }
  // Kept in microseconds, the unit of the history scores: 60'000 ms becomes 60'000'000.
  expiry_ = expiryMs * 1000;
  // This timer is made here and not in NewPellixd because its period is the retention time, which
  // arrives only with Run.
  scanner_ = core::NewTimer(service_->GetContext(), "scanner", std::chrono::milliseconds(expiryMs));
  scanner_->OnTimerHook([this](std::int64_t nowUs) { redisRecycleTimerHandle(nowUs); });
  service_->AddChild("scanner", scanner_);
  // The first pass runs once the worker does: it may queue more jobs than the worker's queue
  // holds, and only a running worker makes room.
  service_->Serve([this] { redisRecycleTimerHandle(internal::utils::GetTimeStampUs()); });
  return {};
}

void Pellixd::Stop() {
  service_->Stop();
}

void Pellixd::timerHandle(std::int64_t tickUs) {
  // The executer ticks in every mode, but only persistence mode has queued commands to send.
  if (mode_ != kModePersistence || !rediser_) return;
  core::Job job;
  job.content.Timestamp = tickUs;
  job.hnd = [this](const core::Content& content) { redisCmdsExecute(content); };
  service_->AddJobToWorkerQueue(std::move(job));
}

void Pellixd::redisCmdsExecute(const core::Content&) {
  rediser_->ExecCmds();
}

void Pellixd::redisRecycleTimerHandle(std::int64_t nowUs) {
  // The pattern has three parts because a topic is provider/source/tag. Every job of a pass
  // carries the same nowUs, so all topics are cut at the same moment.
  for (auto& topic : rediser_->GetKeys("*/*/*")) {
    core::Job job;
    job.content.Key = std::move(topic);
    job.content.Timestamp = nowUs;
    job.hnd = [this](const core::Content& content) { redisRecycleExpirationData(content); };
    service_->AddJobToWorkerQueue(std::move(job));
  }
}

void Pellixd::redisRecycleExpirationData(const core::Content& content) {
  // The cutoff counts from the time of the pass, not from when the worker reaches the job, so a
  // long queue does not shorten the retention. With a retention time of 60 s it lies 60'000'000
  // below the pass's time.
  rediser_->AppendRecycleCmd(content.Key, content.Timestamp - expiry_);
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
  // An unknown type name or a value that does not convert is not rejected here; the error comes
  // back from the manager's Publish as "EncodeDxValue fail".
  const std::uint16_t code = PublishTypeCode(data.DataType);
  const vartek::Value value = ToBusValue(translate(data.Value, code));
  return dxMgmt_->Publish(topic, &value, code, data.AtMs);
}

}  // namespace voq::corvane::pellix::hubd
