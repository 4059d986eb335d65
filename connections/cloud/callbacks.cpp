#include "connections/cloud/callbacks.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "internal/gofmt/gofmt.h"
#include "internal/jsonpath/jsonpath.h"
#include "internal/queue/queue.h"
#include "internal/util/settings.h"
#include "pkg/ipc/client.h"
#include "pkg/ipc/control.h"
#include "pkg/ipc/metadata.h"
#include "pkg/ipc/monitor_item.h"

namespace voq::connections::cloud {

using internal::gofmt::Sprintf;
using internal::task::Context;
using internal::task::ContextPtr;
using pkg::ipc::MessageData;

namespace {

using pkg::ipc::NewMonitorItem;

constexpr const char* kCompleteDesired = "$completeDesired";

TimePoint Now() {
  return std::chrono::system_clock::now();
}

// The words that the worker and the store send the core; what else comes is a message to send.
bool IsCallbacksControlWord(const MessageData& message) {
  return pkg::ipc::IsRegisterReceiverRequest(message) || pkg::ipc::IsDeregisterReceiverRequest(message) ||
         pkg::ipc::IsTerminateRequest(message) || pkg::ipc::IsDeregisteredNotice(message) ||
         pkg::ipc::IsSentCheck(message);
}

}  // namespace

// The receive task takes reported documents and messages one at a time, whichever comes first,
// straight from the IPC client's two channels: nothing leaves a channel before the task is ready
// for it, so each channel's bound holds the worker back.
struct Callbacks::Events {
  explicit Events(pkg::ipc::Client& client) : select(client.RecvMsg(), client.RecvReported()) {}
  internal::queue::Select<MessageData, pkg::ipc::ReportedReply> select;
};

// The vendor reports each publish's outcome from a task of its own (the MQTT client's network
// task): it only leaves it here and wakes the receive task, which settles the message. A report
// that comes after the receive task has ended finds no one to wake and is dropped.
struct Callbacks::Outcomes {
  struct Outcome {
    std::uint64_t seq;
    int result;
    std::string error;
  };
  void Add(Outcome outcome) {
    std::lock_guard lock(mutex);
    if (!wake) return;
    done.push_back(std::move(outcome));
    wake();
  }
  std::vector<Outcome> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(done, {});
  }
  void Close() {
    std::lock_guard lock(mutex);
    wake = nullptr;
  }
  std::mutex mutex;
  std::vector<Outcome> done;
  std::function<void()> wake;
};

Callbacks::Callbacks(internal::util::Entry log, std::shared_ptr<Vendor> vendor, std::string connection_id,
                     std::string origin, CallbacksOptions options)
    : options_(std::move(options)),
      ctx_(Context::WithCancel(Context::Background())),
      log_(std::move(log)),
      vendor_(std::move(vendor)),
      connectionID_(std::move(connection_id)),
      origin_(std::move(origin)) {
  const std::string socket = options_.remote_ctrl_sock.empty() ? internal::util::GetCloudSetting().RemoteCtrlUnixSock
                                                               : options_.remote_ctrl_sock;
  client_ = std::make_unique<pkg::ipc::Client>(socket, internal::util::LogNew());
}

Callbacks::~Callbacks() {
  (void)Stop();
}

std::unique_ptr<Callbacks> NewCallbacks(internal::util::Entry log, std::shared_ptr<Vendor> vendor,
                                        std::string connection_id, std::string origin, CallbacksOptions options) {
  return std::make_unique<Callbacks>(std::move(log), std::move(vendor), std::move(connection_id), std::move(origin),
                                     std::move(options));
}

void Callbacks::SetOnStatusChangeCallback(OnStatusChangeFunc callback) {
  std::lock_guard lock(mutex_);
  userOnstatus_ = std::move(callback);
}

void Callbacks::SetReportedFunc(ReportedFunc function) {
  std::lock_guard lock(mutex_);
  reportedFunc_ = std::move(function);
}

void Callbacks::SetD2CMessageFunc(D2CMessageFunc function) {
  std::lock_guard lock(mutex_);
  d2cmessageFunc_ = std::move(function);
}

