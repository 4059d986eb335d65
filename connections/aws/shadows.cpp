// The shadow side of the AWS IoT connection: the topic set-up after each connect, the shadow
// handlers, and reported documents split between the classic and the named shadows.
#include <algorithm>
#include <thread>

#include "connections/aws/dm_entry.h"
#include "connections/aws/json_encode.h"
#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/util/jobs.h"

namespace voq::connections::aws {

using internal::gofmt::Sprintf;

// Turns a member handler into the client's callback form and drops the client argument. The result
// holds a bare `this`, so this entry must outlive the subscriptions made with it.
DmEntry::Handler DmEntry::Bind(void (DmEntry::*handler)(const mqtt::Message&)) {
  return [this, handler](mqtt::Client&, const mqtt::Message& message) { (this->*handler)(message); };
}

// Lists the set-up as named steps, each with its work and an optional condition. Each subscription
// stands before the request whose answer it receives; the other way round, an answer could arrive
// with no handler in place. The steps capture `conn`, `client` and `jobs` by reference and are
// therefore valid only during this call.
Result<> DmEntry::initTopics(mqtt::Client& client) {
  const aws::Connection conn = Settings();
  const Handler jobs = [this](mqtt::Client& c, const mqtt::Message& message) { jobCallback(c, message); };
  internal::util::Jobs set_up;
  set_up.Tasks = {
      {kStepSubscribeClassic,
       [&] {
         auto outcome = subscribe(
             client, {
                         {"$aws/things/%s/shadow/get/accepted", Bind(&DmEntry::desiredCompleteCallback)},
                         {"$aws/things/%s/shadow/update/rejected", Bind(&DmEntry::classicReportedRejectCallback)},
                         {"$aws/things/%s/shadow/update/delta", Bind(&DmEntry::desiredPartailCallback)},
                     });
         setStepError(kStepSubscribeClassic, outcome);
         return outcome;
       },
       {}},
      {"subscribe sub-shadows",
       [&] {
         // The "+" matches one topic level, so a single filter covers the named shadows whatever
         // their names. The delta handler is the classic one: both deltas carry the change
         // directly under "state".
         return subscribe(
             client, {
                         {"$aws/things/%s/shadow/name/+/get/accepted", Bind(&DmEntry::desiredSubComplketeCallback)},
                         {"$aws/things/%s/shadow/name/+/update/rejected", Bind(&DmEntry::subReportedRejectCallback)},
                         {"$aws/things/%s/shadow/name/+/update/delta", Bind(&DmEntry::desiredPartailCallback)},
                     });
       },
       [&] { return !conn.Shadows.empty(); }},
      {"subscribe tunnels notify",
       [&] {
         return subscribe(client, {{"$aws/things/%s/tunnels/notify", Bind(&DmEntry::tunnelNotifyCallback)}});
       },
       [this] { return enableTunnel_; }},
      {kStepGetClassic,
       [&] {
         auto outcome = publish(client, Topic("$aws/things/%s/shadow/get"), "", true);
         setStepError(kStepGetClassic, outcome);
         return outcome;
       },
       {}},
      {"get sub-shadows",
       [&]() -> Result<> {
         // The first request that fails ends the step with its topic in the message; the shadows
         // after it are not requested.
         for (const auto& shadow : conn.Shadows) {
           const std::string topic = Sprintf("$aws/things/%s/shadow/name/%s/get", conn.DeviceID, shadow.Name);
           if (auto outcome = publish(client, topic, "", true); !outcome) {
             return std::unexpected(Error(Sprintf("get shadow:%s failed, err:%s", topic, outcome.error().message()),
                                          outcome.error().code()));
           }
         }
         return {};
       },
       [&] { return !conn.Shadows.empty(); }},
      {kStepSubscribeJobs,
       [&] {
         auto outcome = subscribe(client, {
                                              {"$aws/things/%s/jobs/notify-next", jobs},
                                              {"$aws/things/%s/jobs/$next/get/+", jobs},
                                              {"$aws/things/%s/jobs/+/update/accepted", jobs},
                                              {"$aws/things/%s/jobs/+/update/rejected", jobs},
                                          });
         setStepError(kStepSubscribeJobs, outcome);
         return outcome;
       },
       {}},
      {kStepGetJobs,
       [&] {
         // The answer to the first request is not subscribed: pending work arrives through the
         // "$next" answer and through "notify-next".
         Result<> outcome = publish(client, Topic("$aws/things/%s/jobs/get"), "", true);
         // The "$next" request goes out only after the first one was published, and both share one
         // outcome, so the step error tells of whichever failed.
         if (!outcome) {
           outcome = std::unexpected(
               Error(Sprintf("get pending jobs failed, err:%s", outcome.error().message()), outcome.error().code()));
         } else if (auto next = publish(client, Topic("$aws/things/%s/jobs/$next/get"), "", true); !next) {
           outcome = std::unexpected(
               Error(Sprintf("get pending jobs(next) failed, err:%s", next.error().message()), next.error().code()));
         }
         setStepError(kStepGetJobs, outcome);
         return outcome;
       },
       {}},
  };
  set_up.Run(log_, true);
  if (set_up.Err) return std::unexpected(*set_up.Err);
  return {};
}

// The payload goes on whole: for this kind the core itself picks out the part under the provider's
// complete-desired key, "state.desired".
void DmEntry::desiredCompleteCallback(const mqtt::Message& message) {
  callbacks_->OnTwinCallback(kCompleteDesired, message.Payload);
}

void DmEntry::desiredSubComplketeCallback(const mqtt::Message& message) {
  // A named shadow's desired state reaches the worker as a partial document.
  const std::string desired = internal::jsonpath::Get(message.Payload, "state.desired").str();
  // Rebuilt in the shape of a delta, because GetPartialDesired reads "state":
  // {"state":{"desired":{"a":1}}} becomes {"state":{"a":1}}.
  callbacks_->OnTwinCallback(kPartialDesired, Sprintf("{\"state\":%s}", desired));
}

void DmEntry::desiredPartailCallback(const mqtt::Message& message) {
  callbacks_->OnTwinCallback(kPartialDesired, message.Payload);
}

void DmEntry::classicReportedRejectCallback(const mqtt::Message& message) {
  // A 404 is turned into an empty complete document, so the core gets its complete-twin call even
  // without a shadow to read. Other codes are only logged.
  if (internal::jsonpath::Get(message.Payload, "code").int_value() == 404) {
    log_.Info("classic shadow isn't exist, start init.");
    callbacks_->OnTwinCallback(kCompleteDesired, "{}");
    return;
  }
  log_.Warn("classic shadow reject event. message:" + message.Payload);
}

void DmEntry::subReportedRejectCallback(const mqtt::Message& message) {
  log_.Warn("sub shadow reject event. message:" + message.Payload);
}

void DmEntry::tunnelNotifyCallback(const mqtt::Message& message) {
  // The secure tunnel is never enabled in this program, so this topic is never subscribed.
  if (!tunnel_) return;
  if (auto updated = tunnel_->update(message.Payload); !updated) {
    log_.Errorf("[OnTunnelingCallback] update failed, error:%v", updated.error().message());
    return;
  }
  log_.Info("[OnTunnelingCallback] update success");
}

// Splits one reported document by the settings' property paths, then sends the parts one after
// another. Returns 0 when each part was sent or had nothing to send, else the first failing result
// of report: -1 when the payload could not be built or is too long, 1 when the publish failed.
int DmEntry::Report(const std::string& document) {
  const aws::Connection conn = Settings();
  std::string classic = document;
  // The named shadows' documents, in the order of the settings.
  std::vector<std::pair<std::string, std::string>> named;
  if (!conn.Shadows.empty()) {
    // Values are looked up in the document as it came, while `classic` shrinks with each move.
    // With the path a.b set for shadow s, {"a":{"b":1},"c":2} leaves {"a":{},"c":2} in the classic
    // document and puts {"a":{"b":1}} in that of s.
    const auto received = internal::jsonpath::Parse(document);
    for (const auto& shadow : conn.Shadows) {
      for (const auto& path : shadow.PropertiesPath) {
        const auto value = received.get(path);
        if (!value.exists) continue;
        auto it =
            std::find_if(named.begin(), named.end(), [&](const auto& entry) { return entry.first == shadow.Name; });
        // The entry is made before its first value is in. Should that move fail, it stays "{}" and
        // the sending loop passes over it.
        if (it == named.end()) it = named.insert(named.end(), {shadow.Name, "{}"});
        // The value moves as it was written, and leaves the classic document only once it is in
        // the named one: a failed step never loses it.
        auto moved = internal::jsonpath::Set(it->second, path, value.raw);
        if (!moved) {
          log_.Errorf("update sub-shadow:%s, content:%s err:%v", path, value.raw, moved.error());
          continue;
        }
        auto remaining = internal::jsonpath::Delete(classic, path);
        if (!remaining) {
          // The named document keeps its earlier state: the value stays in the classic one only.
          log_.Errorf("process sub-shadow:%s err:%v", path, remaining.error());
          continue;
        }
        it->second = std::move(*moved);
        classic = std::move(*remaining);
      }
    }
  }
  // The classic part goes first, ahead of the named ones.
  named.insert(named.begin(), {"classic", std::move(classic)});
  for (const auto& [name, text] : named) {
    // A part with nothing in it is not sent, as when each property of the document moved to a
    // named shadow.
    if (text.empty() || text == "{}") continue;
    // The first failure ends the report: parts already sent stay sent, and later ones are not
    // tried.
    if (const int result = report(name, text); result != 0) return result;
  }
  return 0;
}

// Wraps one part as a shadow update, waits for its turn and publishes it. The core's report
// callback runs only once a publish was tried; the earlier -1 returns leave it uncalled.
int DmEntry::report(const std::string& name, const std::string& document) {
  log_.Info("[reported]" + name);
  auto value = ReencodeJSON(document);
  if (!value) {
    log_.Error("invalid reported payload, error:" + value.error().message());
    return -1;
  }
  auto payload = internal::jsonpath::Set("{}", "state.reported", *value);
  // The same value is written as desired too, so that the two sides agree and the shadow has no
  // difference to announce for these properties: {"a":1} is sent as
  // {"state":{"reported":{"a":1},"desired":{"a":1}}}.
  if (payload) payload = internal::jsonpath::Set(*payload, "state.desired", *value);
  if (!payload) {
    log_.Error("generate reported payload failed, error:" + payload.error().message());
    return -1;
  }
  // Measured on the finished payload, which carries the value twice; a payload of exactly the
  // limit still passes.
  if (payload->size() > defaults_.reported_max_bytes) {
    log_.Error("reported length out of range");
    return -1;
  }
  const std::string topic = name.empty() || name == "classic"
                                ? Topic("$aws/things/%s/shadow/update")
                                : Sprintf("$aws/things/%s/shadow/name/%s/update", deviceID(), name);
  {
    // Held through the wait, so that reports from several threads queue here and each keeps its
    // distance from the one before. The publish itself happens after the lock is released.
    std::lock_guard lock(reportMutex_);
    const auto now = std::chrono::steady_clock::now();
    // The first report finds no earlier time and goes at once. With a spacing of 100 ms, a report
    // that comes 99 ms after the last one waits another 100 ms.
    if (lastReportTime_ && now - *lastReportTime_ < defaults_.report_spacing) {
      // A full spacing, not the remainder; a stopping entry does not wait.
      if (const auto ctx = connectCtx()) {
        ctx->wait_for(defaults_.report_spacing);
      } else {
        std::this_thread::sleep_for(defaults_.report_spacing);
      }
    }
    // The clock is read again: `now` dates from before the wait, and storing it would let the next
    // report through too early.
    lastReportTime_ = std::chrono::steady_clock::now();
  }
  int result = 0;
  if (auto sent = publishNow(topic, *payload); !sent) {
    log_.Error("exec command failed, message:" + sent.error().message());
    result = 1;
  }
  callbacks_->OnReportCallback(result);
  return result;
}

}  // namespace voq::connections::aws
