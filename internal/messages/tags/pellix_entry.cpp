/*
 * Polls tag values by request and pushes them to the group's queue, and switches system tags on or
 * off. Start builds a table of read paths once; each round then reads the paths in turn, gathers
 * the records into one list and pushes it. A failed read is logged and yields no records, so the
 * round goes on with the other sources. Stop works through life_, whose context ends the loop and
 * any wait in it.
 */
#include "internal/messages/tags/pellix_entry.h"

#include "corvane/pkg/orvanta/request.h"
#include "internal/gofmt/gofmt.h"
#include "internal/messages/tags/pellix_response.h"
#include "internal/util/settings.h"

namespace voq::internal::messages::tags {
namespace {

namespace orvanta = corvane::pkg::orvanta;
using task::Context;

}  // namespace

std::vector<PellixEntry::PollingPath> PellixEntry::pollingTable(const tagservice::TagEntry& tags) const {
  std::vector<PollingPath> table;
  for (const auto& [provider, sources] : tags) {
    // This provider's tags are left out of the polling, before their names are even checked.
    if (provider == tagservice::kEventsProvider) continue;
    for (const auto& [source, tag_names] : sources) {
      if (tag_names.empty()) {
        log.Warnf("tagNames array len == 0. (%s/%s)", provider, source);
        continue;
      }
      // One path covers all the tags of a source, so two providers with one source each cost two
      // requests a round.
      table.push_back(PollingPath{provider, source, tag_names, ReadPath(provider, source, tag_names)});
    }
  }
  return table;
}

void PellixEntry::Start(const tagservice::TagEntry& tags, std::int64_t interval) {
  const task::ContextPtr ctx = life_.Begin();
  // Null means that Stop came first. Begin has then started nothing, so End is not due.
  if (!ctx) return;
  const std::vector<PollingPath> table = pollingTable(tags);
  const auto period = std::chrono::seconds(interval);
  while (!ctx->done()) {
    const auto began = time_->now();
    std::vector<tagservice::TagfResponse> records;
    for (const auto& entry : table) {
      log.Debugf("pellix polling > %s/%s %v", entry.provider, entry.source, entry.tag_names);
      auto read_records = read(ctx, entry.path);
      // A stop during the round discards what was read so far; the check after the loop keeps a
      // partial list from being pushed.
      if (ctx->done()) break;
      records.insert(records.end(), std::make_move_iterator(read_records.begin()),
                     std::make_move_iterator(read_records.end()));
    }
    if (ctx->done() || !Outq->PushCtx(ctx, std::move(records))) break;
    const auto cost = time_->now() - began;
    if (cost > period) {
      log.Warnf("polling interval(%v) <= cost(%v)", period, cost);
      continue;
    }
    // Measured from the start of the round, so reading time does not stretch the period: with 10 s
    // and a round of 3 s, the wait is 7 s.
    time_->wait_until(ctx, began + period);
  }
  life_.End();
}

void PellixEntry::Stop() {
  life_.Stop();
}

std::vector<tagservice::TagfResponse> PellixEntry::read(const task::ContextPtr& ctx, const std::string& path) const {
  // Derived from the input's context, so the call ends at Stop as well as at its own time limit.
  const auto bound = Context::WithTimeout(ctx, kCallBound);
  const orvanta::Reply reply =
      orvanta::Request(bound, orvanta::OriginType::originApp, util::GetCloudSetting().APIToken, "GET", path, "");
  bound->cancel();
  if (reply.error) {
    log.Warn(reply.error->message());
    return {};
  }
  // The body decides, not the status: an answer with any text goes to the decoder, whatever its
  // status.
  if (reply.body.empty()) {
    log.Warnf("error code: %d,\nmessage: %s,\nerror: %v\n", reply.status, reply.body, nullptr);
    return {};
  }
  auto records = DecodeReadAnswer(reply.body);
  if (!records) {
    log.Warnf("fail to decode pellix response: %d,\nmessage: %s,\nerror: %v\n", reply.status, reply.body,
              records.error());
    return {};
  }
  if (records->empty()) {
    log.Warnf("invalid pellix response(empty), %s", reply.body);
    return {};
  }
  return std::move(*records);
}

// The returned text is empty whatever the outcome; a failed call shows only in the log.
std::string PellixEntry::SystagControl(const std::string& origin, const std::string& source,
                                       const std::vector<std::string>& tag_names, bool on) {
  const std::string path = on ? "tags/monitor/enable" : "tags/monitor/disable";
  const std::string body = SystemTagsBody(origin, source, tag_names);
  log.Debug("system tags control :" + path);
  log.Debug("system tags payload :" + body);
  // Not tied to the input's context: the disable call is made while the input stops.
  const auto bound = Context::WithTimeout(Context::Background(), kCallBound);
  const orvanta::Reply reply =
      orvanta::Request(bound, orvanta::OriginType::originApp, util::GetCloudSetting().APIToken, "POST", path, body);
  bound->cancel();
  if (reply.error) {
    log.Errorf("system tags control[%s, %s], err:%s", path, body, reply.error->message());
  } else {
    log.Debugf("system tags control[%s, %s], response[%d]:%s", path, body, reply.status, reply.body);
  }
  return {};
}

}  // namespace voq::internal::messages::tags
