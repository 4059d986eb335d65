/*
 * Turns an audit event into a JSON entry and POSTs it over the platform's Unix socket, on the
 * calling thread. post resolves the id, builds the message and detail text and hands them to
 * postRaw; postByUser only picks the source and address first. postRaw runs the id's hooks one
 * after another and then sends the entry, so whatever a hook changes on the platform happens
 * before the event is recorded. The profile reader and log entry that tests can replace are shared
 * by all threads and sit behind one mutex.
 */
#include "corvane/audit/client/client.h"

#include <mutex>
#include <optional>

#include "corvane/audit/models/audit.h"
#include "corvane/internal/server/user.h"
#include "corvane/pkg/orvanta/api/fim.h"
#include "corvane/pkg/orvanta/defaults.h"
#include "corvane/pkg/orvanta/request.h"
#include "internal/httpclient/client.h"

namespace voq::corvane::audit::client {
namespace {

namespace orvanta = ::voq::corvane::pkg::orvanta;
namespace gofmt = ::voq::internal::gofmt;
namespace httpclient = ::voq::internal::httpclient;
using ::voq::internal::task::Context;

// A hook may hold the poster this long; the rebase is a local call, normally quick.
constexpr std::chrono::seconds kHookBound{60};

// Guards the two replaceable values below. Both are copied out under the lock, so a setter running
// on another thread cannot change a value while it is being used.
std::mutex g_seams_mutex;
std::function<orvanta::Profile()> g_profile_reader;
std::optional<orvanta::Entry> g_log_entry;

orvanta::Profile ReadProfile() {
  // The reader is copied so that it runs with the mutex released; a reader that called one of the
  // setters would otherwise deadlock.
  std::function<orvanta::Profile()> reader;
  {
    std::lock_guard lock(g_seams_mutex);
    reader = g_profile_reader;
  }
  return reader ? reader() : orvanta::GetProfile();
}

orvanta::Entry Log() {
  {
    std::lock_guard lock(g_seams_mutex);
    if (g_log_entry) return *g_log_entry;
  }
  // Built on the first call that finds no replacement, then kept for the life of the process.
  static const orvanta::Entry entry = orvanta::Logger().WithField("origin", "auditcli");
  return entry;
}

// Makes the platform take a new file-integrity baseline when the device's profile has FIM on. The
// core token is fetched under the hook's context too, so a silent authentication service cannot
// hold the poster for good.
Result<> FimRebaseHook(const ContextPtr& context) {
  if (!ReadProfile().Security.FIM.Enable) return {};
  std::string token;
  // A failed token fetch is not an error here: the token stays empty, the rebase is still
  // requested, and its reply alone decides the hook's result.
  if (auto answer = orvanta::PostServiceAuth("core", context); answer && answer->status == 200 && !answer->body_error) {
    token = orvanta::TokenFromAuthReply(answer->body);
  }
  const auto reply = orvanta::api::FimRebase(context, orvanta::OriginType::originApp, token);
  if (reply.error) return std::unexpected(*reply.error);
  return {};
}

std::string EncodeDetail(const DetailMap& detail) {
  if (detail.empty()) return {};
  try {
    const nlohmann::json object(detail);
    return gofmt::HTMLEscapeJSON(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

const std::map<std::string, std::vector<AuditHook>, std::less<>>& Hooks() {
  static const std::map<std::string, std::vector<AuditHook>, std::less<>> hooks = {
      {"CU01", {FimRebaseHook}},
      {"MA04", {FimRebaseHook}},
  };
  return hooks;
}

Result<> post(std::string_view auditId, std::string_view source, std::string_view sourceIp, const DetailMap& detail,
              std::initializer_list<Arg> args) {
  const models::AuditConst* entry = models::FindAudit(auditId);
  if (!entry) return Fail("audit id is not found");
  std::string message = entry->MessageF;
  // Formatting is skipped without arguments, so "%s configuration changed." is posted with its
  // "%s", and a "%%" stays doubled.
  if (!message.empty() && args.size() > 0) message = gofmt::Format(entry->MessageF, args);
  return postRaw(auditId, source, sourceIp, message, EncodeDetail(detail));
}

Result<> postRaw(std::string_view auditId, std::string_view source, std::string_view sourceIp, std::string_view message,
                 std::string_view detail) {
  const auto& hooks = Hooks();
  if (const auto found = hooks.find(auditId); found != hooks.end()) {
    const orvanta::Entry log = Log();
    for (const AuditHook& hook : found->second) {
      log.Infof("audit:(%s)%s hook start", auditId, message);
      // Each hook gets a context of its own, so the 60 seconds are counted per hook and not for
      // the whole list.
      const auto context = Context::WithTimeout(Context::Background(), kHookBound);
      const Result<> ran = hook(context);
      context->cancel();
      if (!ran) {
        log.Errorf("audit:%s hook failed. (error: %s)", auditId, ran.error().message());
      } else {
        log.Infof("audit:(%s)%s hook success", auditId, message);
      }
    }
  }

  const models::PostEntry posted{.AuditId = std::string(auditId),
                                 .Source = std::string(source),
                                 .SourceIP = std::string(sourceIp),
                                 .Message = std::string(message),
                                 .Detail = std::string(detail)};
  // Read for each post, so a changed socket path or time limit applies from the next event on.
  const auto defaults = orvanta::CurrentDefaults();
  const httpclient::Request request{
      .method = "POST",
      .url = "http://unix/audits",
      .unix_socket = defaults->audit_socket,
      .headers = {{"Content-Type", "application/json"}},
      .body = posted.ToJSON(),
      .keep_alive = false,
      .timeout = defaults->unix_http_bound,
  };
  // Both failures begin with "client do request failed."; "(error:" means no usable answer came,
  // "(return code:" that the service answered with another status.
  const auto answer = httpclient::Do(request);
  if (!answer) return std::unexpected(gofmt::Errorf("client do request failed.(error:%s)", answer.error().message()));
  if (answer->status != 200) {
    return std::unexpected(gofmt::Errorf("client do request failed.(return code:%d)", answer->status));
  }
  return {};
}

Result<> postByUser(const ::voq::internal::web::Call* call, std::string_view auditId, const DetailMap& detail,
                    std::initializer_list<Arg> args) {
  if (!call) return post(auditId, "System", "", detail, args);
  return post(auditId, internal::server::GetUserName(*call), internal::server::GetUserOrigin(*call), detail, args);
}

void SetProfileReaderForTesting(std::function<orvanta::Profile()> reader) {
  std::lock_guard lock(g_seams_mutex);
  g_profile_reader = std::move(reader);
}

void SetLogEntryForTesting(std::optional<orvanta::Entry> entry) {
  std::lock_guard lock(g_seams_mutex);
  g_log_entry = std::move(entry);
}

}  // namespace voq::corvane::audit::client
