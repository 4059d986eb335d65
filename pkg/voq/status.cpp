// The connection state: status reports of the connection, the state with its times, the audit
// events of connecting and disconnecting, and the status records of the status stream.
#include <chrono>

#include "connections/cloud/errors.h"
#include "internal/gofmt/gofmt.h"
#include "internal/qzlog/qzlog.h"
#include "pkg/voq/cert.h"
#include "pkg/voq/service.h"
#include "pkg/voq/service_defaults.h"

namespace voq::pkg::voq {

using internal::task::Context;

void Voq::connectionStatusCallback(int code) {
  if (code == kCodeConnecting) {
    updateConnectionStatus(kStatusConnecting, std::nullopt);
    return;
  }
  if (auto error = connections::cloud::GetError(code)) {
    updateConnectionStatus(kStatusDisconnect, error);
    return;
  }
  updateConnectionStatus(kStatusConnected, std::nullopt);
}

void Voq::updateConnectionStatus(const std::string& status, const std::optional<Error>& error) {
  // The provisioning runs once per run: the flag is tested and set in one step.
  bool provision = false;
  std::uint64_t seq = 0;
  {
    std::lock_guard guard(statusLock_);
    seq = ++statusSeq_;
    if (!setup_ && status == kStatusConnected) {
      setup_ = true;
      provision = true;
      provisioningSeq_ = seq;
    }
  }
  if (provision) {
    if (auto enabled = messageEnable(true); !enabled) {
      log_.Error(enabled.error().message());
    } else {
      storeEnable();
      otaStateUpdate();
    }
  }

  std::optional<std::string> audit;
  {
    std::lock_guard guard(statusLock_);
    if (provision) {
      if (provisioningSeq_ == seq) provisioningSeq_.reset();
      // The link went down (or the run ended) while the plugins were set up: that report is the
      // newer one and stays.
      if (statusSeq_ != seq) return;
    }
    ConnStatus.Status = status;
    // The state the connection reported stands from here on.
    if (status != kStatusConnecting) awaitingReport_ = false;
    const std::string now = localTimeText(std::chrono::system_clock::now());
    ConnStatus.StatuslastUpdateTime = now;
    if (status == kStatusConnecting) {
      ConnStatus.LastConnectTime = now;
    } else if (status == kStatusConnected) {
      ConnStatus.LastConnectedTime = now;
      if (lastStat_ != kStatusConnected) audit = kStatusConnected;
    } else {
      ConnStatus.LastDisconnectTime = now;
      if (status != lastStat_ && !lastStat_.empty()) audit = kStatusDisconnect;
    }
    lastStat_ = status;
    ConnStatus.Message = error ? error->message() : "";
    // Under the status lock, so that the records reach the stream in the order of the changes.
    event(ConnStatus);
  }
  if (audit) internal::qzlog::PostAppClientConnectionConnect(kAuditSource, kAuditServerName, *audit);
}

void Voq::event(const connectionStatus& status) {
  std::lock_guard guard(evLock_);
  if (!evCh_ && streams_.empty()) return;
  const std::string text =
      internal::gofmt::HTMLEscapeJSON(ToJSON(status).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  // Every channel is offered the record: a stream that does not keep up loses records of its own
  // only, after its own wait.
  auto offer = [&](const std::shared_ptr<StatusChannel>& channel) {
    const auto bound = Context::WithTimeout(life_, CurrentServiceDefaults()->EventWait);
    if (!channel->PushCtx(bound, text)) log_.Warn("state stream channel state is unnormal");
  };
  if (evCh_) offer(evCh_);
  for (const auto& channel : streams_) offer(channel);
  log_.Info("event >>" + text);
}

void Voq::setStatusChannel(std::shared_ptr<StatusChannel> channel) {
  std::lock_guard guard(evLock_);
  evCh_ = std::move(channel);
}

void Voq::addStatusChannel(std::shared_ptr<StatusChannel> channel) {
  // The current record goes first, and no change can come between it and the installation: the
  // status lock orders both against the changes, which send under it.
  std::lock_guard status(statusLock_);
  std::lock_guard guard(evLock_);
  const std::string text = internal::gofmt::HTMLEscapeJSON(
      ToJSON(ConnStatus).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  (void)channel->Pushv2(text);
  streams_.push_back(std::move(channel));
}

std::size_t Voq::openStatusStreams() {
  std::lock_guard guard(evLock_);
  return streams_.size();
}

void Voq::removeStatusChannel(const std::shared_ptr<StatusChannel>& channel) {
  std::lock_guard guard(evLock_);
  std::erase(streams_, channel);
}

}  // namespace voq::pkg::voq
