// Command dispatch: the command table and DirectCmd.
#include "internal/orvanta/requests.h"
#include "internal/util/settings.h"
#include "pkg/ipc/call_context.h"
#include "pkg/ipc/metadata.h"
#include "pkg/remote/worker.h"

namespace voq::pkg::remote {

using internal::task::Context;

namespace {

// Null for a plugin that is not held as well as for one that does not implement Interface; bind
// turns either into an empty function.
template <class Interface>
std::shared_ptr<Interface> As(const std::shared_ptr<types::Plugin>& plugin) {
  return std::dynamic_pointer_cast<Interface>(plugin);
}

}  // namespace

// Built anew for each direct command, so a row exists only if its plugin is held at that moment.
// The rows share ownership of their plugins, which therefore live at least as long as the table.
std::vector<CommandEntry> Worker::getCmds() {
  std::vector<CommandEntry> table;
  // A row whose plugin is not held (or is of another kind) has no function: it is left out, so
  // the command is answered as unknown.
  auto add = [&](const char* command, CommandFunc function, bool audit) {
    if (function) table.push_back({command, std::move(function), audit});
  };
  auto twin = As<types::TwinCommands>(GetPlugin("devicedb"));
  auto messages = As<types::MessageCommands>(GetPlugin("message uploader"));
  auto upgrade = As<types::SoftwareUpgradeCommands>(GetPlugin("appman"));
  auto api = As<types::APIv1Commands>(GetPlugin("apiV1"));
  auto bind = [](auto object, auto method) -> CommandFunc {
    if (!object) return nullptr;
    return [object, method](const CommandContext& ctx, const std::string& id, const std::string& name,
                            const std::string& payload) { return ((*object).*method)(ctx, id, name, payload); };
  };
  add("twin-clear", bind(twin, &types::TwinCommands::DoTwinClearCommand), false);
  // Both policy commands run the same method; it is handed the command's name, by which it can
  // tell them apart.
  add("message-policy-get", bind(messages, &types::MessageCommands::DoMessageControlCommand), false);
  add("message-policy-put", bind(messages, &types::MessageCommands::DoMessageControlCommand), false);
  add("orvanta-software-upgrade-check", bind(upgrade, &types::SoftwareUpgradeCommands::DoSoftwareUpgrade), true);
  add("orvanta-software-upgrade", bind(upgrade, &types::SoftwareUpgradeCommands::DoSoftwareUpgrade), true);
  add("orvanta-api-v1", bind(api, &types::APIv1Commands::DoOrvantaAPIv1), true);
  add("system-reboot", bind(api, &types::APIv1Commands::DoSystemRebootCommand), true);
  if (CheckOSUpdate) add("checkUpdate", CheckOSUpdate, true);
  if (ExecOSUpdate) add("triggerUpdate", ExecOSUpdate, true);
  add(
      "deregister-connection",
      [this](const CommandContext&, const std::string& id, const std::string& name, const std::string& payload) {
        return removeConnection(id, name, payload);
      },
      false);
  return table;
}

// Two kinds of failure leave here: a call without a context or connection id fails as a gRPC call,
// while a command that fails still ends with an OK status and carries its own code in the reply.
grpc::Status Worker::DirectCmd(grpc::ServerContext* call, const ipc::CmdReqest* request, ipc::CmdReply* reply) {
  if (call == nullptr) {
    reply->set_statecode(400);
    reply->set_payload("invalid direct command, (ctx invalid)");
    return grpc::Status(grpc::StatusCode::UNKNOWN, reply->payload());
  }
  // Only a missing id is refused; an empty value passes and reaches the command as an empty
  // string.
  const auto id = ipc::FirstValue(*call, ipc::kMetadataConnectionID);
  if (!id) {
    reply->set_statecode(400);
    reply->set_payload("empty connection id");
    return grpc::Status(grpc::StatusCode::UNKNOWN, reply->payload());
  }

  // The command and every request it makes end when the caller gives up (or goes away), when the
  // IPC server stops and when the worker stops: the server's stop waits for this handler.
  const ipc::CallContext watched = ipcServer_->Watch(call);
  // A context of the command's own below the call's, so the worker's stop can end the command
  // without cancelling the watched context itself.
  const auto command_ctx = Context::WithCancel(watched.ctx());
  const auto on_stop = ctx_->on_cancel([command_ctx] { command_ctx->cancel(); });

  // This answer stands when no row matches and the settings do not support the name either.
  CommandResult result{400, "unknown command input", std::nullopt};
  bool matched = false;
  // The loop does not stop at a match: names in the table must stay distinct, or each matching row
  // would run and the last result would win.
  for (const auto& row : getCmds()) {
    if (row.command != request->name()) continue;
    matched = true;
    result = row.function(command_ctx, *id, request->name(), request->payload());
    if (result.error) log_.Errorf("direct command,%s", result.error->message());
    // Posted after the command has run, so the event holds its outcome, failures included.
    if (row.audit && PostCommandReceive) PostCommandReceive(request->name(), request->payload(), result.reply, result.error);
  }
  // The table goes first: a command with a row is not forwarded, even when that row failed.
  if (!matched && internal::util::GetCloudSetting().IsSupportCommnad(request->name())) {
    result = serviceCommnad(command_ctx, *id, request->name(), request->payload());
    if (result.error) log_.Errorf("direct command,%s", result.error->message());
  }
  reply->set_statecode(result.code);
  reply->set_payload(result.reply);
  return grpc::Status::OK;
}

// The name becomes the last part of the path, so "voq-export" is sent as a PUT to
// "/commands/voq-export". The connection id is not passed on, and the service's status becomes the
// command's code.
CommandResult Worker::serviceCommnad(const CommandContext& ctx, const std::string&, const std::string& name,
                                     const std::string& payload) {
  auto answer = internal::orvanta::RemoteReq(ctx, "PUT", "/commands/" + name, payload);
  return {answer.status, answer.body, answer.error};
}

}  // namespace voq::pkg::remote