void Callbacks::SetD2CPublishFunc(D2CPublishFunc function) {
  std::lock_guard lock(mutex_);
  d2cpublishFunc_ = std::move(function);
}

D2CPublishFunc Callbacks::d2cpublishFunc() const {
  std::lock_guard lock(mutex_);
  return d2cpublishFunc_;
}

OnStatusChangeFunc Callbacks::userOnstatus() const {
  std::lock_guard lock(mutex_);
  return userOnstatus_;
}

ReportedFunc Callbacks::reportedFunc() const {
  std::lock_guard lock(mutex_);
  return reportedFunc_;
}

D2CMessageFunc Callbacks::d2cmessageFunc() const {
  std::lock_guard lock(mutex_);
  return d2cmessageFunc_;
}

MonitorData Callbacks::GetMonitorData() const {
  std::lock_guard lock(mutex_);
  return monitor_;
}

Result<> Callbacks::Start() {
  {
    std::lock_guard lock(life_mutex_);
    if (started_ || stopped_) return {};
    started_ = true;
  }
  // The client's monitor task ends for good when it finds no handler: install it first.
  client_->SetMonitorHandler([this](const ContextPtr& request) { monitorHandler(request); });
  const pkg::ipc::Metadata md = {{pkg::ipc::kMetadataType, {pkg::ipc::kTypeConnection}},
                                 {pkg::ipc::kMetadataConnectionID, {connectionID_}}};
  // Returns once the Desired, Message and Monitor streams are open; only Stop ends it earlier.
  if (auto connected = client_->Connect(md, options_.connect_interval); !connected) return connected;

  std::lock_guard lock(life_mutex_);
  if (stopped_) return {};
  events_ = std::make_unique<Events>(*client_);
  drained_ = Context::WithCancel(Context::Background());
  holdSince_ = std::chrono::steady_clock::now();
  outcomes_ = std::make_shared<Outcomes>();
  outcomes_->wake = [events = events_.get()] { events->select.Wake(); };
  receiveTask_ = std::thread([this, events = events_.get(), drained = drained_] {
    log_.Info(connectionID_ + "callbacks service started");
    recvHandler(*events);
    drained->cancel();
    log_.Info(connectionID_ + "callbacks service stopped");
  });
  return {};
}

Result<> Callbacks::Stop() {
  std::unique_ptr<Events> events;
  std::thread receive;
  ContextPtr drained;
  {
    std::lock_guard lock(life_mutex_);
    if (stopped_) return {};
    stopped_ = true;
    events = std::move(events_);
    receive = std::move(receiveTask_);
    drained = drained_;
  }
  const std::int64_t handed_before = handedBack_.load();
  if (receive.joinable()) {
    // The worker has acknowledged every message on the Message stream to its sender: each one is
    // sent, handed back or counted before the core goes. Once the registration is given up the
    // worker acknowledges nothing more for this connection, and its notice ends what it sent.
    draining_ = true;
    if (client_->Deregister() && !drained->wait_for(options_.drain_bound)) {
      log_.Warnf("stop: the worker's last messages were not all handled within %v", options_.drain_bound);
    }
  }
  ctx_->cancel();
  if (receive.joinable()) receive.join();
  // A hand-back whose send returned may still be in the transport: the stream's sending side is
  // closed, and the store reads up to its end before the call is cancelled.
  if (const std::int64_t handed = handedBack_.load() - handed_before; handed > 0 || storeMessage_) {
    if (!client_->CloseSend(options_.close_bound)) {
      log_.Warnf("stop: the store did not read the stream to its end within %v, msg handed back meanwhile:%d",
                 options_.close_bound, handed);
    }
  }
  // A client of type "connection" deregisters at the worker first.
  (void)client_->Disconnect();
  return {};
}

