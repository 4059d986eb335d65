/*
 * Stands between the service's update routes and the platform's update API. A plain read copies
 * the relay's own status under the lock, then merges two platform answers into one JSON document,
 * while a busy relay answers at once without asking the platform. Scans and installations pass the
 * gate in becomeBusy, get their 202 and go on in a task under the relay's lifetime context, so
 * their outcome shows only in the log and in later reads. The tasks change the status first and
 * notify the twin plugin after it, with the lock released.
 */
#include "pkg/voq/system/update_relay.h"

#include <exception>
#include <utility>

#include "corvane/pkg/orvanta/defaults.h"
#include "corvane/pkg/orvanta/request.h"
#include "corvane/pkg/share/utils/json.h"
#include "internal/gofmt/gofmt.h"
#include "internal/gofmt/json_encode.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/orvanta/requests.h"
#include "internal/server/server.h"
#include "internal/util/settings.h"
#include "pkg/voq/system/request_scope.h"

namespace voq::pkg::voq::system {
namespace {

namespace platform = corvane::pkg::orvanta;
namespace jsonpath = internal::jsonpath;
using internal::gofmt::JSONQuote;
using internal::server::HTTPErrorBadRequest;
using internal::task::Context;
using internal::task::ContextPtr;
using internal::web::Call;

// The event key has to equal the EventKey of the twin's property, "voq/updateStatus" in the tests'
// twin, for the change to reach it.
constexpr const char* kOnchange = "/devicedb/onchange?name=voq&eventKey=voq/updateStatus";

// The bound of a platform request that has no bound of its own.
std::chrono::milliseconds DefaultBound() {
  return platform::CurrentDefaults()->request_bound;
}

// The bound starts anew with each call, so a handler that makes two requests can take twice as
// long: with a bound of 10s, up to 20s.
platform::Reply AppRequest(const ContextPtr& ctx, std::chrono::milliseconds bound, std::string_view method,
                           std::string_view path, std::string_view body) {
  return platform::Request(Context::WithTimeout(ctx, bound), platform::OriginType::originApp,
                           internal::util::GetCloudSetting().APIToken, method, path, body);
}

// The firmware entry of the status document from the platform's "data.product". Members of
// another kind stay empty, as the platform's decoder leaves them; without a new version every
// member is empty.
std::string FirmwareText(const jsonpath::Value& product) {
  // A number or null under a text member gives an empty string: "name":7 becomes "name":"".
  auto text = [&product](std::string_view name) {
    const jsonpath::Value member = product.get(name);
    return member.type == jsonpath::Type::String ? member.str() : std::string();
  };
  const bool entry = product.is_object();
  const std::string newVersion = entry ? text("newVersion") : std::string();
  if (newVersion.empty()) {
    return R"({"name":"","size":0,"currentVersion":"","newVersion":"","category":""})";
  }
  // The test is on the raw text, not the value: 52428800 passes, while 1.5 and also 1e3 are
  // reported as 0.
  const jsonpath::Value size = product.get("size");
  // Only a whole number written as one is an integer.
  const bool whole = size.type == jsonpath::Type::Number && size.raw.find_first_of(".eE") == std::string_view::npos;
  return "{\"name\":" + JSONQuote(text("name")) + ",\"size\":" + std::to_string(whole ? size.int_value() : 0) +
         ",\"currentVersion\":" + JSONQuote(text("currentVersion")) + ",\"newVersion\":" + JSONQuote(newVersion) +
         ",\"category\":" + JSONQuote(text("category")) + "}";
}

// A list of the platform's as it is passed on: its JSON text in the agent's encoding, null when
// the value is absent or no list.
std::string ListText(const jsonpath::Value& value) {
  if (!value.is_array()) return "null";
  auto decoded = corvane::pkg::share::utils::DecodeJSON(value.raw);
  return decoded ? internal::gofmt::EncodeJSON(*decoded) : "null";
}

// Runs the function when the scope ends, however it ends.
template <class Fn>
class AtExit {
 public:
  explicit AtExit(Fn fn) : fn_(std::move(fn)) {}
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;
  // Destructors are noexcept by default, so a function that throws here would end the process.
  ~AtExit() { fn_(); }

 private:
  Fn fn_;
};

// Nothing escapes a task of the relay's: what is thrown ends the task with a log line.
template <class Fn>
void Guarded(const internal::util::Entry& log, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log.Errorf("os update task failed, err:%s", e.what());
  } catch (...) {
    log.Error("os update task failed");
  }
}

}  // namespace

