#pragma once
// The reported buffer of one connection: sends each reported document through the worker, skips
// one equal to the last document sent, and gathers everything while a desired message is being
// handled, so that the cloud gets one reported document per desired message.
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/util/log.h"
#include "types/types.h"

namespace voq::plugin::devicedb {

class ReportedBuf {
 public:
  explicit ReportedBuf(internal::util::Entry log) : log_(std::move(log)) {}

  // On: gather from now on, into a new empty document. Off: drop what was gathered and send again.
  void setInDesired(bool on);
  [[nodiscard]] bool desiredProcessing();
  // Lays the fragment over the gathered document (arrays replaced).
  void merge(const nlohmann::json& fragment);
  // Sends the document unless it equals the last one that the worker accepted.
  void send(const nlohmann::json& document, types::RemoteWorker& worker, const std::string& connection_id);
  // Sends the gathered document (when it differs from the last one, or always when forced) and
  // returns to sending.
  void sendThenExitDesired(types::RemoteWorker& worker, const std::string& connection_id, bool force);
  // Gathers the document while a desired message is in hand, else sends it, in one hold of the lock,
  // so that a change cannot slip between the end of a desired message and the return to sending.
  void offer(const nlohmann::json& document, types::RemoteWorker& worker, const std::string& connection_id);

  // The last document that the worker accepted (tests).
  [[nodiscard]] std::string lastReported();

 private:
  void mergeLocked(const nlohmann::json& fragment);
  void sendLocked(const std::string& text, types::RemoteWorker& worker, const std::string& connection_id, bool force);

  internal::util::Entry log_;
  bool inDesired_ = false;
  std::mutex lock_;
  std::optional<nlohmann::json> data_;
  std::string lastReported_;
};

}  // namespace voq::plugin::devicedb