void Callbacks::recvHandler(Events& events) {
  while (!ctx_->done()) {
    takeOutcomes();
    pump();
    // After the worker's closing notice, the task ends once everything it took is settled.
    if (noticeSeen_ && items_.empty()) break;
    if (options_.before_receive) options_.before_receive(ctx_);
    const auto look = nextLook();
    const auto wait = look ? Context::WithTimeout(ctx_, *look) : ctx_;
    auto event = events.select.Pop(wait, takesMessages());
    if (ctx_->done()) {
      const auto* taken = event ? std::get_if<MessageData>(&*event) : nullptr;
      if (taken != nullptr && !IsCallbacksControlWord(*taken)) settle(*taken);
      break;
    }
    if (!event) continue;
    if (auto* reported = std::get_if<pkg::ipc::ReportedReply>(&*event)) {
      if (supportTwin_) {
        TwinReport(vendor_->ReportedFilter(reported->data()));
      } else {
        log_.Debug("skip reported:" + reported->data());
      }
      continue;
    }
    const auto& message = std::get<MessageData>(*event);
    if (pkg::ipc::IsDeregisteredNotice(message)) {
      // The notice of an IPC reconnection's deregistration ends only its old stream; the one of
      // Stop's deregistration carries that session's number.
      if (draining_ && static_cast<std::uint64_t>(message.created()) == client_->Deregistered()) noticeSeen_ = true;
      continue;
    }
    handleMessage(message);
  }
  outcomes_->Close();
  // What the cloud acknowledged (or refused for good) since the last look is settled by that: a
  // message already at the cloud is neither handed back nor dropped, and its sender hears it.
  takeOutcomes();
  // Nothing of what the worker acknowledged stays behind: what is held or on its way, and what
  // the stop's bound left in the channel, goes to the store or is counted.
  for (auto& item : items_) settle(item.message);
  items_.clear();
  publishing_ = 0;
  publishingBytes_ = 0;
  while (auto left = client_->RecvMsg().TryPop()) {
    if (!IsCallbacksControlWord(*left)) settle(*left);
  }
}

void Callbacks::answerControl(const std::string& answer) {
  answerControl(pkg::ipc::ControlMessage(answer));
}

void Callbacks::answerControl(const MessageData& answer) {
  (void)client_->SendMessageData(answer);
}

void Callbacks::handleMessage(const MessageData& message) {
  if (pkg::ipc::IsRegisterReceiverRequest(message)) {
    storeMessage_ = true;
    answerControl(pkg::ipc::kRegisterOK);
    log_.Info("start store message");
    // What waited for a store goes to it on the next look, after the answer it waits for.
    return;
  }
  if (pkg::ipc::IsDeregisterReceiverRequest(message)) {
    storeMessage_ = false;
    answerControl(pkg::ipc::kDeregisterOK);
    log_.Info("stop store message");
    // A store that restarts (its setting changed) registers again within moments: what cannot be
    // sent meanwhile waits for it, as for the store of a new connection.
    holdSince_ = std::chrono::steady_clock::now();
    return;
  }
  if (pkg::ipc::IsTerminateRequest(message)) {
    answerControl(pkg::ipc::kTerminateOK);
    log_.Info("terminate response send");
    return;
  }
  if (pkg::ipc::IsSentCheck(message)) {
    // Answered once everything before it has been published, handed back or dropped.
    marks_.emplace_back(++lastSeq_, message.created());
    return;
  }
  // Anything else, a negative MessageID with another text included, is a message to send.
  items_.push_back(Item{.seq = ++lastSeq_, .message = message});
  const std::size_t waiting = items_.size() - publishing_;
  if (waiting > options_.hold_limit) {
    // The hold is bounded: its oldest message goes to the store, or is dropped.
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->publishing) continue;
      settle(it->message);
      items_.erase(it);
      break;
    }
  }
}

bool Callbacks::takesMessages() const {
  // With a store, what finds no room goes to it at once; while the link is down, what cannot go is
  // held (within the hold's bound) or dropped: either way the core keeps up with the worker. Up and
  // without a store, one message waiting for room is enough: the stream holds the rest back.
  if (storeMessage_ || !Connected) return true;
  return items_.size() == publishing_;
}

