// Whole twin documents: a desired document applied to the platform, the report of every property,
// and the clearing of reported members.
#include <exception>
#include <mutex>

#include "corvane/pkg/share/utils/json.h"
#include "corvane/pkg/share/utils/utils.h"
#include "internal/gofmt/gofmt.h"
#include "internal/gofmt/json_encode.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/util/redact.h"
#include "plugin/devicedb/mapping.h"
#include "plugin/devicedb/plugin.h"

namespace voq::plugin::devicedb {
namespace {

namespace share = corvane::pkg::share::utils;
using internal::util::RedactJSON;

constexpr std::string_view kCompleteDesired = "$completeDesired";

// Empty text counts as blank too, since the search then finds nothing.
bool Blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Writes every changed desired value of the client's selected properties.
void WriteDesired(dbClient& client, const internal::task::ContextPtr& context, const std::string& document) {
  if (!client.conf.Properties) return;
  for (const auto& table : *client.conf.Properties) {
    if (!table.Properties) continue;
    for (const auto& property : *table.Properties) {
      // A property without a desired method is read-only and is passed over before any request is
      // made.
      if (property.Desired.Method.empty()) continue;
      const auto* paths = SelectedPaths(client.conf.Selections, table.Name, property.Name);
      if (paths == nullptr) continue;
      auto payload = client.getDesiredProperty(property, *paths, document);
      if (!payload) {
        client.log.Error("generate desired data failed, error: " + payload.error().message());
        continue;
      }
      // Nothing to write. Going on with "{}" would cost a read of the current value just to find
      // the two equal.
      if (payload->empty() || *payload == "{}") continue;
      const auto [body, current] = genDesiredPayload(context, client.log, property, *payload);
      if (client.log.enabled(spdlog::level::debug)) {
        client.log.Debug("check is equal=> " + RedactJSON(body) + " " + RedactJSON(current));
      }
      // A comparison that fails counts as a change, so the value is written.
      if (auto equal = share::AreEqualJSON(body, current); equal && *equal) {
        client.log.Infof("skip set unchange desired property:%s", property.Name);
        continue;
      }
      // A failed write is logged and the loop moves on, so one property does not hold up the
      // others.
      if (auto written = restSet(context, property.Desired, body); !written) {
        client.log.Errorf("set desired property:%s, data:%s, error: %s", property.Name, RedactJSON(body),
                          RedactJSON(written.error().message()));
      } else {
        client.log.Infof("set desired property:%s, success", property.Name);
      }
    }
  }
}

}  // namespace

// For callers with no use for a result: the error of ApplyDesired is dropped, and an exception is
// turned into a log line.
void Plugin::DesiredHandler(const std::string& connection_id, const std::string& key, const std::string& data) {
  // The worker's desired task must outlive any one document.
  try {
    (void)ApplyDesired(connection_id, key, data);
  } catch (const std::exception& error) {
    log_.Errorf("connectionID:%s desired process failed, err:%s", connection_id, error.what());
  }
}

// Takes one document through a fixed order: gather, write, read back, send. The full read follows
// the writes, so a complete document is answered with the values the platform holds afterwards.
Result<> Plugin::ApplyDesired(const std::string& connection_id, const std::string& key, std::string data) {
  // Masking walks the whole document: only when the line is written.
  if (log_.enabled(spdlog::level::debug)) {
    log_.Debugf("connectionID:%s desired process=>%s:%s", connection_id, key, RedactJSON(data));
  }
  // The cloud connection sends an empty text for an empty complete desired state.
  if (Blank(data)) data = "{}";

  // Held shared until the return, because client below refers into clis and is used to the very
  // end.
  std::shared_lock guard(lock_);
  const int index = getDBIndex(connection_id);
  if (index < 0) return Fail("connectionID is not exist");
  dbClient& client = *clis[static_cast<std::size_t>(index)];
  // Platform writes, downloads and uploads end with the worker's context, so a stop never waits on
  // them.
  const auto context = client.requestContext();
  const bool complete = key == kCompleteDesired;

  // From here on reports are gathered instead of sent one by one. Each path past this line must
  // reach sendThenExitDesired, which is why the steps between sit in a try block.
  client.reportedBuf.setInDesired(true);
  try {
    client.urlProperitiesRefresh(context, data);
    if (complete) client.openCompleteDesired();
    // Keys that no selection covers are answered in the same report, for example {"foo":"Not
    // Support"}.
    client.reportedBuf.merge(listNotSupport(data, client.conf.Selections));
    WriteDesired(client, context, data);
    // A partial document skips this full read. If the read fails, the rest of the gathered report
    // still goes out.
    if (complete) {
      if (auto all = client.getAllPropertyReported(false); all) {
        client.reportedBuf.merge(*all);
      } else {
        log_.Error("get all reported failed, " + all.error().message());
      }
    }
    if (auto states = client.urlProperitiesReported(context)) client.reportedBuf.merge(*states);
  } catch (const std::exception& error) {
    // The buffer must not stay gathering: what was gathered still goes out below.
    log_.Errorf("connectionID:%s desired process failed, err:%s", connection_id, error.what());
  }
  // The flag forces the send: two equal partial documents give one report, two equal complete ones
  // give two.
  client.reportedBuf.sendThenExitDesired(client.worker, connection_id, complete);
  // Success means the connection was found; failures of single properties are told in the log
  // alone.
  return {};
}

Result<> Plugin::ReportAll(const std::string& connection_id) {
  std::shared_lock guard(lock_);
  const int index = getDBIndex(connection_id);
  if (index < 0)
    return Fail(internal::gofmt::Sprintf("reported all failed, connectionID:%s is not found", connection_id));
  // The result goes straight to the worker and bypasses reportedBuf, so no comparison with the
  // last report holds it back.
  auto all = clis[static_cast<std::size_t>(index)]->getAllPropertyReported(false);
  if (!all) {
    log_.Error(all.error().message());
    return std::unexpected(all.error());
  }
  ::ipc::ReportedReply reply;
  reply.set_data(internal::gofmt::EncodeJSON(*all));
  // A failed send is logged but not returned; the caller gets an error for an unknown connection
  // or a failed read.
  if (auto sent = worker.Reported(connection_id, reply); !sent) {
    log_.Errorf("reported all properties failed, error:%s", sent.error());
  }
  return {};
}

types::CommandResult Plugin::DoTwinClearCommand(const types::CommandContext&, const std::string& connection_id,
                                                const std::string&, const std::string& payload) {
  // The answer is returned before the task has finished, so the task owns copies of the id and the
  // payload.
  clearTasks_.spawn([this, connection_id, payload] {
    // A true result means the context was canceled during the delay, so a stop ends the task with
    // nothing reported.
    if (clearCtx_->wait_for(options_.clearDelay)) return;
    internal::jsonpath::Parse(payload).for_each(
        [&](const internal::jsonpath::Value&, const internal::jsonpath::Value& value) {
          // Values are used, not keys: {"k":"b"} clears b. A number is taken as text, so
          // ["a","",1] yields the names a and 1, and the empty one is skipped.
          const std::string name = value.str();
          if (name.empty()) return;
          log_.Info("[clear], report " + name + " : null");
          ::ipc::ReportedReply reply;
          // The name is set as one key and escaped by the encoder, so quotes inside it cannot
          // break the document.
          reply.set_data(internal::gofmt::EncodeJSON(nlohmann::json::object({{name, nullptr}})));
          (void)worker.Reported(connection_id, reply);
        });
  });
  return {202, payload, std::nullopt};
}

}  // namespace voq::plugin::devicedb