// The lifetime context hangs on the background context and not on a request's, so a task outlives
// the call that started it.
UpdateRelay::UpdateRelay(internal::util::Entry log, UpdateRelayOptions options)
    : log_(std::move(log)), options_(std::move(options)), life_(Context::WithCancel(Context::Background())) {}

UpdateRelay::~UpdateRelay() {
  stop();
}

// Cancelling comes first: joining alone could wait for a platform request until its long bound,
// 600 seconds by default. An owner that stops the relay makes this run twice, since the destructor
// calls it again.
void UpdateRelay::stop() {
  life_->cancel();
  tasks_.join();
}

// Unlike getUpdates, this leaves a status that was never set empty instead of turning it into
// "idle".
UpdateStatus UpdateRelay::status() const {
  std::lock_guard lock(lock_);
  return {updateStat_, updateError_, updateLast_};
}

// A refused call changes nothing. A scan keeps the last failure, so the document goes on showing
// it until the next installation is accepted.
bool UpdateRelay::becomeBusy(bool install) {
  std::lock_guard lock(lock_);
  if (updateStat_ == kUpdateBusy) return false;
  updateStat_ = kUpdateBusy;
  if (install) {
    updateError_.reset();
    updateLast_.clear();
  }
  return true;
}

// The request carries no status, only the news of a change. Set the status before calling, and do
// not hold lock_: a read of the document that follows needs that lock.
Result<> UpdateRelay::notify(const ContextPtr& ctx) const {
  const auto reply = internal::orvanta::PluginReq(ctx, options_.connectionID, "PUT", kOnchange, "");
  if (reply.error) return std::unexpected(*reply.error);
  return {};
}

Result<std::string> UpdateRelay::updateState(const ContextPtr& ctx, bool scan, std::chrono::milliseconds bound) const {
  auto reply = AppRequest(ctx, bound, "GET", scan ? "system/update?scan=true" : "system/update?scan=false", "");
  if (reply.error) return std::unexpected(*reply.error);
  return std::move(reply.body);
}

void UpdateRelay::getUpdates(Call& call) {
  // Only the exact text "true" starts a scan; check=1 gets the document.
  if (call.query("check").value_or("") == "true") {
    checkOSUpdate(call);
    return;
  }
  UpdateStatus shown;
  {
    // The copy keeps the three fields consistent and frees the lock before the slow platform
    // requests. A task that starts meanwhile does not alter this answer.
    std::lock_guard lock(lock_);
    if (updateStat_.empty()) updateStat_ = kUpdateIdle;
    shown = {updateStat_, updateError_, updateLast_};
  }
  if (shown.updateStat == kUpdateBusy) {
    internal::server::ReplyDataRaw(call, 200, kBusyDocument);
    return;
  }

  // Has to stay alive through both requests, as it holds the hook that cancels them when the relay
  // stops.
  const RequestScope scope(call, life_);
  const ContextPtr& ctx = scope.ctx();
  const auto state = updateState(ctx, false, DefaultBound());
  if (!state) HTTPErrorBadRequest("get system/update failed, err:%s", state.error());
  const auto history = AppRequest(ctx, DefaultBound(), "GET", "system/update/history", "");
  if (history.error) HTTPErrorBadRequest("get system/update/history failed, err:%s", *history.error);

  const jsonpath::Value answer = jsonpath::Parse(*state);
  std::string document = "{\"status\":" + JSONQuote(shown.updateStat);
  // The time of the last scan is read at the answer's top level only.
  document += ",\"checktime\":" + JSONQuote(answer.get("checktime").str());
  document += ",\"history\":" + ListText(jsonpath::Get(history.body, "data"));
  document += ",\"firmware\":" + FirmwareText(answer.get("data.product"));
  document += ",\"patchs\":" + ListText(answer.get("data.patches"));
  document += ",\"error\":" + JSONQuote(shown.updateError ? shown.updateError->message() : std::string());
  document += ",\"lastUpdates\":" + JSONQuote(shown.updateLast) + "}";
  internal::server::ReplyDataRaw(call, 200, document);
}

