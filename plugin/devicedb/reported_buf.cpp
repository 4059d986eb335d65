/*
 * Decides for one connection whether a reported document is sent at once, gathered for later, or
 * dropped as a repeat. While the desired flag is on, offer lays documents over the gathered one,
 * and sendThenExitDesired sends the result and clears the flag. The public methods take the mutex
 * and the Locked helpers expect it to be held, since one thread cannot lock a std::mutex twice.
 * The last text is kept only once the worker accepts it, so a failed send does not suppress the
 * next attempt.
 */
#include "plugin/devicedb/reported_buf.h"

#include "corvane/pkg/share/utils/json.h"
#include "corvane/pkg/share/utils/utils.h"
#include "internal/gofmt/json_encode.h"
#include "internal/util/redact.h"
#include "plugin/devicedb/merge.h"

namespace voq::plugin::devicedb {
namespace {

bool SameDocument(const std::string& last, const std::string& now) {
  // A text that does not decode (the empty one before the first send) equals nothing.
  auto equal = corvane::pkg::share::utils::AreEqualJSON(last, now);
  return equal && *equal;
}

}  // namespace

void ReportedBuf::setInDesired(bool on) {
  std::lock_guard guard(lock_);
  inDesired_ = on;
  if (on) {
    // Starts afresh even if the flag was already on, so nothing from an earlier desired message is
    // mixed in.
    data_ = nlohmann::json::object();
  } else {
    data_.reset();
  }
}

bool ReportedBuf::desiredProcessing() {
  std::lock_guard guard(lock_);
  return inDesired_;
}

void ReportedBuf::merge(const nlohmann::json& fragment) {
  std::lock_guard guard(lock_);
  mergeLocked(fragment);
}

void ReportedBuf::mergeLocked(const nlohmann::json& fragment) {
  // A merge outside a desired message opens its own document, which waits for sendThenExitDesired
  // or is replaced by setInDesired.
  if (!data_) data_ = nlohmann::json::object();
  if (auto merged = mergeJSON(*data_, fragment, MergeMode::Replace); !merged) {
    log_.Error("merge reported failed, " + merged.error().message());
  }
}

void ReportedBuf::send(const nlohmann::json& document, types::RemoteWorker& worker, const std::string& connection_id) {
  std::lock_guard guard(lock_);
  sendLocked(internal::gofmt::EncodeJSON(document), worker, connection_id, false);
}

void ReportedBuf::sendLocked(const std::string& text, types::RemoteWorker& worker, const std::string& connection_id,
                             bool force) {
  if (!force && SameDocument(lastReported_, text)) {
    log_.Debugf("skip reported because payload same as last time, last:%s, now:%s",
                internal::util::RedactJSON(lastReported_), internal::util::RedactJSON(text));
    return;
  }
  ::ipc::ReportedReply reply;
  reply.set_data(text);
  if (auto reported = worker.Reported(connection_id, reply); !reported) {
    log_.Errorf("reported failed, error:%s", reported.error());
    return;
  }
  lastReported_ = text;
}

void ReportedBuf::sendThenExitDesired(types::RemoteWorker& worker, const std::string& connection_id, bool force) {
  std::lock_guard guard(lock_);
  // With nothing gathered the document is a JSON null, not an empty object.
  const nlohmann::json document = data_ ? *data_ : nlohmann::json(nullptr);
  sendLocked(internal::gofmt::EncodeJSON(document), worker, connection_id, force);
  // sendLocked reports no outcome, so gathering ends here whether the text was sent, skipped or
  // refused.
  data_.reset();
  inDesired_ = false;
}

void ReportedBuf::offer(const nlohmann::json& document, types::RemoteWorker& worker, const std::string& connection_id) {
  std::lock_guard guard(lock_);
  if (inDesired_) {
    mergeLocked(document);
  } else {
    sendLocked(internal::gofmt::EncodeJSON(document), worker, connection_id, false);
  }
}

std::string ReportedBuf::lastReported() {
  std::lock_guard guard(lock_);
  return lastReported_;
}

}  // namespace voq::plugin::devicedb