std::optional<std::chrono::milliseconds> Callbacks::nextLook() const {
  if (items_.size() == publishing_) return std::nullopt;
  // A held message, or one waiting for its next try, is looked at again at every send interval.
  return options_.send_interval;
}

void Callbacks::pump() {
  const auto now = std::chrono::steady_clock::now();
  // Once the worker's notice has come, the store takes what is not on its way yet: the stop waits
  // only for the publishes that are.
  const bool can_publish = Connected && !(noticeSeen_ && storeMessage_);
  for (auto it = items_.begin(); it != items_.end();) {
    Item& item = *it;
    if (item.publishing) {
      ++it;
      continue;
    }
    const bool row = item.message.rowid() != 0;
    if (can_publish && item.attempts < options_.send_tries) {
      if (item.notBefore > now) {
        ++it;
        continue;
      }
      const bool room =
          publishing_ == 0 || (publishing_ < options_.publish_window &&
                               publishingBytes_ + static_cast<std::int64_t>(item.message.data().size()) <=
                                   options_.publish_window_bytes);
      if (room) {
        publish(item);
        ++it;
        continue;
      }
      // The store's own rows are on disk already and come a page at a time: they wait for room.
      // Anything else goes to the store at once, where it is safe.
      if (!storeMessage_ || row) {
        ++it;
        continue;
      }
      log_.Debugf("store messsage[MID:%d] data because the link is busy", item.message.messageid());
      storeMessage(item.message);
      it = items_.erase(it);
      continue;
    }
    // Down, or out of tries: handed to the store when one has registered; else held while the
    // core is new, or dropped.
    if (!storeMessage_ && holding() && item.attempts < options_.send_tries) {
      ++it;
      continue;
    }
    settle(item.message);
    it = items_.erase(it);
  }
  // A mark is answered once nothing taken before it is left.
  while (!marks_.empty() && (items_.empty() || marks_.front().first < items_.front().seq)) {
    answerControl(pkg::ipc::SentOK(marks_.front().second));
    marks_.pop_front();
  }
}

void Callbacks::publish(Item& item) {
  ++item.attempts;
  item.publishing = true;
  ++publishing_;
  const auto size = static_cast<std::int64_t>(item.message.data().size());
  publishingBytes_ += size;
  {
    std::lock_guard lock(mutex_);
    monitor_.LatestMsgSendTime = Now();
    monitor_.LatestMsgState = "sending";
    monitor_.LatestMsgSize = size;
  }
  const auto outcomes = outcomes_;
  const std::uint64_t seq = item.seq;
  D2CPublishDone done = [outcomes, seq](int result, const std::string& error) {
    outcomes->Add({seq, result, error});
  };
  if (auto publish = d2cpublishFunc()) {
    publish(item.message, std::move(done));
    return;
  }
  // A vendor without a publish of its own sends one message at a time, and waits for each.
  const auto send = d2cmessageFunc();
  const int result = send ? send(item.message) : -1;
  done(result, result == 0 ? std::string() : Sprintf("send error:%d", result));
}

