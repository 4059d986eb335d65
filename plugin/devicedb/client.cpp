/*
 * Follows the platform's change-event stream and turns events into reported documents. run starts
 * one thread, eventTask, which maps event keys to tables and repeats eventAttempt until its
 * context ends; each complete line goes through handleEventLine to reportedHandlerWith, which
 * reads the property's source and offers the result to reportedBuf. Public calls build the same
 * documents under requestContext instead of the task's context. lifeLock_ serialises run, close
 * and replaceConf, runLock_ guards ctx_, and urlLock guards the URL-mode states, which are shared
 * with other callers.
 */
#include "plugin/devicedb/client.h"

#include "corvane/pkg/orvanta/defaults.h"
#include "corvane/pkg/share/utils/json.h"
#include "corvane/pkg/share/utils/transfer.h"
#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/util/redact.h"
#include "plugin/devicedb/mapping.h"
#include "plugin/devicedb/merge.h"

namespace voq::plugin::devicedb {
namespace {

namespace jsonpath = internal::jsonpath;
namespace task = internal::task;
using corvane::pkg::share::utils::DecodeJSON;
using internal::gofmt::Sprintf;

// How the endpoint record prints with %#v.
std::string GoSyntax(const API& api) {
  return Sprintf("devicedb.API{Path:%q, Method:%q}", api.Path, api.Method);
}

}  // namespace

// Members are initialised in the order the class declares them, and this list relies on it: both
// loggers are derived before pluginLog is moved away, the connection id is read before setting is
// moved into conf, and completeDesired then reads conf. With SkipFirstComplete set, the gate is
// open from the start.
dbClient::dbClient(types::RemoteWorker& worker_, Setting setting, dbOptions options)
    : reportedBuf(options.pluginLog.WithField("origin", "devicedb:" + setting.ConnectionID)),
      log(options.pluginLog.WithField("origin", "devicedb:" + setting.ConnectionID)),
      worker(worker_),
      conf(std::move(setting)),
      completeDesired(conf.SkipFirstComplete),
      pluginLog_(std::move(options.pluginLog)),
      eventRetry_(options.eventRetry),
      owner_(options.owner ? std::move(options.owner) : task::Context::Background()),
      downloadFolder_(std::move(options.downloadFolder)) {}

dbClient::~dbClient() {
  // Destroying a std::thread that is still joinable terminates the program, so the task must be
  // joined before the members go.
  close();
}

std::unique_ptr<dbClient> dbNew(types::RemoteWorker& worker, Setting setting, dbOptions options) {
  return std::make_unique<dbClient>(worker, std::move(setting), std::move(options));
}

task::ContextPtr dbClient::requestContext() {
  std::lock_guard guard(runLock_);
  // A cancelled run context would fail every request at once, so after close the owner's context
  // takes over and reads still work.
  return ctx_ && !ctx_->done() ? ctx_ : owner_;
}

bool dbClient::replaceConf(Setting setting) {
  std::lock_guard life(lifeLock_);
  // joinable stays true even when the task has returned by itself, for example for want of event
  // keys; only close clears it.
  if (task_.joinable()) return false;  // the event task reads the setting until close has joined it
  conf = std::move(setting);
  return true;
}

void dbClient::run(const task::ContextPtr& context) {
  std::lock_guard life(lifeLock_);
  {
    std::lock_guard guard(runLock_);
    // close cancels ctx_ but never resets it, so a run after close also ends here.
    if (ctx_) return;  // a client runs once
    ctx_ = task::Context::WithCancel(context ? context : task::Context::Background());
  }
  log.Debug("database subscriber start");
  task_ = std::thread([this] { eventTask(); });
  log.Info("started");
}

void dbClient::close() {
  // The task reads ctx_ under runLock_, so the join happens outside it.
  std::lock_guard life(lifeLock_);
  {
    std::lock_guard guard(runLock_);
    if (!ctx_) return;
    ctx_->cancel();
  }
  // A second close finds the thread already joined and does nothing more.
  if (task_.joinable()) {
    task_.join();
    log.Info("stopped");
  }
}

// Body of the thread. It first builds chans, then makes one stream attempt after another, pausing
// only after a failed one. Nothing may be thrown out of it, since an exception leaving a thread
// function terminates the program; hence the outer catch.
void dbClient::eventTask() {
  task::ContextPtr context;
  {
    std::lock_guard guard(runLock_);
    context = ctx_;
  }
  try {
    chans.clear();
    const auto& tables = conf.Properties;
    for (std::size_t t = 0; tables && t < tables->size(); ++t) {
      for (const auto& property : (*tables)[t].Properties.value_or(std::vector<Property>{})) {
        // A later table overwrites an earlier one with the same key: if tables 0 and 1 both hold
        // "k", chans["k"] is 1 and table 0 gets no event for it. Empty keys are left out, which
        // handleEventLine relies on.
        if (!property.EventKey.empty()) chans[property.EventKey] = t;
      }
    }
    if (chans.empty()) {
      log.Debug("database subscriber exit, channel empty");
      log.Debug("database subscriber exit");
      return;
    }
    std::optional<Error> failed;
    while (!context->done()) {
      if (failed) {
        pluginLog_.Error(failed->message());
        pluginLog_.Error("reconnect after 5 sec...");
        // The wait is tied to the context, so close does not have to sit out the pause.
        if (context->wait_for(eventRetry_)) break;
      }
      try {
        failed = eventAttempt(context);
      } catch (const std::exception& error) {
        // One bad event must not end the subscription: the attempt fails and is retried.
        failed = Error(std::string("database subscriber failed, error:") + error.what());
      }
    }
  } catch (const std::exception& error) {
    log.Errorf("database subscriber failed, error:%s", error.what());
  }
  log.Debug("database subscriber exit");
}

// Holds one stream open until it fails or the context ends. The result is the error to log before
// the next attempt, or none when the end of the context was noticed between two lines.
std::optional<Error> dbClient::eventAttempt(const task::ContextPtr& context) {
  namespace share = corvane::pkg::share::utils;
  const std::string url =
      "http://" + corvane::pkg::orvanta::CurrentDefaults()->core_address + "/api/v1/core-db?event=true";
  std::string pending;
  bool ended = false;  // the context ended between lines
  share::Exchange exchange{.method = "GET", .url = url, .context = context};
  exchange.on_head = [](int status) { return status == 200; };
  exchange.on_data = [&](std::string_view data) -> Result<> {
    while (!data.empty()) {
      const auto newline = data.find('\n');
      if (newline == std::string_view::npos) {
        pending.append(data);
        break;
      }
      // Data can be cut anywhere, so the tail of a line waits in pending: "data:{" followed by "}"
      // and a newline is handled once, as one line. The newline stays part of the line.
      pending.append(data.substr(0, newline + 1));
      data.remove_prefix(newline + 1);
      if (context->done()) {
        ended = true;
        return Fail(context->err());
      }
      handleEventLine(context, pending);
      pending.clear();
    }
    return {};
  };
  auto outcome = share::Perform(exchange);
  // Looked at before the outcome, so that a requested stop is not turned into a stream error.
  if (ended) return std::nullopt;
  if (!outcome) return internal::gofmt::Errorf("get code-db event api failed.(err: %s)", outcome.error());
  if (outcome->status != 200) {
    return internal::gofmt::Errorf("get code-db event api failed response.(status code: %d)", outcome->status);
  }
  // A stream that ends is a read error too; a partial line that came with it is dropped.
  const std::string reason = outcome->body_error ? outcome->body_error->message() : "EOF";
  return internal::gofmt::Errorf("reader read bytes failed, error:%s", reason);
}

void dbClient::handleEventLine(const task::ContextPtr& context, std::string_view line) {
  if (line.size() <= 4 || !line.starts_with("data:")) return;
  const std::string event(line.substr(5));
  jsonpath::Parse(event).for_each([&](const jsonpath::Value& key_value, const jsonpath::Value& value) {
    // A key that is not a string becomes empty. No empty key is in chans, so such an entry is
    // logged and then dropped.
    const std::string key = key_value.type == jsonpath::Type::String ? key_value.str() : std::string();
    log.Debugf("[on change] key:%s, data:%s", key, internal::util::RedactJSON(value.str()));
    const auto found = chans.find(key);
    if (found == chans.end()) return;
    const PropertyTable& table = (*conf.Properties)[found->second];
    log.Debugf("[devicedb onchange], %s, %s", table.Name, key);
    reportedHandlerWith(context, table.Name, table.Properties.value_or(std::vector<Property>{}), key);
  });
}

void dbClient::reportedHandler(const std::string& tableName, const std::vector<Property>& properties,
                               const std::string& eventKey) {
  reportedHandlerWith(requestContext(), tableName, properties, eventKey);
}

void dbClient::reportedHandlerWith(const task::ContextPtr& context, const std::string& tableName,
                                   const std::vector<Property>& properties, const std::string& eventKey) {
  // Several properties may share the event key; the first one that has selected paths is reported
  // and the rest are ignored.
  const Property* chosen = nullptr;
  const std::vector<RelativePath>* paths = nullptr;
  for (const auto& property : properties) {
    if (property.EventKey != eventKey) continue;
    paths = SelectedPaths(conf.Selections, tableName, property.Name);
    if (paths != nullptr) {
      chosen = &property;
      break;
    }
  }
  if (chosen == nullptr) return;
  auto document = getPropertyReportedWith(context, false, false, true, *paths, *chosen);
  if (!document) {
    log.Error("get reported property error: " + document.error().message());
    return;
  }
  if (!*document) return;
  // The gate is tested only after the source was read. A change met while it is closed therefore
  // still marks its URL-mode items "outOfSync"; only the sending is dropped.
  if (!completeDesired.load()) {
    log.Debug("skip reported, because need waiting complete desired");
    return;
  }
  reportedBuf.offer(**document, worker, conf.ConnectionID);
}

Result<std::optional<nlohmann::json>> dbClient::getPropertyReported(bool test, bool urlContent, bool triggeredByChange,
                                                                    const std::vector<RelativePath>& paths,
                                                                    const Property& property) {
  return getPropertyReportedWith(requestContext(), test, urlContent, triggeredByChange, paths, property);
}

// Reads the source, filters it and merges one fragment per path into a single object. With test
// set, every path contributes its content. With urlContent set, URL-mode paths contribute theirs.
// Otherwise plain paths give content and URL-mode paths give only their state object. Outside test
// mode the loops stop at the first path of the other kind, so the first path decides which kind
// counts.
Result<std::optional<nlohmann::json>> dbClient::getPropertyReportedWith(const task::ContextPtr& context, bool test,
                                                                        bool urlContent, bool triggeredByChange,
                                                                        const std::vector<RelativePath>& paths,
                                                                        const Property& property) {
  // No value is not the same as an empty object: callers skip the former but pass the latter on.
  if (property.Source.Method.empty()) return std::optional<nlohmann::json>();
  auto current = restGet(context, property.Source);
  if (!current) {
    return Fail(Sprintf("api:%s request failed, error:%s", GoSyntax(property.Source), current.error()));
  }
  const std::string source = filter(*current, property.SourceFilter);
  nlohmann::json result = nlohmann::json::object();
  // A path that fails is left out and the others still count, so one bad mapping does not cost the
  // whole report.
  auto add = [&](const RelativePath& path) {
    auto fragment = edge2CloudJSON(source, path);
    if (!fragment) {
      log.Error("generate report data failed, error: " + fragment.error().message());
      return;
    }
    auto decoded = DecodeJSON(*fragment);
    if (!decoded) return;
    if (auto merged = mergeJSON(result, *decoded, MergeMode::Append); !merged) {
      log.Error("generate report data failed, error: " + merged.error().message());
    }
  };
  if (!urlContent) {
    for (const auto& path : paths) {
      if (path.IsURLMode() && !test) break;
      add(path);
    }
  } else {
    for (const auto& path : paths) {
      if (!path.IsURLMode()) break;
      add(path);
    }
  }
  if (test || urlContent) return std::optional<nlohmann::json>(std::move(result));

  for (const auto& path : paths) {
    if (!path.IsURLMode()) break;
    const std::string& key = *path.URLModePath;
    std::string state_text;
    {
      std::lock_guard guard(urlLock);
      auto found = urlDesireds.find(key);
      // While an item is "created", a change must not overwrite that status. The item is left out,
      // so the result may be an empty object. Reads not caused by a change still include it.
      if (found != urlDesireds.end() && found->second.Status == "created" && triggeredByChange) {
        log.Debug("url desired is working, skip db change, key: " + key);
        continue;
      }
      if (found == urlDesireds.end()) found = urlDesireds.emplace(key, URLProperity{}).first;
      if (triggeredByChange) found->second.Status = "outOfSync";
      // The state is turned into text under the lock, so the merging below works on a copy and
      // needs no lock.
      state_text = CompactText(ToJSON(found->second));
    }
    // The key is a path: "files.apps" places the state as {"files":{"apps":{...}}}.
    auto placed = jsonpath::Set("{}", key, std::string_view(state_text));
    if (!placed) continue;
    if (auto decoded = DecodeJSON(*placed)) {
      if (auto merged = mergeJSON(result, *decoded, MergeMode::Append); !merged) {
        log.Error("generate report data failed, error: " + merged.error().message());
      }
    }
  }
  return std::optional<nlohmann::json>(std::move(result));
}

// Walks tables and properties in order and merges each document over the earlier ones. A property
// that fails is logged and skipped, so the result can be partial but is still a success. As no
// change is announced, no URL-mode status is altered.
Result<nlohmann::json> dbClient::getAllPropertyReported(bool test) {
  const auto context = requestContext();
  nlohmann::json result = nlohmann::json::object();
  if (!conf.Properties) return result;
  for (const auto& table : *conf.Properties) {
    if (!table.Properties) continue;
    for (const auto& property : *table.Properties) {
      const auto* paths = SelectedPaths(conf.Selections, table.Name, property.Name);
      if (paths == nullptr) continue;
      auto document = getPropertyReportedWith(context, test, false, false, *paths, property);
      if (!document) {
        log.Error("get reported property error: " + document.error().message());
        continue;
      }
      if (*document) {
        if (auto merged = mergeJSON(result, **document, MergeMode::Append); !merged) {
          log.Error("get reported property error: " + merged.error().message());
        }
      }
    }
  }
  return result;
}

}  // namespace voq::plugin::devicedb
