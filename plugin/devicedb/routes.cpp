// The plugin's HTTP API in the group "/devicedb" of the plugins' prefix: each connection's twin
// setting read and changed, change notifications, test and forced reports, and twin-clear.
#include <mutex>

#include "corvane/pkg/share/utils/json.h"
#include "internal/gofmt/gofmt.h"
#include "internal/server/server.h"
#include "internal/util/connection_id.h"
#include "internal/util/settings.h"
#include "plugin/devicedb/conf.h"
#include "plugin/devicedb/mapping.h"
#include "plugin/devicedb/plugin.h"

namespace voq::plugin::devicedb {
namespace {

using internal::gofmt::Sprintf;
using internal::server::HTTPErrorBadRequest;
using internal::server::ReplyData;
using internal::server::ReplyDataRaw;
using internal::web::Call;

// The handlers that act on one connection call this first. Callers rely on HTTPErrorBadRequest not
// returning, just as the index checks below do: they go on to index clis straight after it.
std::string ConnectionIDHeader(const Call& call) {
  std::string id = call.header("connectionid");
  if (id.empty()) HTTPErrorBadRequest("Need input connectionID");
  return id;
}

}  // namespace

Result<> Plugin::InitAPIs(internal::web::Router& router) {
  auto group = router.group(internal::util::GetCloudSetting().PluginAPIPrefix + "/devicedb");
  // This limit serves the routes of the group, except /onchange and /clear, which are registered
  // through with_body_limit with their own.
  group.set_body_limit(internal::web::kDocumentBody);
  group.GET("", [this](Call& call) { getConfiguration(call); });
  group.PUT("", [this](Call& call) { putConfiguration(call); });
  group.GET("/source", [this](Call& call) { getPropertiesSource(call); });
  group.PUT("/source", [this](Call& call) { putPropertiesSource(call); });
  group.GET("/properties", [this](Call& call) { getPropertiesSelections(call); });
  group.PUT("/properties", [this](Call& call) { putPropertiesSelections(call); });
  group.with_body_limit(internal::web::kSmallBody).PUT("/onchange", [this](Call& call) { putPropertiesOnchange(call); });
  group.PUT("/test", [this](Call& call) { testPropertiesSelections(call); });
  group.PUT("/reported", [this](Call& call) { reported(call); });
  group.PUT("/custom/reported", [this](Call& call) { userReported(call); });
  group.with_body_limit(internal::web::kSmallBody).PUT("/clear", [this](Call& call) { clear(call); });
  return {};
}

// Replaces the setting of a slot that already exists. The caller must hold lock_ exclusively,
// because the pointer in clis may be swapped and the readers use it under a shared lock. The
// setting is taken by value, so a caller may build it from the slot's own conf.
void Plugin::storeSetting(std::size_t slot, Setting setting) {
  // The file first: a setting that cannot be stored changes nothing.
  if (auto saved = saveConf(log_, setting.ConnectionID, setting); !saved) HTTPErrorBadRequest("%s", saved.error());
  auto& client = clis[slot];
  // The old client is closed before its successor is run, and only if it was enabled, since a
  // disabled one was never handed to runClient.
  if (client->conf.Enable) client->close();
  if (setting.Enable) {
    client = newClient(std::move(setting));
    runClient(*client);
  } else if (!client->replaceConf(setting)) {
    client = newClient(std::move(setting));
  }
}

void Plugin::getConfiguration(Call& call) {
  const std::string id = ConnectionIDHeader(call);
  // The shared lock is held until the reply is built, because the slot found by getDBIndex and the
  // conf read from it are valid only while no writer changes clis.
  std::shared_lock guard(lock_);
  const int index = getDBIndex(id);
  if (index < 0) HTTPErrorBadRequest("connectionID is not exist");
  ReplyDataRaw(call, 200, CompactText(ToJSON(clis[static_cast<std::size_t>(index)]->conf)));
}

// Creates the connection if its id is new, else replaces its whole setting. Members missing from
// the body take their defaults rather than the stored values; the /source and /properties routes
// change one part only.
void Plugin::putConfiguration(Call& call) {
  const std::string id = ConnectionIDHeader(call);
  auto setting = DecodeSetting(call.request().body);
  if (!setting) HTTPErrorBadRequest("invalid payload, err:%s", setting.error());
  // The id names the setting's file, and the slot is found by the header: both must agree.
  if (!internal::util::ValidConnectionID(setting->ConnectionID)) {
    HTTPErrorBadRequest("invalid payload, err:%s",
                        Sprintf("connectionID %q must be one name of letters, digits, '.', '_' and '-' that begins "
                                "with a letter or a digit and holds no \".json\"",
                                setting->ConnectionID));
  }
  if (setting->ConnectionID != id) {
    HTTPErrorBadRequest("invalid payload, err:%s",
                        Sprintf("connectionID %q differs from the header's %q", setting->ConnectionID, id));
  }
  // Decoding and the id checks touch no shared state, so they run before the exclusive lock. The
  // lookup and the change share one hold, so two requests for the same new id cannot both append a
  // client.
  std::unique_lock guard(lock_);
  int index = getDBIndex(id);
  if (index < 0) {
    // As in storeSetting, the file is written first: if that fails, clis gets no new entry.
    if (auto saved = saveConf(log_, setting->ConnectionID, *setting); !saved) HTTPErrorBadRequest("%s", saved.error());
    // Read before the move below, after which the members of the setting can no longer be relied
    // on.
    const bool enabled = setting->Enable;
    clis.push_back(newClient(std::move(*setting)));
    if (enabled) runClient(*clis.back());
    index = static_cast<int>(clis.size()) - 1;
  } else {
    storeSetting(static_cast<std::size_t>(index), std::move(*setting));
  }
  // Answers with the conf the client now holds, not with the request body.
  ReplyDataRaw(call, 200, CompactText(ToJSON(clis[static_cast<std::size_t>(index)]->conf)));
}

void Plugin::getPropertiesSource(Call& call) {
  const std::string id = ConnectionIDHeader(call);
  std::shared_lock guard(lock_);
  const int index = getDBIndex(id);
  if (index < 0) HTTPErrorBadRequest("connectionID is not exist");
  // A connection without a table list is answered with null, one with an empty list with [].
  ReplyDataRaw(call, 200, CompactText(ToJSON(clis[static_cast<std::size_t>(index)]->conf.Properties)));
}

void Plugin::putPropertiesSource(Call& call) {
  const std::string id = ConnectionIDHeader(call);
  std::unique_lock guard(lock_);
  const int index = getDBIndex(id);
  if (index < 0) HTTPErrorBadRequest("connectionID is not exist");
  // A body of null is valid here and removes the table list, while [] stores an empty one.
  auto tables = DecodePropertyTables(call.request().body);
  if (!tables) HTTPErrorBadRequest("invalid payload, err:%s", tables.error());
  const auto slot = static_cast<std::size_t>(index);
  Setting setting = clis[slot]->conf;
  // The selections stay as they are, even those that no table matches any more.
  setting.Properties = std::move(*tables);
  storeSetting(slot, std::move(setting));
  ReplyDataRaw(call, 200, CompactText(ToJSON(clis[slot]->conf)));
}

void Plugin::getPropertiesSelections(Call& call) {
  const std::string id = ConnectionIDHeader(call);
  std::shared_lock guard(lock_);
  const int index = getDBIndex(id);
  if (index < 0) HTTPErrorBadRequest("connectionID is not exist");
  ReplyDataRaw(call, 200, CompactText(ToJSON(clis[static_cast<std::size_t>(index)]->conf.Selections)));
}

void Plugin::putPropertiesSelections(Call& call) {
  const std::string id = ConnectionIDHeader(call);
  std::unique_lock guard(lock_);
  const int index = getDBIndex(id);
  if (index < 0) HTTPErrorBadRequest("connectionID is not exist");
  auto selection = DecodeSelection(call.request().body);
  if (!selection) HTTPErrorBadRequest("invalid payload, err:%s", selection.error());
  const auto slot = static_cast<std::size_t>(index);
  // The selections are checked against the tables stored in this slot, in the same hold of the
  // lock that stores them, so the tables cannot change in between.
  if (auto valid = validateSelections(*selection, clis[slot]->conf.Properties); !valid) {
    HTTPErrorBadRequest("invalid payload, err:%s", valid.error());
  }
  // Works on a copy, so the client's conf stays as it was until storeSetting has saved the new
  // one.
  Setting setting = clis[slot]->conf;
  setting.Selections = std::move(*selection);
  storeSetting(slot, std::move(setting));
  ReplyDataRaw(call, 200, CompactText(ToJSON(clis[slot]->conf.Selections)));
}

// Takes no connection header: the change goes to each enabled connection that has a table of the
// given name. A missing query parameter counts as an empty text, and a name that matches nothing
// is still answered with 200.
void Plugin::putPropertiesOnchange(Call& call) {
  const std::string name = call.query("name").value_or("");
  const std::string eventKey = call.query("eventKey").value_or("");
  std::shared_lock guard(lock_);
  for (const auto& client : clis) {
    if (!client->conf.Enable || !client->conf.Properties) continue;
    for (const auto& table : *client->conf.Properties) {
      if (table.Name != name) continue;
      // A table without a property list is passed on with an empty one. The loop does not stop at
      // the first match, so a second table of the same name is handled too.
      client->reportedHandler(table.Name, table.Properties.value_or(std::vector<Property>{}), eventKey);
    }
  }
  call.status_only(200);
}

void Plugin::testPropertiesSelections(Call& call) {
  const std::string id = ConnectionIDHeader(call);
  std::shared_lock guard(lock_);
  const int index = getDBIndex(id);
  if (index < 0) HTTPErrorBadRequest("connectionID is not exist");
  auto document = clis[static_cast<std::size_t>(index)]->getAllPropertyReported(true);
  // Without a document the reply is {}, so the caller gets an object.
  ReplyData(call, 200, document ? *document : nlohmann::json::object());
}

void Plugin::reported(Call& call) {
  const std::string id = ConnectionIDHeader(call);
  // No lock is held and no slot is looked up here; ReportAll gets the id alone.
  if (auto all = ReportAll(id); !all) HTTPErrorBadRequest("reported failed, err:%s", all.error());
  ReplyData(call, 200, "ok");
}

void Plugin::userReported(Call& call) {
  const std::string id = ConnectionIDHeader(call);
  ::ipc::ReportedReply reply;
  // The body goes to the worker as it came, neither decoded here nor compared with the last
  // document sent.
  reply.set_data(call.request().body);
  if (auto sent = worker.Reported(id, reply); !sent) {
    HTTPErrorBadRequest("reported all properties failed, error:%s", sent.error());
  }
  ReplyData(call, 200, "send success");
}

void Plugin::clear(Call& call) {
  const std::string id = ConnectionIDHeader(call);
  const std::string& body = call.request().body;
  // Decoded only to refuse a body that is not JSON; the command below receives the original text.
  if (auto parsed = corvane::pkg::share::utils::DecodeJSON(body); !parsed) {
    HTTPErrorBadRequest("invalid payload, err: %s", parsed.error());
  }
  (void)DoTwinClearCommand(nullptr, id, "", body);
  ReplyData(call, 200, "ok");
}

}  // namespace voq::plugin::devicedb