void Callbacks::takeOutcomes() {
  // The route's messages that the cloud acknowledged are answered together, in one word.
  std::vector<std::int64_t> published;
  struct Answer {
    Callbacks& core;
    std::vector<std::int64_t>& receipts;
    ~Answer() {
      if (!receipts.empty()) core.answerControl(pkg::ipc::Published(receipts));
    }
  } published_answer{*this, published};
  for (auto& outcome : outcomes_->Take()) {
    const auto found = std::find_if(items_.begin(), items_.end(),
                                    [&](const Item& item) { return item.seq == outcome.seq && item.publishing; });
    if (found == items_.end()) continue;
    Item& item = *found;
    item.publishing = false;
    --publishing_;
    publishingBytes_ -= static_cast<std::int64_t>(item.message.data().size());
    const MessageData& message = item.message;
    if (outcome.result == 0) {
      {
        std::lock_guard lock(mutex_);
        monitor_.LatestMsgState = "success";
      }
      if (msgCallbackCheck_) registerInFlight(message);
      log_.Debugf("[message] MID:%d, send success, data : %s", message.messageid(), message.data());
      if (message.receipt() != 0) published.push_back(message.receipt());
      items_.erase(found);
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      monitor_.LatestMsgState = "failed";
    }
    log_.Errorf("send message[MID:%d] failed, error:%s", message.messageid(),
                Sprintf("[message] MID:%d, send error:%d, data : %s", message.messageid(), outcome.result,
                        message.data()) +
                    (outcome.error.empty() ? std::string() : ", " + outcome.error));
    if (outcome.result == kMessageUnsendable) {
      // Neither another try nor the store can help a message that the cloud cannot take.
      const std::int64_t dropped = ++dropped_;
      log_.Warnf("unsendable msg dropped, MID:%d, dropped:%d", message.messageid(), dropped);
      if (message.receipt() != 0) {
        auto answer = pkg::ipc::NotPublished(message.receipt());
        answer.set_topic("the cloud cannot take it: " + outcome.error);
        answerControl(answer);
      }
      items_.erase(found);
      continue;
    }
    // Tried again after the pause while the link is up; handed back or dropped by pump otherwise.
    item.notBefore = std::chrono::steady_clock::now() + options_.send_interval;
  }
}

bool Callbacks::holding() const {
  return !draining_ && std::chrono::steady_clock::now() - holdSince_ < options_.receiver_grace;
}

void Callbacks::settle(const MessageData& message) {
  // A store's mark that the stop leaves unanswered: its rows stay in the store, to be sent again.
  if (pkg::ipc::IsSentCheck(message)) return;
  if (storeMessage_) {
    log_.Debugf("store messsage[MID:%d] data because connection disconnect", message.messageid());
    storeMessage(message);
    return;
  }
  drop(message, "no store registered");
}

void Callbacks::drop(const MessageData& message, const std::string& why) {
  log_.Debugf("skip send message[MID:%d]", message.messageid());
  const std::int64_t dropped = ++dropped_;
  log_.Warnf("%s, drop msg, MID:%d, dropped:%d", why, message.messageid(), dropped);
  // The route's sender keeps its message and tries again later.
  if (message.receipt() != 0) {
    auto answer = pkg::ipc::NotPublished(message.receipt());
    answer.set_topic("the connection could neither publish it nor hand it to a store, try again later");
    answerControl(answer);
  }
}

void Callbacks::storeMessage(const MessageData& message) {
  // The client's send retries through reconnections on its own: it fails only once the client is
  // closed, and then nothing can carry the message any more. The receipt and the row go with it:
  // the store answers the route's sender, and knows a row of its own.
  auto stored = client_->SendMessageData(pkg::ipc::HandedBack(message));
  if (!stored) {
    log_.Errorf("MID:%d, store message failed, error:%s", message.messageid(), stored.error().message());
    return;
  }
  ++handedBack_;
}

Result<> Callbacks::SendD2CMessage(const MessageData& message) {
  {
    std::lock_guard lock(mutex_);
    monitor_.LatestMsgSendTime = Now();
    monitor_.LatestMsgState = "sending";
    monitor_.LatestMsgSize = static_cast<std::int64_t>(message.data().size());
  }
  const auto send = d2cmessageFunc();
  // A core without a send function cannot deliver anything: that is a failed send.
  const int result = send ? send(message) : -1;
  if (result != 0) {
    {
      std::lock_guard lock(mutex_);
      monitor_.LatestMsgState = "failed";
    }
    return std::unexpected(Error(
        Sprintf("[message] MID:%d, send error:%d, data : %s", message.messageid(), result, message.data()), result));
  }
  if (msgCallbackCheck_) {
    registerInFlight(message);
  } else {
    std::lock_guard lock(mutex_);
    monitor_.LatestMsgState = "success";
  }
  log_.Debugf("[message] MID:%d, send success, data : %s", message.messageid(), message.data());
  return {};
}

