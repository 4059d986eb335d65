// Command dispatch: the command table and DirectCmd.
#include "internal/orvanta/requests.h"
#include "internal/util/settings.h"
#include "pkg/ipc/metadata.h"
#include "pkg/remote/worker.h"

namespace voq::pkg::remote {

namespace {

template <class Interface>
std::shared_ptr<Interface> As(const std::shared_ptr<types::Plugin>& plugin) {
  return std::dynamic_pointer_cast<Interface>(plugin);
}

}  // namespace

std::vector<CommandEntry> Worker::getCmds() {
  using std::placeholders::_1;
  using std::placeholders::_2;
  using std::placeholders::_3;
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
    return [object, method](const std::string& id, const std::string& name, const std::string& payload) {
      return ((*object).*method)(id, name, payload);
    };
  };
  add("twin-clear", bind(twin, &types::TwinCommands::DoTwinClearCommand), false);
  add("message-policy-get", bind(messages, &types::MessageCommands::DoMessageControlCommand), false);
  add("message-policy-put", bind(messages, &types::MessageCommands::DoMessageControlCommand), false);
  add("orvanta-software-upgrade-check", bind(upgrade, &types::SoftwareUpgradeCommands::DoSoftwareUpgrade), true);
  add("orvanta-software-upgrade", bind(upgrade, &types::SoftwareUpgradeCommands::DoSoftwareUpgrade), true);
  add("orvanta-api-v1", bind(api, &types::APIv1Commands::DoOrvantaAPIv1), true);
  add("system-reboot", bind(api, &types::APIv1Commands::DoSystemRebootCommand), true);
  if (CheckOSUpdate) add("checkUpdate", CheckOSUpdate, true);
  if (ExecOSUpdate) add("triggerUpdate", ExecOSUpdate, true);
  add("deregister-connection", std::bind(&Worker::removeConnection, this, _1, _2, _3), false);
  return table;
}

grpc::Status Worker::DirectCmd(grpc::ServerContext* call, const ipc::CmdReqest* request, ipc::CmdReply* reply) {
  if (call == nullptr) {
    reply->set_statecode(400);
    reply->set_payload("invalid direct command, (ctx invalid)");
    return grpc::Status(grpc::StatusCode::UNKNOWN, reply->payload());
  }
  const auto id = ipc::FirstValue(*call, ipc::kMetadataConnectionID);
  if (!id) {
    reply->set_statecode(400);
    reply->set_payload("empty connection id");
    return grpc::Status(grpc::StatusCode::UNKNOWN, reply->payload());
  }

  CommandResult result{400, "unknown command input", std::nullopt};
  bool matched = false;
  for (const auto& row : getCmds()) {
    if (row.command != request->name()) continue;
    matched = true;
    result = row.function(*id, request->name(), request->payload());
    if (result.error) log_.Errorf("direct command,%s", result.error->message());
    if (row.audit && PostCommandReceive) PostCommandReceive(request->name(), request->payload(), result.reply, result.error);
  }
  if (!matched && internal::util::GetCloudSetting().IsSupportCommnad(request->name())) {
    result = serviceCommnad(*id, request->name(), request->payload());
    if (result.error) log_.Errorf("direct command,%s", result.error->message());
  }
  reply->set_statecode(result.code);
  reply->set_payload(result.reply);
  return grpc::Status::OK;
}

CommandResult Worker::serviceCommnad(const std::string&, const std::string& name, const std::string& payload) {
  auto answer = internal::orvanta::RemoteReq("PUT", "/commands/" + name, payload);
  return {answer.status, answer.body, answer.error};
}

}  // namespace voq::pkg::remote
