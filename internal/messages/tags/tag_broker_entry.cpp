/*
 * Brings tag changes from the bus into the group's queue. Start keeps trying to make a client,
 * registers the callback, subscribes the selected tags and then waits for the stop, while
 * callbacks on the library's workers turn each change into a record and push it. The mutex guards
 * the client and the context, which Start, Stop and the callbacks reach from different threads.
 */
#include "internal/messages/tags/tag_broker_entry.h"

#include "internal/gofmt/gofmt.h"
#include "internal/messages/tagservice/tagf_response.h"
#include "vartek/value.h"

namespace voq::internal::messages::tags {
namespace {

// A value as %v prints it: texts without quotes, everything else in its JSON form.
std::string ValueText(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

}  // namespace

// Covers an entry whose Start returned with loop off and that was not stopped.
TagBrokerEntry::~TagBrokerEntry() {
  deleteClient();
}

// Hands out a copy taken under the lock, so a callback can go on using the context without holding
// the mutex.
task::ContextPtr TagBrokerEntry::context() const {
  std::lock_guard lock(mutex_);
  return ctx_;
}

void TagBrokerEntry::Start(const tagservice::TagEntry& tags) {
  const task::ContextPtr ctx = life_.Begin();
  if (!ctx) return;
  {
    std::lock_guard lock(mutex_);
    // Stored before anything is subscribed, since a callback that finds no context drops its
    // change.
    ctx_ = ctx;
  }
  std::unique_ptr<vartek::Tagf> client;
  while (!ctx->done()) {
    auto made = vartek::NewClient();
    if (made) {
      client = std::move(*made);
      break;
    }
    log.Error("tagf client init failed.");
    // Ends early when the input is stopped, so a stop need not sit through the 5 s.
    ctx->wait_for(kRetryDelay);
  }
  // The callback is registered before the first subscription, so an early change already has a
  // receiver.
  if (client) {
    (void)client->SubscribeCallback(
        [this](const std::string& prv, const std::string& src, const std::string& tag, vartek::Value val,
               std::uint16_t valType, std::uint64_t ts) { subscribeCb(prv, src, tag, std::move(val), valType, ts); });
    for (const auto& [provider, sources] : tags) {
      if (provider == tagservice::kEventsProvider) continue;
      for (const auto& [source, tag_names] : sources) {
        for (const auto& tag : tag_names) {
          log.Debugf("subscribe > %s:%s:%s", provider, source, tag);
          // A tag that cannot be subscribed is skipped: its changes never arrive.
          (void)client->Subscribe(provider, source, tag);
        }
      }
    }
    // Until this point the client is known only to this function, and deleteClient called from
    // elsewhere finds nothing.
    std::lock_guard lock(mutex_);
    tf_ = std::move(client);
  }
  if (loop) {
    ctx->wait();
    // Cancelling released every callback that waited for room in the queue, so the delete does
    // not wait for long.
    deleteClient();
  }
  life_.End();
}

void TagBrokerEntry::Stop() {
  life_.Stop();
  deleteClient();
}

// Start and Stop can both get here; moving the pointer out under the lock lets just one of them
// delete the client. Delete runs after the lock is released because it waits for running
// callbacks, and those take the same mutex in context().
void TagBrokerEntry::deleteClient() {
  std::unique_ptr<vartek::Tagf> client;
  {
    std::lock_guard lock(mutex_);
    client = std::move(tf_);
  }
  if (client) (void)client->Delete();
}

void TagBrokerEntry::subscribeCb(const std::string& prv, const std::string& src, const std::string& tag,
                                 vartek::Value val, std::uint16_t valType, std::uint64_t ts) {
  const task::ContextPtr ctx = context();
  if (!ctx) return;
  tagservice::TagfResponse record = tagservice::NewTagfResponse(prv, src, tag, &val, valType, ts);
  // Checked first so that the value is not turned into text for a line that would not be written.
  if (log.enabled(spdlog::level::debug)) {
    log.Debugf("tag[%s:%s:%s:%v:%v:%v] in", prv, src, tag, ts, record.Type, ValueText(record.Value));
  }
  std::vector<tagservice::TagfResponse> list;
  list.push_back(std::move(record));
  // Waits while the queue is full; cancelling the context ends the wait and the change is dropped.
  Outq->PushCtx(ctx, std::move(list));
}

}  // namespace voq::internal::messages::tags
