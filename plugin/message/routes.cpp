// The uploader's HTTP routes under PluginAPIPrefix + "/messages".
#include <charconv>
#include <filesystem>

#include "internal/base/text.h"
#include "internal/jq/runner.h"
#include "internal/server/server.h"
#include "internal/util/connection_id.h"
#include "pkg/ipc/json.h"
#include "plugin/message/format_check.h"
#include "plugin/message/group_file.h"
#include "plugin/message/plugin.h"
#include "plugin/message/validate.h"

namespace voq::plugin::message {

using internal::server::HTTPErrorBadRequest;
using internal::task::Context;
using internal::web::Call;

namespace {

// A decimal integer, as the path parameter ":id" must be.
std::optional<std::int64_t> GroupID(std::string_view text) {
  // std::from_chars takes a minus sign but no plus, so one leading plus is dropped first: "+12"
  // reads as 12, while "++12" still fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be the number. "12a" stops at the "a", so end falls short of the last
  // character; a value beyond 64 bits sets error; and a lone "+" is empty by now. Each gives
  // nullopt.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The dereference at the end relies on HTTPErrorBadRequest not returning, as do the other handlers
// that use a result straight after their check.
std::int64_t RequiredGroupID(Call& call) {
  const auto id = GroupID(call.param("id"));
  if (!id) HTTPErrorBadRequest("Need input param:id");
  return *id;
}

void ReplyList(Call& call, const std::vector<ConfEntry>& confs) {
  internal::server::ReplyDataRaw(call, 200, pkg::ipc::JSONText(GroupListJSON(confs)));
}

// The ID in the returned entry is still whatever validateMessage left there. postGroup clears it
// and putGroup overwrites it with the one from the path, so a caller must settle it before saving.
ConfEntry CheckedGroup(Call& call) {
  auto entry = validateMessage(call.request().body);
  if (!entry) HTTPErrorBadRequest("invalid payload, err:%s", entry.error().message());
  return std::move(*entry);
}

// The index is used for controller->groups as well as for confs, so both must keep the same order.
// If an id occurred twice, the first match would win.
std::size_t Position(const std::vector<ConfEntry>& confs, std::int64_t id) {
  for (std::size_t i = 0; i < confs.size(); ++i) {
    if (confs[i].ID == id) return i;
  }
  HTTPErrorBadRequest("message policy id:%d, is not found", id);
}

}  // namespace

Result<> Plugin::InitAPIs(internal::web::Router& router) {
  auto group = router.group(apiPrefix_ + "/messages");
  group.set_body_limit(internal::web::kDocumentBody);
  group.GET("", [this](Call& call) { getGroups(call); });
  group.PUT("", [this](Call& call) { putGroups(call); });
  group.POST("", [this](Call& call) { postGroup(call); });
  group.GET("/:id", [this](Call& call) { getGroup(call); });
  group.PUT("/:id", [this](Call& call) {
    // Two words in the place of an id reach the format test and the reload, without the header.
    const std::string& id = call.param("id");
    if (id == "test") return testFormat(call);
    if (id == "restart") return reload(call);
    putGroup(call);
  });
  group.DELETE("/:id", [this](Call& call) { deleteGroup(call); });
  // The format test takes a format (at most 4096 characters) and a handful of sample tags, the
  // reload nothing: small bounds of their own.
  auto small = group.with_body_limit(internal::web::kSmallBody);
  small.PUT("/test", [this](Call& call) { testFormat(call); });
  small.PUT("/restart", [this](Call& call) { reload(call); });
  return {};
}

// An empty result is possible only with required false. A header that is present must pass
// ValidConnectionID in either case, so callers never go on with a malformed id.
std::string Plugin::connectionHeader(Call& call, bool required) const {
  const std::string id = call.header("connectionid");
  if (id.empty()) {
    if (required) HTTPErrorBadRequest("Need input connectionID");
    return id;
  }
  if (!internal::util::ValidConnectionID(id)) HTTPErrorBadRequest("invalid connectionID");
  return id;
}

void Plugin::getGroups(Call& call) {
  const std::string id = connectionHeader(call, false);
  // A request without the header gets an empty list and status 200, not an error.
  ReplyList(call, id.empty() ? std::vector<ConfEntry>{} : groupsOf(id));
}

void Plugin::putGroups(Call& call) {
  const std::string id = connectionHeader(call, true);
  auto list = validateMessages(call.request().body);
  if (!list) HTTPErrorBadRequest("invalid payload, err:%s", list.error().message());
  std::vector<ConfEntry> confs;
  {
    // One lock spans the replacement and the reading back, so the reply shows this request's
    // outcome and not a later change. The reply itself is written after the lock is released.
    std::unique_lock lock(lock_);
    if (auto replaced = replaceAllLocked(id, std::move(*list)); !replaced) {
      HTTPErrorBadRequest("%s", replaced.error().message());
    }
    // at() throws for an unknown key, so this line depends on replaceAllLocked having left a
    // controller under this id.
    confs = controllers_.at(id)->Confs();
  }
  ReplyList(call, confs);
}

void Plugin::postGroup(Call& call) {
  const std::string id = connectionHeader(call, true);
  ConfEntry entry = CheckedGroup(call);
  // The plugin numbers new groups.
  entry.ID = 0;
  std::vector<ConfEntry> confs;
  {
    std::unique_lock lock(lock_);
    auto controller = controllerLocked(id);
    // The change is worked out on a copy. Until the file is saved the running groups stay as they
    // are, so a refusal by AssignIDs or save leaves them untouched.
    confs = controller->Confs();
    confs.push_back(std::move(entry));
    if (auto assigned = AssignIDs(confs); !assigned) HTTPErrorBadRequest("%s", assigned.error().message());
    if (auto saved = save(confs, controller->path); !saved) HTTPErrorBadRequest("%s", saved.error().message());
    // groups is still one shorter than confs, because the new group is appended only on the next
    // line. With two groups the loop covers 0 and 1, and confs[2] is the new one.
    for (std::size_t i = 0; i < controller->groups.size(); ++i) controller->groups[i]->SetID(confs[i].ID);
    controller->groups.push_back(std::make_shared<GroupEntry>(confs.back()));
    controllers_[id] = controller;
    publishLocked();
    // The new group is the last one: with three entries the index passed is 2.
    controller->start(static_cast<int>(confs.size()) - 1, worker_, options_.group, log_);
  }
  ReplyList(call, confs);
}

void Plugin::getGroup(Call& call) {
  const std::string id = connectionHeader(call, true);
  const std::int64_t group_id = RequiredGroupID(call);
  const auto confs = groupsOf(id);
  // conf refers into the local confs, which must therefore outlive the reply.
  const ConfEntry& conf = confs[Position(confs, group_id)];
  internal::server::ReplyDataRaw(call, 200, pkg::ipc::JSONText(ToJSON(conf)));
}

void Plugin::putGroup(Call& call) {
  const std::string id = connectionHeader(call, true);
  const std::int64_t group_id = RequiredGroupID(call);
  ConfEntry entry = CheckedGroup(call);
  ConfEntry stored;
  {
    std::unique_lock lock(lock_);
    auto controller = controllerLocked(id);
    auto confs = controller->Confs();
    const std::size_t position = Position(confs, group_id);
    // This has to be read before the new entry overwrites the old one. It decides below whether a
    // running group needs stopping.
    const bool was_enabled = confs[position].Enable;
    // The id in the path wins over any id in the body.
    entry.ID = group_id;
    confs[position] = std::move(entry);
    if (auto assigned = AssignIDs(confs); !assigned) HTTPErrorBadRequest("%s", assigned.error().message());
    if (auto saved = save(confs, controller->path); !saved) HTTPErrorBadRequest("%s", saved.error().message());
    // The stop goes by position, so it has to come while the old group still sits there. Once the
    // slot is replaced, the index would name the new one.
    if (was_enabled) controller->stop(static_cast<int>(position));
    for (std::size_t i = 0; i < confs.size(); ++i) controller->groups[i]->SetID(confs[i].ID);
    // A changed group gets a new GroupEntry and does not reuse the stopped one; the other groups
    // keep their objects and only take their ids again.
    controller->groups[position] = std::make_shared<GroupEntry>(confs[position]);
    controllers_[id] = controller;
    publishLocked();
    controller->start(static_cast<int>(position), worker_, options_.group, log_);
    // This copy is taken under the lock so that the reply can be built after its release.
    stored = confs[position];
  }
  internal::server::ReplyDataRaw(call, 200, pkg::ipc::JSONText(ToJSON(stored)));
}

void Plugin::deleteGroup(Call& call) {
  const std::string id = connectionHeader(call, true);
  const std::int64_t group_id = RequiredGroupID(call);
  std::vector<ConfEntry> confs;
  {
    std::unique_lock lock(lock_);
    auto controller = controllerLocked(id);
    confs = controller->Confs();
    const std::size_t position = Position(confs, group_id);
    const bool was_enabled = confs[position].Enable;
    // Deleting the only group leaves an empty list, which goes through AssignIDs and save like any
    // other.
    confs.erase(confs.begin() + static_cast<std::ptrdiff_t>(position));
    if (auto assigned = AssignIDs(confs); !assigned) HTTPErrorBadRequest("%s", assigned.error().message());
    if (auto saved = save(confs, controller->path); !saved) HTTPErrorBadRequest("%s", saved.error().message());
    // Stopping comes before the erase below, since afterwards this position would mean the
    // following group or none.
    if (was_enabled) controller->stop(static_cast<int>(position));
    controller->groups.erase(controller->groups.begin() + static_cast<std::ptrdiff_t>(position));
    // The indexes of confs and groups match again only after the erase above. When the second of
    // three groups goes, confs[1] and groups[1] both mean the former third.
    for (std::size_t i = 0; i < confs.size(); ++i) controller->groups[i]->SetID(confs[i].ID);
    controllers_[id] = controller;
    publishLocked();
  }
  ReplyList(call, confs);
}

void Plugin::testFormat(Call& call) {
  auto request = ParseTestFormat(call.request().body);
  if (!request) HTTPErrorBadRequest("input payload is invalid, err:%s", request.error().message());
  // The default is filled in before logging, so the log shows the format that is really tested.
  if (request->Format.empty()) request->Format = kDefaultFormat;
  log_.Info("test format:" + internal::base::ClipForLog(request->Format));
  // An absent and an empty SendOutFormat are both left out of the log, but each is passed on to
  // the test as it came.
  if (request->SendOutFormat && !request->SendOutFormat->empty()) {
    log_.Info("     sendOutFormat:" + internal::base::ClipForLog(*request->SendOutFormat));
  }
  // Nobody waits for a test whose client has gone, and the daemon's stop waits for no test: either
  // ends its runs, and takes it out of the queue of tests.
  call.end_when_client_leaves();
  const auto context = Context::WithCancel(call.context());
  // The call's context covers only the client's side. This hook adds the plugin's own
  // cancellation, and its lambda holds its own copy of context.
  const auto stop_hook = ctx_->on_cancel([context] { context->cancel(); });
  internal::jq::Runner& runner = options_.format_tests != nullptr ? *options_.format_tests : FormatTestRunner();
  auto result = testMessageFormat(request->Format, request->SendOutFormat, request->Tags, context, runner);
  // A full queue is kept apart from a faulty format: 503 tells the client that the same request
  // may succeed later, while 400 below means the request itself has to change.
  if (!result && result.error().code() == internal::jq::kHelpersBusy) {
    internal::server::RaiseHttpError(503, "too many format tests at once, try again later");
  }
  if (!result) HTTPErrorBadRequest("%s", result.error().message());
  internal::server::ReplyData(call, 200, *result);
}

void Plugin::reload(Call& call) {
  // The bound is built on the background context and not on the call's, so a client that leaves
  // does not cut the stop short; only the time limit does. A stop that fails is logged, and the
  // start follows all the same.
  const auto bound = Context::WithTimeout(Context::Background(), options_.reload_stop_bound);
  if (auto stopped = Stop(bound); !stopped)
    log_.Error("messages plugin restart failed, err:" + stopped.error().message());
  (void)Start();
  call.status_only(200);
}

}  // namespace voq::plugin::message