void Callbacks::registerInFlight(const MessageData& message) {
  const std::int64_t id = message.messageid();
  if (auto put = msgQueue_.Put(id, std::make_shared<const MessageData>(message)); !put) {
    log_.Warnf("[message] MID:%d push to waiting check queue failed, err:%v", id, put.error());
    const std::size_t before = msgQueue_.Size();
    const std::size_t after = msgQueue_.Reset();
    log_.Infof("[message] waiting check queue current size:%d, reset to %d", before, after);
  }
  auto [count, ids] = msgQueue_.RemoveOutOfDate();
  if (count > 0) log_.Infof("[message] delete data that out of ttl, items:%v", ids);
}

void Callbacks::OnMessageCallback(std::int64_t message_id, int result) {
  if (ctx_->done()) {
    log_.Debugf("canceled, drop MID:%d", message_id);
    return;
  }
  MessageTable::MessagePtr message;
  if (msgCallbackCheck_) {
    message = msgQueue_.Get(message_id);
    if (!message) {
      log_.Errorf("[message] MID:%d, check from queue fail", message_id);
    } else if (message->messageid() != message_id) {
      log_.Errorf("[message] MID:%d, get msg from queue fail, mid incorrect", message_id);
    } else {
      log_.Debugf("[message] MID:%d, check success", message_id);
      msgQueue_.Remove(message_id);
    }
  }
  if (result == 0) {
    {
      std::lock_guard lock(mutex_);
      monitor_.LatestMsgState = "success";
    }
    log_.Debugf("[message] MID:%d, callback Result: success", message_id);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    monitor_.LatestMsgState = "failed";
  }
  log_.Errorf("[message] MID:%d, callback result: failed(%s)", message_id, vendor_->MessageErrStr(result));
  if (!msgCallbackCheck_ || !storeMessage_) return;
  if (!message) {
    log_.Warnf("MID:%d, skip store message because msg nil", message_id);
    return;
  }
  log_.Debugf("store MID:%d", message_id);
  std::vector<pkg::ipc::MessageProperty> properties(message->properties().begin(), message->properties().end());
  auto stored =
      client_->SendMsg(message->messageid(), message->created(), properties, message->topic(), message->data());
  if (!stored) log_.Error(Sprintf("MID:%d, store message failed, error:", message_id) + stored.error().message());
}

void Callbacks::OnConnectionCallback(int status, int reason) {
  std::lock_guard order(status_mutex_);
  const bool connected = status <= 0;
  Connected = connected;
  {
    std::lock_guard lock(mutex_);
    if (connected) monitor_.LatestConnectedTime = Now();
    if (status != 0) monitor_.LatestDisconnectedTime = Now();
  }
  if (status != 0) {
    log_.Infof("[connection callback], connection = %v, message:%s", connected,
               vendor_->ConnectionStateStr(status, reason));
  } else {
    log_.Infof("[connection callback], connection = %v", connected);
  }
  (void)client_->UpdateStatus(status, "");
  if (auto callback = userOnstatus()) callback(status);
}

void Callbacks::OnTwinCallback(const std::string& kind, const std::string& document) {
  if (!supportTwin_) return;
  std::string key;
  std::string text;
  if (kind == kCompleteDesired) {
    text = internal::jsonpath::Get(document, vendor_->GetCompleteDesiredKey()).str();
    log_.Info("[twin callback], DEVICE_TWIN_COMPLETE, Payload = " + text);
    key = kCompleteDesired;
  } else {
    text = vendor_->GetPartialDesired(document);
    log_.Info("[twin callback], DEVICE_TWIN_PARTIAL, Payload = " + text);
  }
  {
    std::lock_guard lock(mutex_);
    monitor_.LatestDesiredTime = Now();
  }
  (void)client_->SendDesired(key, text);
  log_.Debug("[twin callback] exit");
}

