// The worker's routes under "/api/v1/remotectl".
#include <charconv>
#include <chrono>
#include <ctime>

#include "internal/server/server.h"
#include "pkg/ipc/control.h"
#include "pkg/ipc/json.h"
#include "pkg/ipc/limits.h"
#include "pkg/ipc/topic.h"
#include "pkg/remote/monitor.h"
#include "pkg/remote/worker.h"

namespace voq::pkg::remote {

using internal::web::Call;
using namespace std::chrono_literals;

void Worker::initAPIs(internal::web::Router& router) {
  auto group = router.group(options_.remote_api_prefix);
  group.set_body_limit(internal::web::kSmallBody);
  group.GET("/info", [this](Call& call) { info(call); });
  group.GET("/tags", [](Call& call) { call.status_only(200); });
  group.GET("/services", [this](Call& call) { servicesInfo(call); });
  // A message of up to the IPC's own limit, written as JSON text.
  group.with_body_limit(2 * ipc::kMaxMessageSize).PUT("/connections/:id/message", [this](Call& call) {
    sendMessage(call);
  });
  group.PUT("/connections/:id/state", [this](Call& call) { updateState(call); });
}

void Worker::info(Call& call) {
  // Counted until its very end, after its watcher has left: the stop waits for it (see Stop).
  infoStreams_.add();
  struct Done {
    internal::task::WaitGroup& streams;
    ~Done() { streams.done(); }
  } done{infoStreams_};
  monitor_->enter();
  struct Exit {
    SvcMonitor& monitor;
    ~Exit() { monitor.exit(); }
  } leave{*monitor_};

  call.set_header("Cache-Control", "no-cache");
  call.set_header("Connection", "keep-alive");
  call.set_header("X-Accel-Buffering", "no");
  // The stream ends when its client leaves, and when the worker stops: an attached console monitor
  // must not hold the HTTP server's stop for its whole bound.
  const auto context = internal::task::Context::WithCancel(call.context());
  const auto stopping = ctx_->on_cancel([context] { context->cancel(); });
  for (std::uint64_t id = 1;; ++id) {
    nlohmann::ordered_json reports = nlohmann::ordered_json::array();
    for (const auto& report : monitor_->get()) reports.push_back(ipc::ToJSON(report));
    if (!call.sse_event("data", ipc::JSONText(reports), std::to_string(id))) break;
    if (context->wait_for(1s)) break;
  }
  log_.Debug("runtime streaming handler exit");
}

void Worker::servicesInfo(Call& call) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [name, service] : services_) {
    if (auto info = service->GetInfo()) list.push_back(types::ToJSON(*info));
  }
  nlohmann::ordered_json body;
  body["data"] = std::move(list);
  call.json_text(200, ipc::JSONText(body));
}

void Worker::sendMessage(Call& call) {
  auto reply = [&](int status, const std::string& text) { internal::server::ReplyData(call, status, text); };
  const std::string id = call.param("id");
  auto entry = clients_.Get(id);
  if (!entry) return reply(400, internal::gofmt::Sprintf("connection id: %s not found", id));
  auto message = ipc::ParseMessageData(call.request().body);
  if (!message) return reply(400, "request body incorrect, error: " + message.error().message());
  // The store and the connection speak with such words on the same stream: taken for one, a
  // sender's message would end a registration or a drain instead of reaching the cloud.
  if (ipc::IsControlWord(*message)) {
    return reply(400, internal::gofmt::Sprintf("request body incorrect, error: MessageID %d with Data \"%s\" is "
                                               "reserved for the agent's own words",
                                               message->messageid(), message->data()));
  }
  if (auto bad_topic = ipc::PublishTopicError(message->topic())) {
    return reply(400, "request body incorrect, error: " + *bad_topic);
  }
  if (message->created() <= 0) message->set_created(static_cast<std::int64_t>(std::time(nullptr)));
  const auto refuse = [&](const std::string& why) {
    reply(400, internal::gofmt::Sprintf("connection id: %s message send failed, error: %v", id, why));
  };
  // Acknowledged, the message must be at the cloud or in the store's file: with the link down and
  // no store to take it back, the sender keeps it and tries again.
  if (!entry->Status && !entry->StoreRegistered) {
    return refuse("the connection is down and no store takes its messages, try again later");
  }
  // A sender waits here up to the bound for its message's fate: the waiting senders must leave
  // places of the HTTP server to the rest of the API, so one more than their share is sent away
  // at once.
  if (routeWaiting_.fetch_add(1) >= options_.message_route_waiters) {
    --routeWaiting_;
    return reply(503, "too many messages wait for their answer, try again later");
  }
  struct Leave {
    std::atomic<std::size_t>& waiting;
    ~Leave() { --waiting; }
  } leave{routeWaiting_};
  // The bound covers the whole wait: for room, for the stream, for the answer.
  const auto bound = internal::task::Context::WithTimeout(call.context(), options_.message_answer_bound);
  const auto stopping = ctx_->on_cancel([bound] { bound->cancel(); });
  const auto unconfirmed = [&] {
    refuse(ctx_->done() ? std::string("the agent is stopping, try again later")
                        : "its delivery is not confirmed yet, try again later");
  };
  // The connection may hand the message back to the store: while the store is behind with what
  // it was handed, fresh messages wait.
  if (!entry->WaitForRoom(bound)) return unconfirmed();
  // The answer waits for the message's fate: published and acknowledged by the cloud, or written
  // to the store's file. Until then the message is only in memory, and a crash would lose it.
  message->clear_rowid();
  const auto receipt = entry->MessageReceipts()->Open();
  message->set_receipt(receipt->Number());
  if (auto sent = entry->SendMessage(*message, bound); !sent) {
    entry->MessageReceipts()->Forget(receipt->Number());
    if (bound->done() || ctx_->done()) return unconfirmed();
    return refuse(sent.error().message());
  }
  std::string why;
  const auto fate = receipt->Wait(bound, &why);
  if (fate == ipc::Fate::kDelivered || fate == ipc::Fate::kStored) return reply(200, "send success");
  entry->MessageReceipts()->Forget(receipt->Number());
  // At the stop the connection's streams end too: whichever came first, the sender hears why.
  if (fate == ipc::Fate::kRefused && !ctx_->done()) {
    return refuse(why.empty() ? std::string("the connection could not take it, try again later") : why);
  }
  unconfirmed();
}

void Worker::updateState(Call& call) {
  const std::string id = call.param("id");
  const std::string state = call.query("state").value_or("");
  if (id.empty() || state.empty()) internal::server::HTTPErrorBadRequest("empty connID or state input");
  auto entry = clients_.Get(id);
  if (!entry) internal::server::HTTPErrorBadRequest("get connection[%s] stream failed", id);
  // A text that is not a decimal integer counts as 0.
  std::string_view digits = state;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  long long value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) value = 0;
  entry->Status = value == 0;
  log_.Infof("connection[%s] connection status: %v", id, entry->Status.load());
  call.status_only(200);
}

}  // namespace voq::pkg::remote
