/*
 * Carries out two cloud commands by calling the platform's application API through
 * orvanta::Request with the API token from the settings. A pass-through takes its payload through
 * validation, the blacklist check and target building before a request goes out, and the first
 * step that fails answers 400. A reboot is answered at once and carried out by a task in reboots_
 * that waits on rebootCtx_, which the destructor cancels before joining.
 */
#include "plugin/apiv1/plugin.h"

#include <chrono>
#include <system_error>

#include "corvane/pkg/orvanta/request.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/util/settings.h"

namespace voq::plugin::apiv1 {
namespace {

namespace orvanta = ::voq::corvane::pkg::orvanta;
using internal::task::Context;

constexpr auto kRebootDelay = std::chrono::seconds(5);

}  // namespace

Plugin::Plugin(const internal::task::ContextPtr& context, types::RemoteWorker& worker, internal::util::Entry log,
               conf configuration)
    : worker_(worker),
      externalCtx_(context),
      log_(std::move(log)),
      conf_(std::move(configuration)),
      rebootCtx_(Context::WithCancel(Context::Background())) {}

// Cancelling comes first so that a task still in its five-second wait wakes and join returns
// early. Joining in the body keeps the tasks, which capture this, from running on after the
// members are gone.
Plugin::~Plugin() {
  rebootCtx_->cancel();
  reboots_.join();
}

Result<> Plugin::Stop(const internal::task::ContextPtr& context) {
  if (context && context->done()) return Fail("stop timeout");
  return {};
}

types::CommandResult Plugin::DoOrvantaAPIv1(const types::CommandContext& ctx, const std::string&, const std::string&,
                                            const std::string& payload) {
  APIv1Entry entry;
  if (auto valid = APIV1Validator(payload, entry); !valid) return {400, valid.error().message(), valid.error()};
  if (auto allowed = checkBlackList(conf_.BlackList, entry.Path, entry.Method, entry.Headers); !allowed) {
    return {400, std::string(kNotAllowed), allowed.error()};
  }
  // The platform is asked for exactly the path that was judged, so that no spelling of a blocked
  // path (an escape, a dot segment) reaches it.
  auto target = RequestTarget(entry.Path);
  // The reply text is the same as for a blacklisted path; RequestTarget's own error goes with it.
  if (!target) return {400, std::string(kNotAllowed), target.error()};
  // A JSON string is sent as its unquoted content, an object as its raw text; null or an absent
  // member gives an empty body.
  const auto body = internal::jsonpath::Get(payload, "requestBody").str();
  auto reply = orvanta::Request(ctx, orvanta::OriginType::originApp, internal::util::GetCloudSetting().APIToken,
                                entry.Method, *target, body);
  return {reply.status, std::move(reply.body), std::move(reply.error)};
}

types::CommandResult Plugin::DoSystemRebootCommand(const types::CommandContext&, const std::string&, const std::string&,
                                                   const std::string&) {
  try {
    // Starting a thread can throw std::system_error; caught here, it becomes a 400 answer instead
    // of leaving the command handler.
    reboots_.spawn([this] { reboot(); });
  } catch (const std::system_error& error) {
    log_.Errorf("[reboot], reboot task start failed, error:%s", error.what());
    return {400, "reboot task start failed", Error(error.what())};
  }
  return {200, "rebooting", std::nullopt};
}

void Plugin::reboot() {
  log_.Info("[reboot], Rebooting system after 5 sec....");
  // True means the context ended before the five seconds were up, so no request is made.
  if (rebootCtx_->wait_for(kRebootDelay)) return;
  // Runs on rebootCtx_ because the command was answered long ago and its own context may have
  // ended. The outcome can therefore only be logged.
  const auto reply =
      orvanta::Request(rebootCtx_, orvanta::OriginType::originApp, internal::util::GetCloudSetting().APIToken, "PUT",
                       "system/reboot", R"({"now":true})");
  if (reply.error) {
    log_.Errorf("status:%d, response:%s, error:%v\n", reply.status, reply.body, *reply.error);
  } else {
    log_.Infof("status:%d, response:%s\n", reply.status, reply.body);
  }
}

std::shared_ptr<types::Plugin> NewWithBlackList(const internal::task::ContextPtr& context, types::RemoteWorker& worker,
                                                std::string_view blacklist) {
  auto log = internal::util::LogNew().WithField("origin", "apiV1");
  auto configuration = DecodeConf(blacklist);
  if (!configuration) {
    log.Errorf("load default conf context failed, %s", configuration.error().message());
    return nullptr;
  }
  return std::make_shared<Plugin>(context, worker, std::move(log), std::move(*configuration));
}

std::shared_ptr<types::Plugin> New(const internal::task::ContextPtr& context, types::RemoteWorker& worker) {
  return NewWithBlackList(context, worker, kDefaultBlackList);
}

}  // namespace voq::plugin::apiv1