CommandResponse Callbacks::OnCommandCallback(const std::string& name, const std::string& payload) {
  log_.Infof("[command callback], Command = %s, Payload = %s", name, payload);
  {
    std::lock_guard lock(mutex_);
    monitor_.LatestCommandTime = Now();
  }
  if (!supportTwin_ && !supportCommands_) return {400, "{\"data\":\"device management disable\"}"};
  auto reply = client_->DirectCmd(name, payload);
  if (!reply) {
    log_.Error("command response nil");
    std::lock_guard lock(mutex_);
    monitor_.LatestCommandCode = 500;
    return {500, "{\"data\":\"command response nil\"}"};
  }
  CommandResponse response{reply->statecode(), vendor_->CmdResponse(reply->payload(), reply->statecode())};
  log_.Infof("[command callback], response code = %d, payload = %s", response.code, response.text);
  {
    std::lock_guard lock(mutex_);
    monitor_.LatestCommandCode = reply->statecode();
  }
  return response;
}

void Callbacks::OnReportCallback(int result) {
  const bool success = vendor_->IsReportSuccess(result);
  {
    std::lock_guard lock(mutex_);
    monitor_.LatestReportedState = success ? "success" : "failed";
  }
  if (success) {
    log_.Info("[reported callback], success");
  } else {
    log_.Errorf("[reported callback], Result = %d", result);
  }
}

void Callbacks::TwinReport(const std::string& document) {
  if (document.empty() || document == "{}") return;
  {
    std::lock_guard lock(mutex_);
    monitor_.LatestReportedTime = Now();
    monitor_.LatestReportedState = "sending";
  }
  log_.Info("[reported]," + document);
  const auto report = reportedFunc();
  // Without a publish function the document goes nowhere: a failure like any other.
  const int result = report ? report(document) : -1;
  if (result != 0) log_.Errorf("[reported], return:%d", result);
}

pkg::ipc::MonitorResponse Callbacks::BuildMonitorReport() const {
  const MonitorData data = GetMonitorData();
  const bool connected = Connected;
  pkg::ipc::MonitorResponse report;
  report.set_name(connectionID_);
  report.set_type("connection");

  auto state = NewMonitorItem("connection state", "enumValue", FormatMonitorTime(data.LatestConnectedTime));
  state.set_stringdata(connected ? "connected" : "disconnect");
  *report.add_items() = std::move(state);

  auto desired = NewMonitorItem("last desired time", "stringValue", "");
  desired.set_stringdata(FormatMonitorTime(data.LatestDesiredTime));
  *report.add_items() = std::move(desired);

  auto reported = NewMonitorItem("last reported state", "stringValue", FormatMonitorTime(data.LatestReportedTime));
  reported.set_stringdata(data.LatestReportedState);
  *report.add_items() = std::move(reported);

  auto command = NewMonitorItem("last command state", "integerValue", FormatMonitorTime(data.LatestCommandTime));
  command.set_intdata(data.LatestCommandCode);
  *report.add_items() = std::move(command);

  auto queue = NewMonitorItem("D2C message queue", "integerValue", std::to_string(msgQueue_.Capacity));
  queue.set_intdata(static_cast<std::int64_t>(msgQueue_.Size()));
  *report.add_items() = std::move(queue);

  auto message_state =
      NewMonitorItem("last D2C message state", "stringValue", FormatMonitorTime(data.LatestMsgSendTime));
  message_state.set_stringdata(data.LatestMsgState);
  *report.add_items() = std::move(message_state);

  auto message_size =
      NewMonitorItem("last D2C message size", "integerValue", FormatMonitorTime(data.LatestMsgSendTime));
  message_size.set_intdata(data.LatestMsgSize);
  *report.add_items() = std::move(message_size);
  return report;
}

void Callbacks::monitorHandler(const ContextPtr& request) {
  log_.Debug("monitorHandler started");
  // Ends with the worker's request or with the core.
  const auto bound = Context::WithCancel(request);
  const auto hook = ctx_->on_cancel([bound] { bound->cancel(); });
  while (!bound->wait_for(options_.monitor_interval)) {
    (void)client_->SendMonitor(BuildMonitorReport());
  }
  log_.Debug("monitorHandler stopped");
}

}  // namespace voq::connections::cloud