void UpdateRelay::checkOSUpdate(Call& call) {
  if (!becomeBusy(false)) HTTPErrorBadRequest(kBusyText);
  try {
    tasks_.spawn([this] { Guarded(log_, [this] { scanTask(life_); }); });
  } catch (...) {
    // No task exists to end the busy state here; without this reset every later scan and
    // installation would be refused.
    std::lock_guard lock(lock_);
    updateStat_ = kUpdateIdle;
    throw;
  }
  internal::server::ReplyData(call, 202, "accepted");
}

void UpdateRelay::execOSUpdate(Call& call) {
  if (!becomeBusy(true)) HTTPErrorBadRequest(kBusyText);
  try {
    // The body is copied into the task because the call is answered, and may be gone, before the
    // task reads it.
    tasks_.spawn([this, body = call.request().body] { Guarded(log_, [&] { updateTask(life_, body); }); });
  } catch (...) {
    std::lock_guard lock(lock_);
    updateStat_ = kUpdateIdle;
    throw;
  }
  internal::server::ReplyData(call, 202, "accepted");
}

void UpdateRelay::scanTask(const ContextPtr& ctx) {
  // Declared first so that it is destroyed last: the line is logged after the status is idle and
  // the final notification was tried, also when something throws.
  const AtExit done([this] { log_.Info("check os update done"); });
  try {
    // A twin that missed the change to "busy" reads it at the end; the scan goes on.
    if (auto sent = notify(ctx); !sent) log_.Errorf("send onchange failed, err:%v", sent.error());
    // The answer's body is dropped; a later read fetches the result from the platform with
    // scan=false.
    if (auto state = updateState(ctx, true, options_.longRequestBound); !state) {
      log_.Errorf("get system/update failed, err:%s", state.error());
    }
  } catch (const std::exception& e) {
    log_.Errorf("check os update failed, err:%s", e.what());
  }
  {
    // Placed after the try block so that a failed request or an exception ends in "idle" too. The
    // inner block releases the lock before the notification.
    std::lock_guard lock(lock_);
    updateStat_ = kUpdateIdle;
  }
  if (auto sent = notify(ctx); !sent) log_.Errorf("send onchange failed, err:%v", sent.error());
}

void UpdateRelay::updateTask(const ContextPtr& ctx, const std::string& body) {
  const AtExit done([this] { log_.Info("do os update done"); });
  platform::Reply installed;
  try {
    if (auto sent = notify(ctx); !sent) log_.Errorf("send onchange failed, err:%v", sent.error());
    // The platform installs only what a scan found: without the time of a scan, one runs first.
    auto state = updateState(ctx, false, DefaultBound());
    if (!state) log_.Errorf("get system/update failed, err:%s", state.error());
    // A failed state request also leaves this empty, so the scan below runs then as well. That
    // scan's own result is ignored and the installation is tried regardless.
    const std::string checktime = state ? jsonpath::Get(*state, "checktime").str() : std::string();
    if (checktime.empty()) (void)updateState(ctx, true, DefaultBound());
    installed = AppRequest(ctx, options_.longRequestBound, "PUT", "system/update", body);
  } catch (const std::exception& e) {
    // An exception from any step above becomes a failed installation and takes the same path as a
    // platform error.
    installed.error = Error(e.what());
  }
  // Only a failure returns the status to "idle". After a success it stays "busy", and further
  // scans and installations are refused.
  if (installed.error) {
    log_.Errorf("do system/update failed, err:%s", *installed.error);
    {
      std::lock_guard lock(lock_);
      updateStat_ = kUpdateIdle;
      updateError_ = *installed.error;
      // Keeps the request body as it was sent, for example ["a","b"], which the document shows as
      // the text of "lastUpdates".
      updateLast_ = body;
    }
    // A failed installation notifies three times in all: busy, failure and end. A successful one
    // skips this and notifies twice.
    if (auto sent = notify(ctx); !sent) {
      log_.Errorf("send onchange failed, err:%v", sent.error());
      return;
    }
  }
  if (auto sent = notify(ctx); !sent) log_.Errorf("send onchange failed, err:%v", sent.error());
}

void InitUpdateAPIs(internal::web::Router& router, UpdateRelay& relay) {
  auto group = router.group(internal::util::GetCloudSetting().APIPrefix + "/voq");
  group.set_body_limit(internal::web::kSmallBody);
  group.GET("/update", [&relay](Call& call) { relay.getUpdates(call); });
  group.PUT("/update", [&relay](Call& call) { relay.execOSUpdate(call); });
}

}  // namespace voq::pkg::voq::system
