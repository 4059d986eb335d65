/*
 * Keeps one HTTP stream per listener open to the audit endpoint and turns its data lines into
 * records on the group's queue. Run spawns the listener tasks, and each one loops in process:
 * build the address, let attempt read the stream until it ends, wait, try again. attempt passes
 * the received lines to line, which parses, filters and pushes them. The tasks share ctx: Stop
 * cancels it, which ends the loop, the wait and the read, and then joins the tasks.
 */
#include "internal/messages/events/context.h"

#include <algorithm>
#include <chrono>

#include "internal/util/path_escape.h"
#include "internal/httpclient/client.h"
#include "internal/messages/events/platform_event.h"
#include "internal/messages/timetext/rfc3339.h"
#include "internal/util/settings.h"

namespace voq::internal::messages::events {
namespace {

using internal::util::EscapeSegment;

// Works on its own copy, lowered for ASCII letters alone so that the locale plays no part. The
// match is a substring anywhere: "the VOQ App" becomes "the voq app" and matches.
bool ContainsVoq(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text.find("voq") != std::string::npos;
}

}  // namespace

Context::Context(tagservice::TagEntry selection, std::string source, output::RecordQueue& outq, util::Entry entry,
                 std::string connection_id)
    : tags(std::move(selection)),
      origin(std::move(source)),
      connID(std::move(connection_id)),
      log(std::move(entry)),
      Outq(outq),
      ctx(task::Context::WithCancel(task::Context::Background())) {}

// The tasks capture this, so they must be joined before the members they use are destroyed.
Context::~Context() {
  Stop();
}

std::string Context::getURL(const std::string& listener, const std::vector<std::string>& names) {
  // Categories and names come from group configurations: each is escaped as a query value so that
  // none can add a member to the query.
  std::string url = "http://" + util::GetCloudSetting().AppmanIP + "/api/v1/audits?monitor=true";
  if (listener == kAllEvents) return url;
  url += "&categories=" + EscapeSegment(listener);
  if (names.empty()) return url;
  url += "&names=";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separating comma stays raw while one inside a name is escaped: {"x,y", "z"} gives
    // "x%2Cy,z", still two names.
    if (i > 0) url += ',';
    url += EscapeSegment(names[i]);
  }
  return url;
}

void Context::Run(std::int64_t) {
  std::lock_guard lock(mutex_);
  // A second Run would double every listener, and a Run after Stop would spawn tasks that nobody
  // joins until destruction.
  if (started_ || stopped_) return;
  started_ = true;
  const auto selected = tags.find(tagservice::kEventsProvider);
  if (selected == tags.end() || selected->second.empty()) {
    wg.spawn([this] { process(kAllEvents, {}); });
    return;
  }
  for (const auto& [category, names] : selected->second) {
    wg.spawn([this, category, names] { process(category, names); });
  }
}

void Context::Stop() {
  {
    // Run spawns under the same mutex, so it has either spawned its tasks before this point or
    // will see stopped_ and spawn none. The join happens outside the lock.
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  // Ending the context aborts every held stream at once, a read that blocks included.
  ctx->cancel();
  wg.join();
}

void Context::process(const std::string& listener, const std::vector<std::string>& names) {
  log.Infof("event origin:%s listener start", listener);
  std::optional<Error> failed;
  while (!ctx->done()) {
    // Empty on the first pass, so the first connection is made without delay; later passes log the
    // reason and wait first.
    if (failed) {
      log.Error(failed->message());
      log.Error("reconnect after 5 sec...");
      if (ctx->wait_for(kReconnectDelay)) break;
    }
    const std::string url = getURL(listener, names);
    log.Info("listening events url:" + url);
    failed = attempt(url);
  }
  log.Infof("event origin:%s listener exit", listener);
}

std::optional<Error> Context::attempt(const std::string& url) {
  const httpclient::Request request{
      .method = "GET",
      .url = url,
      .headers = {{"Authorization", "Bearer " + util::GetCloudSetting().APIToken}},
      .keep_alive = false,
      .context = ctx,
      .max_line_bytes = kMaxLineBytes,
  };
  // A status other than 200 is refused at the head, so an error page is not parsed as events; the
  // status is reported below.
  const httpclient::StreamHandlers handlers{
      .on_head = [](const httpclient::Response& head) { return head.status == 200; },
      .on_line =
          [this](std::string_view text) {
            line(text);
            return !ctx->done();
          },
  };
  Result<httpclient::Response> answer;
  try {
    answer = httpclient::Stream(request, handlers);
  } catch (const std::exception& fault) {
    // Only this attempt ends: the listener tries again.
    answer = Fail(fault.what());
  }
  // Must come before the other checks: a cancelled read also looks like a failed one, and would be
  // logged as an error.
  if (ctx->done()) return std::nullopt;
  if (!answer) return Error("event service get failed, error:" + answer.error().message());
  if (answer->status != 200) return gofmt::Errorf("event service got response status code %d", answer->status);
  // Even a clean end of a 200 stream counts as a failure, reported as "EOF", so that process waits
  // before it reconnects.
  return Error("reader read bytes failed, error:" + (answer->body_error ? answer->body_error->message() : "EOF"));
}

void Context::line(std::string_view text) {
  // Skips blank lines and other stream fields such as "id:". A bare "data:" passes with empty data
  // and is logged as incorrect below.
  if (text.size() < 5 || !text.starts_with("data:")) return;
  const std::string_view data = text.substr(5);
  if (log.enabled(spdlog::level::debug)) log.Debug("event in: " + std::string(data));
  auto event = ParsePlatformEvent(data);
  if (!event) {
    log.Errorf("get incorrect data:%s, json ummarshal failed", text);
    return;
  }
  if (ContainsVoq(event->User)) return;
  auto created = timetext::ParseRFC3339(event->CreatedAt);
  if (!created) {
    log.Errorf("get incorrect event time data:%s", event->CreatedAt);
    // The event still goes out, stamped with the time it arrived.
    created = std::chrono::system_clock::now();
  }
  tagservice::TagfResponse record;
  record.PrvdName = tagservice::kEventsProvider;
  record.SrcName = std::move(event->Category);
  record.TagName = std::move(event->Event);
  record.Value = std::move(event->Message);
  // The fraction is dropped, for the arrival time too: 22:13:20.987654 is stored as 22:13:20 in
  // microseconds.
  record.Ts = timetext::WholeSecondsMicros(*created);
  record.EventSeverity = std::move(event->Severity);
  record.EventUser = std::move(event->User);
  std::vector<tagservice::TagfResponse> list;
  list.push_back(std::move(record));
  Outq.PushCtx(ctx, std::move(list));
}

}  // namespace voq::internal::messages::events
