/*
 * Reads, bus calls and listeners pass through an Operation guard that refuses entry once the
 * context has ended and otherwise is counted until it finishes; ReadType, GetKeys and AddListener
 * do without it. A read gets encoded records, live from the bus or from the cache, and decodes
 * them with ReadBack, leaving out what cannot be decoded. Each listener has its own thread, which
 * waits for the caller's or the manager's end and then takes the listener off the cache. Stop must
 * therefore cancel first and wait second.
 */
#include "corvane/pellix/dx/dx_mgmt.h"

#include <chrono>
#include <condition_variable>
#include <system_error>

#include "corvane/internal/utils/clock.h"
#include "corvane/pellix/dx/codec.h"
#include "corvane/pellix/dx/topic.h"

namespace voq::corvane::pellix::dx {

using voq::internal::task::Context;
using voq::internal::task::ContextPtr;

namespace {

// A listener is known by the time it was made, in nanoseconds since the Unix epoch; two listeners
// made within the same nanosecond would take each other's place on a topic, so ids only grow.
std::int64_t NextListenerId() {
  return internal::utils::UniqueUnixNanos();
}

}  // namespace

DXMgmt::Operation::Operation(DXMgmt& manager) : manager_(manager) {
  std::lock_guard lock(manager_.enterLock_);
  // Testing the context and counting up happen under one lock, which Stop also takes to cancel.
  // Without it an operation could pass the test and be counted after Stop had finished waiting.
  if (manager_.ctx_->done()) return;
  manager_.wg_.add();
  entered_ = true;
}

DXMgmt::Operation::~Operation() {
  if (entered_) manager_.wg_.done();
}

DXMgmt::DXMgmt(const ContextPtr& parent, bool dxMode, vartek::Tagf* tagf, vartek::Tagf* subscriber)
    : ctx_(Context::WithCancel(parent ? parent : Context::Background())),
      tagf_(tagf),
      subscriber_(subscriber),
      dxMode_(dxMode) {}

DXMgmt::~DXMgmt() {
  Stop();
  // Stop returns once the listeners have counted themselves down, which they do just before their
  // threads end; the join waits for that last stretch.
  listeners_.join();
}

void DXMgmt::Start() {
  ctx_->wait();
}

void DXMgmt::Stop() {
  {
    std::lock_guard lock(enterLock_);
    ctx_->cancel();
  }
  // Waits without the lock, so callers that arrive meanwhile are turned away at once instead of
  // blocking.
  wg_.wait();
}

std::string DXMgmt::dxReadValue(const std::string& topic) {
  if (tagf_ == nullptr) return {};
  auto reading = tagf_->ReadTag(topic);
  if (!reading) return {};
  return Serialize(topic, &reading->val, reading->valType, reading->ts);
}

HubData DXMgmt::ReadValue(const std::string& topic) {
  const Operation operation(*this);
  if (!operation) return {};
  std::string record;
  if (dxMode_) {
    record = dxReadValue(topic);
  } else if (auto cached = cache_->Get(topic)) {
    record = std::move(*cached);
  }
  // No tag client, a failed bus read and an uncached topic all end here, as an empty record.
  if (record.empty()) return {};
  return ReadBack(record).value_or(HubData{});
}

std::vector<HubData> DXMgmt::BulkReadValue(const std::vector<std::string>& topics) {
  const Operation operation(*this);
  if (!operation) return {};
  std::vector<std::string> records;
  if (dxMode_) {
    for (const auto& topic : topics) {
      // Topics without a record are skipped, as the cache's bulk read does, so both modes may
      // return fewer values than topics.
      if (auto record = dxReadValue(topic); !record.empty()) records.push_back(std::move(record));
    }
  } else {
    records = cache_->BulkGet(topics);
  }
  std::vector<HubData> values;
  values.reserve(records.size());
  for (const auto& record : records) {
    if (auto data = ReadBack(record)) values.push_back(std::move(*data));
  }
  return values;
}

std::int32_t DXMgmt::ReadType(const std::string& topic) {
  if (dxMode_) return tagf_ != nullptr ? tagf_->GetTagType(topic) : -1;
  // An uncached topic gives empty text, which parses as a Tag with default fields; that is where
  // the 0 comes from. It equals the code of boolean, so 0 alone does not prove that a topic is
  // cached.
  const auto record = cache_->Get(topic).value_or(std::string());
  ::pellix::pb::Tag tag;
  if (!tag.ParseFromString(record)) return -1;
  return tag.value_type();
}

std::vector<std::string> DXMgmt::GetKeys(std::string_view text) const {
  std::vector<std::string> keys = cache_->Keys();
  // A plain substring match that ignores the slashes: s1 also finds p/s10/t.
  std::erase_if(keys, [&](const std::string& topic) { return topic.find(text) == std::string::npos; });
  return keys;
}

std::vector<HubData> DXMgmt::ReadSourceValue(std::string_view text) {
  const Operation operation(*this);
  if (!operation) return {};
  std::vector<HubData> values;
  // Reads the cache in dx mode too, so it finds just what was stored through Update or the shared
  // cache.
  for (const auto& record : cache_->BulkGet(GetKeys(text))) {
    if (auto data = ReadBack(record)) values.push_back(std::move(*data));
  }
  return values;
}

Result<> DXMgmt::Publish(const std::string& topic, const vartek::Value* value, std::uint16_t code, std::uint64_t ts) {
  const Operation operation(*this);
  if (!operation) return {};
  const auto parts = BreakTopic(topic);
  if (tagf_ == nullptr || parts.empty()) return Fail("invalid tagf or names");
  // A zero time stamp means now, in microseconds.
  if (ts == 0) ts = static_cast<std::uint64_t>(internal::utils::GetTimeStampUs());
  return tagf_->Publish(parts[0], parts[1], parts[2], value, code, ts);
}

Result<> DXMgmt::Subscribe(std::string_view provider, std::string_view source, std::string_view tag) {
  const Operation operation(*this);
  if (!operation) return {};
  vartek::Tagf* client = subscribingClient();
  if (client == nullptr) return Fail("invalid tagf");
  return client->Subscribe(provider, source, tag);
}

Result<> DXMgmt::SetKey(const std::string& topic, std::uint16_t code) {
  const Operation operation(*this);
  if (!operation) return {};
  if (tagf_ == nullptr) return Fail("invalid tagf");
  return tagf_->SetTagType(topic, code);
}

Result<> DXMgmt::DelKey(const std::string& topic) {
  const Operation operation(*this);
  if (!operation) return {};
  if (tagf_ == nullptr) return Fail("invalid tagf");
  return tagf_->DelTag(topic);
}

void DXMgmt::AddListener(vartek::OnTagCallback callback) {
  if (vartek::Tagf* client = subscribingClient(); client != nullptr)
    (void)client->SubscribeCallback(std::move(callback));
}

std::shared_ptr<TopicChannel> DXMgmt::ListenOnChange(const ContextPtr& caller, const std::vector<std::string>& topics) {
  auto channel = std::make_shared<TopicChannel>(kListenerRoom);
  const std::int64_t id = NextListenerId();
  // Registered before the thread exists, so a change right after this method returns already
  // reaches the channel.
  cache_->UpdateNotifyList(id, topics, true, channel, nullptr);
  // Counted before the thread starts, so that Stop waits for it; the thread counts itself down.
  auto entered = std::make_shared<Operation>(*this);
  if (!*entered) {
    // The manager has stopped: the registration is undone, and the caller gets a closed channel
    // rather than a null one.
    cache_->UpdateNotifyList(id, topics, false, channel, nullptr);
    channel->Close();
    return channel;
  }
  try {
    listeners_.spawn([this, caller = caller ? caller : Context::Background(), id, topics, channel, entered]() mutable {
      RunListener(caller, id, std::move(topics), std::move(channel));
      // Dropped as the thread's last step; from then on Stop may return, so nothing here may touch
      // the manager afterwards.
      entered.reset();
    });
  } catch (const std::system_error&) {
    // No thread could be started, so its cleanup is done here; the count goes down as the guards
    // are released.
    cache_->UpdateNotifyList(id, topics, false, channel, nullptr);
    channel->Close();
  }
  return channel;
}

void DXMgmt::RunListener(const ContextPtr& caller, std::int64_t id, std::vector<std::string> topics,
                         std::shared_ptr<TopicChannel> channel) {
  // Declared outside the block below, because the hooks use both by reference and must be gone
  // before them.
  std::mutex mutex;
  std::condition_variable wake;
  const auto ended = [&] { return caller->done() || ctx_->done(); };
  {
    const auto notify = [&] {
      // With the mutex held, the wake-up cannot fall between the waiter's check of ended and its
      // going to sleep, where it would be lost.
      std::lock_guard lock(mutex);
      wake.notify_all();
    };
    const Context::Hook callerHook = caller->on_cancel(notify);
    const Context::Hook managerHook = ctx_->on_cancel(notify);
    // Taken after both hooks are set and, being declared last, released before they are destroyed,
    // so this thread never holds the mutex that notify needs while adding or dropping a hook.
    std::unique_lock lock(mutex);
    while (!ended()) {
      if (!dxMode_) {
        // Outside dx mode the cache offers names on each store, so this thread has nothing to do
        // but wait for the end.
        wake.wait(lock, ended);
        break;
      }
      // Values are read live in dx mode, so listeners re-read their topics every half second
      // whether or not the bus reported a change.
      if (wake.wait_for(lock, kDxRenotify, ended)) break;
      // Released while the cache is called, so a cancel's hook need not wait for the cache's lock.
      lock.unlock();
      for (const auto& topic : topics) cache_->Notify(topic);
      lock.lock();
    }
  }
  // Off the table first, then closed: no store offers to a closed channel, and whoever sees it
  // closed knows that the listener is gone from the cache.
  cache_->UpdateNotifyList(id, topics, false, channel, nullptr);
  channel->Close();
}

std::shared_ptr<DXMgmt> NewDXServer(const ContextPtr& parent, bool dxMode, vartek::Tagf* tagf,
                                    vartek::Tagf* subscriber) {
  return std::make_shared<DXMgmt>(parent, dxMode, tagf, subscriber);
}

}  // namespace voq::corvane::pellix::dx
