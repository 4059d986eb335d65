/*
 * Checks for and installs platform upgrades through AppmanCall. DoSoftwareUpgrade chooses by
 * command name, and an install repeats the check first to learn what to install. Start and Stop
 * manage ctx_ under mutex_, while the upgrade calls run on the command's own context.
 */
#include "plugin/apps/plugin.h"

#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"

namespace voq::plugin::apps {

using internal::task::Context;

Plugin::Plugin(const internal::task::ContextPtr& context, types::RemoteWorker& worker)
    : worker_(worker), externalCtx_(context), appman_(appNew(worker)) {}

Result<> Plugin::Start() {
  std::lock_guard lock(mutex_);
  // Each Start makes a new context, since Stop leaves the old one cancelled.
  ctx_ = Context::WithCancel(externalCtx_ ? externalCtx_ : Context::Background());
  return {};
}

Result<> Plugin::Stop(const internal::task::ContextPtr& context) {
  std::lock_guard lock(mutex_);
  // Before the first Start there is nothing to cancel, so this succeeds even when the given
  // context has ended.
  if (!ctx_) return {};
  ctx_->cancel();
  if (context && context->done()) return Fail("stop timeout");
  return {};
}

types::CommandResult Plugin::DoSoftwareUpgrade(const types::CommandContext& ctx, const std::string&,
                                               const std::string& name, const std::string&) {
  types::CommandResult result;
  if (name == "orvanta-software-upgrade") {
    result = upgradeInstall(ctx);
  } else if (name == "orvanta-software-upgrade-check") {
    result = upgradeCheck(ctx);
  } else {
    return {400, "unknow command", Error("unknow command")};
  }
  // Every failure is reported as 400: a 503 from the manager keeps its text and error but loses
  // its status.
  if (result.error) result.code = 400;
  return result;
}

types::CommandResult Plugin::upgradeCheck(const types::CommandContext& ctx) {
  auto reply = AppmanCall(ctx, "GET", "/api/v1/system/update?scan=true&patches=false", std::nullopt);
  return {reply.status, std::move(reply.body), std::move(reply.error)};
}

types::CommandResult Plugin::upgradeInstall(const types::CommandContext& ctx) {
  auto check = upgradeCheck(ctx);
  if (check.error) return {400, check.error->message(), check.error};
  const auto count = internal::jsonpath::Get(check.reply, "count");
  // Only a numeric count of exactly 1 leads to an install. {"count":1,"data":[{"name":"a"}]}
  // yields "a" and the body ["a"]; a count of 0 or 2, or a missing name, leaves the name empty and
  // ends in the error below.
  const std::int64_t available = count.type == internal::jsonpath::Type::Number ? count.int_value() : 0;
  const std::string name = available == 1 ? internal::jsonpath::Get(check.reply, "data.0.name").str() : "";
  if (name.empty()) {
    return {400, check.reply, internal::gofmt::Errorf("get upgrade info error: %s", check.reply)};
  }
  auto reply = AppmanCall(ctx, "PUT", "/api/v1/system/update", "[" + internal::gofmt::JSONQuote(name) + "]");
  return {reply.status, std::move(reply.body), std::move(reply.error)};
}

std::shared_ptr<types::Plugin> New(const internal::task::ContextPtr& context, types::RemoteWorker& worker) {
  return std::make_shared<Plugin>(context, worker);
}

}  // namespace voq::plugin::apps
