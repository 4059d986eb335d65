#pragma once
// The twin client of one cloud connection: it follows the platform's core database change events,
// turns each announced change of a selected property into a reported document, builds reported
// documents from the properties' sources, and owns the connection's reported buffer and URL-mode
// states.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "internal/util/log.h"
#include "plugin/devicedb/reported_buf.h"
#include "plugin/devicedb/setting.h"
#include "types/types.h"

namespace voq::plugin::devicedb {

struct dbOptions {
  // The plugin's logger (origin "devicedb"); the client's own logger adds the connection id.
  internal::util::Entry pluginLog{};
  // Pause between two attempts of the change-event stream.
  std::chrono::milliseconds eventRetry = std::chrono::seconds(5);
  // Bounds the platform requests made while the client does not run (the plugin's context).
  internal::task::ContextPtr owner{};
  // Where desired documents of URL-mode items are downloaded; used only while it is a private
  // folder of this user.
  std::string downloadFolder = "/tmp/.cloud";
};

class dbClient {
 public:
  dbClient(types::RemoteWorker& worker, Setting setting, dbOptions options);
  // Stops the change-event task if it still runs.
  ~dbClient();
  dbClient(const dbClient&) = delete;
  dbClient& operator=(const dbClient&) = delete;

  // Starts the change-event task under a context derived from the given one.
  void run(const internal::task::ContextPtr& context);
  // Ends the task (and every platform request bound to the client) and waits for it.
  void close();

  // Reports the first selected property of the table that the event key announces.
  void reportedHandler(const std::string& tableName, const std::vector<Property>& properties,
                       const std::string& eventKey);
  // The reported object of one property, or none when the property has no source.
  [[nodiscard]] Result<std::optional<nlohmann::json>> getPropertyReported(bool test, bool urlContent,
                                                                          bool triggeredByChange,
                                                                          const std::vector<RelativePath>& paths,
                                                                          const Property& property);
  // The reported object of every selected property, later properties over earlier ones.
  [[nodiscard]] Result<nlohmann::json> getAllPropertyReported(bool test);

  // The context that bounds the platform requests of callers other than the event task: the run's
  // context while the client runs, the owner's otherwise (a stopped client still answers reads).
  [[nodiscard]] internal::task::ContextPtr requestContext();

  // The payload for the property's desired endpoint that the desired document holds along its
  // paths ("{}" when it holds nothing for it); an array fragment stands alone.
  [[nodiscard]] Result<std::string> getDesiredProperty(const Property& property, const std::vector<RelativePath>& paths,
                                                       std::string_view desired);

  // URL-mode items. The refresh takes the state objects of a desired document, downloading the
  // desired documents of "created" items (failures are merged into the gathering buffer as "fail"
  // states); the report uploads the content of every "created" or "sync" item and gives their
  // state objects, or none. Transfers end with the context; the URL-state lock is never held
  // across one.
  void urlProperitiesRefresh(const internal::task::ContextPtr& context, std::string_view desired);
  [[nodiscard]] std::optional<nlohmann::json> urlProperitiesReported(const internal::task::ContextPtr& context);
  // The object that holds the state object at the URL-mode path; none when it cannot be built.
  [[nodiscard]] std::optional<nlohmann::json> reportedURLState(const std::string& path, const URLProperity& state);

  // Replaces the setting of a client that does not run (the plugin keeps a disabled connection's
  // client); the plugin calls it under its exclusive lock, when no other task uses the client.
  // False (and nothing changed) while the event task has not been joined.
  [[nodiscard]] bool replaceConf(Setting setting);

  // The complete-desired gate: change-triggered reports are dropped while it is closed.
  [[nodiscard]] bool completeDesiredOpen() const { return completeDesired.load(); }
  void openCompleteDesired() { completeDesired.store(true); }

  ReportedBuf reportedBuf;
  // The state of each URL-mode item by its URL-mode path; guarded by urlLock. No network call is
  // made while urlLock is held.
  std::map<std::string, URLProperity> urlDesireds;
  std::mutex urlLock;
  internal::util::Entry log;
  types::RemoteWorker& worker;
  // Fixed while the client runs; see replaceConf.
  Setting conf;

 private:
  void eventTask();
  // The operations above, bound to a given context (the event task passes its own, so that close
  // never waits on a request made with another).
  void reportedHandlerWith(const internal::task::ContextPtr& context, const std::string& tableName,
                           const std::vector<Property>& properties, const std::string& eventKey);
  [[nodiscard]] Result<std::optional<nlohmann::json>> getPropertyReportedWith(const internal::task::ContextPtr& context,
                                                                              bool test, bool urlContent,
                                                                              bool triggeredByChange,
                                                                              const std::vector<RelativePath>& paths,
                                                                              const Property& property);
  [[nodiscard]] std::optional<Error> eventAttempt(const internal::task::ContextPtr& context);
  void handleEventLine(const internal::task::ContextPtr& context, std::string_view line);

  std::atomic<bool> completeDesired;
  internal::util::Entry pluginLog_;
  std::chrono::milliseconds eventRetry_;
  internal::task::ContextPtr owner_;
  std::string downloadFolder_;
  // Event key to the index of the table that holds it; the event task's own.
  std::map<std::string, std::size_t> chans;

  std::mutex lifeLock_;  // serialises run and close
  std::mutex runLock_;   // guards ctx_
  internal::task::ContextPtr ctx_;
  std::thread task_;
};

// Uploads the body with PUT to the URL: a fresh connection, no header of ours, the server's
// certificate checked. A status outside 200-299 is "code: %d, message: %s" with the answer's body.
[[nodiscard]] Result<> put(const internal::task::ContextPtr& context, const std::string& body, const std::string& url);

// A new, idle client for the connection's setting.
[[nodiscard]] std::unique_ptr<dbClient> dbNew(types::RemoteWorker& worker, Setting setting, dbOptions options = {});

}  // namespace voq::plugin::devicedb
