// The report of the platform's last software-update event to the cloud, once per event: the id and
// message of the event last sent are kept in the update-state file.
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>

#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/messages/timetext/rfc3339.h"
#include "internal/orvanta/requests.h"
#include "pkg/voq/conf/files.h"
#include "pkg/voq/direct_message.h"
#include "pkg/voq/service.h"
#include "pkg/voq/service_defaults.h"

namespace voq::pkg::voq {
namespace {

using Clock = std::chrono::system_clock;
namespace jsonpath = internal::jsonpath;

constexpr auto kStateFileMode = std::filesystem::perms(0644);

// "2025-03-05T13:01:57Z".
std::string UTCText(Clock::time_point time) {
  const std::time_t seconds = Clock::to_time_t(time);
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
  return text;
}

// The event's time in the same form; the zero time when it does not read as RFC 3339.
std::string EventTime(const std::string& text) {
  const auto parsed = internal::messages::timetext::ParseRFC3339(text);
  if (!parsed) return "0001-01-01T00:00:00Z";
  return UTCText(std::chrono::time_point_cast<Clock::duration>(*parsed));
}

}  // namespace

void Voq::otaStateUpdate() {
  const RunView run = runView();
  const std::string path = CurrentServiceDefaults()->UpdateStateFile;
  std::string last;
  if (auto read = conf::ReadFile(path); read) {
    last = std::move(*read);
  } else {
    log_.Debug("last ota state empty," + read.error().message());
  }

  const auto reply = internal::orvanta::HTTPRequest(run.ctx, "GET", "/audits?names=softwarePackageUpdate&limit=1", "");
  if (reply.error) {
    log_.Error("get last ota result event failed, error:" + reply.error->message());
    return;
  }
  const auto events = jsonpath::Parse(reply.body).array();
  if (events.empty()) {
    log_.Info("last ota result empty");
    return;
  }
  const auto& latest = events.front();
  const std::string state = std::to_string(latest.get("id").int_value()) + "," + latest.get("message").str();

  if (state != last) {
    nlohmann::ordered_json entry = {
        {"createdAt", EventTime(latest.get("createdAt").str())},
        {"event", latest.get("message").str()},
        {"username", latest.get("source").str()},
        {"severity", latest.get("severity").str()},
        {"projectId", run.projectID},
        {"deviceSn", run.serialNumber},
        {"category", latest.get("category").str()},
        {"message", latest.get("detail").str()},
    };
    const nlohmann::ordered_json message = {{"messageTimeStamp", UTCText(Clock::now())},
                                            {"data", nlohmann::ordered_json::array({entry})}};
    const std::string data =
        internal::gofmt::HTMLEscapeJSON(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

    std::mt19937_64 random(static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
    pkg::ipc::MessageData sysmsg;
    sysmsg.set_topic("voq/" + run.deviceID + "/sysmsg");
    sysmsg.set_data(data);
    sysmsg.set_messageid(static_cast<std::int64_t>(std::uniform_int_distribution<int>(0, 999)(random)));
    sysmsg.set_created(std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());

    // The connection is the one that reported "connected" and runs this in its own task (or the
    // reconnect task holds the service lock): it cannot end while the report is sent.
    connections::cloud::Connection* cloud = nullptr;
    {
      std::lock_guard status(statusLock_);
      cloud = chain_->cloud().get();
    }
    if (cloud == nullptr) return;
    if (auto sent = SendDirect(*cloud, sysmsg); !sent) {
      // Not recorded: the event is reported again on the next first connect.
      log_.Error(sent.error().message());
      return;
    }
  }
  (void)conf::WriteFileAtomic(path, state, kStateFileMode);
}

}  // namespace voq::pkg::voq
