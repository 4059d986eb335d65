/*
 * Plays a connection for tests: one thread pops messages from the IPC client and handle() answers,
 * records or hands back each, depending on flags the test sets. Start() connects before it starts
 * that thread, and Stop() ends the thread before it disconnects. The flags, counters, records and
 * hooks are shared between the test's threads and the receiving one under mutex_, which is
 * released before a hook runs or a message is sent.
 */
#include "plugin/store/test_connection.h"

#include "pkg/ipc/control.h"
#include "pkg/ipc/metadata.h"

namespace voq::plugin::store::testing {

using internal::task::Context;
using pkg::ipc::MessageData;

TestConnection::TestConnection(std::string socket, std::string connection_id)
    : connectionID_(std::move(connection_id)),
      client_(std::move(socket)),
      ctx_(Context::WithCancel(Context::Background())) {}

TestConnection::~TestConnection() {
  Stop();
}

void TestConnection::SetAnswerControl(bool answer) {
  std::lock_guard lock(mutex_);
  answerControl_ = answer;
}

void TestConnection::SetKeepDeliveries(bool keep) {
  std::lock_guard lock(mutex_);
  keepDeliveries_ = keep;
}

void TestConnection::SetOnDelivered(std::function<void(const Delivery&)> hook) {
  std::lock_guard lock(mutex_);
  onDelivered_ = std::move(hook);
}

void TestConnection::SetOnEvent(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  onEvent_ = std::move(hook);
}

// Copies the hook under the lock and calls it without, so a hook may use the getters and setters.
// The caller must not hold mutex_, which is not recursive.
void TestConnection::event(const std::string& line) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = onEvent_;
  }
  if (hook) hook(line);
}

Result<> TestConnection::Start() {
  const pkg::ipc::Metadata md = {{pkg::ipc::kMetadataType, {pkg::ipc::kTypeConnection}},
                                 {pkg::ipc::kMetadataConnectionID, {connectionID_}}};
  // When connecting fails no thread is started, and Stop() then finds nothing to join.
  if (auto connected = client_.Connect(md, std::chrono::milliseconds(100)); !connected) return connected;
  task_ = std::thread([this] { receive(); });
  return {};
}

// Cancelling first is what lets the join return, as receive() waits on ctx_. A second call, such
// as the destructor's, skips the join. Not to be called from a hook: the receiving thread would
// join itself.
void TestConnection::Stop() {
  ctx_->cancel();
  if (task_.joinable()) task_.join();
  (void)client_.Disconnect();
}

Result<> TestConnection::SetUp(bool up) {
  {
    std::lock_guard lock(mutex_);
    // Set before the state is reported, so that a message arriving in response is already handled
    // under the new state. It stays set even if the report fails.
    up_ = up;
  }
  return client_.UpdateStatus(up ? 0 : 1, "");
}

Result<> TestConnection::HandBack(const MessageData& message) {
  return client_.SendMessageData(message);
}

void TestConnection::receive() {
  while (auto message = client_.RecvMsg().Pop(ctx_)) {
    // Sent before handle(), so the hook sees the control line before any reply leaves.
    if (message->messageid() < 0) event("control " + message->data());
    handle(*message);
  }
}

void TestConnection::handle(const MessageData& message) {
  std::unique_lock lock(mutex_);
  const bool answer = answerControl_;
  // Gives up the lock before sending, so it has to be the last step of a branch. The state changes
  // made before it stand even when no answer is sent.
  auto reply = [&](const char* word) {
    if (!answer) return;
    lock.unlock();
    (void)client_.SendMessageData(pkg::ipc::ControlMessage(word));
  };
  if (pkg::ipc::IsRegisterReceiverRequest(message)) {
    controlWords_.push_back(message.data());
    registered_ = true;
    return reply(pkg::ipc::kRegisterOK);
  }
  if (pkg::ipc::IsDeregisterReceiverRequest(message)) {
    controlWords_.push_back(message.data());
    registered_ = false;
    return reply(pkg::ipc::kDeregisterOK);
  }
  if (pkg::ipc::IsTerminateRequest(message)) {
    controlWords_.push_back(message.data());
    return reply(pkg::ipc::kTerminateOK);
  }
  if (pkg::ipc::IsSentCheck(message)) {
    // Everything before the mark has been dealt with: the messages are handled in order.
    ++marks_;
    // With control answers off, a mark is counted but not held, so SetAnswerMarks(true) will not
    // answer it later.
    if (!answer) return;
    if (!answerMarks_) {
      unanswered_.push_back(message.created());
      return;
    }
    lock.unlock();
    (void)client_.SendMessageData(pkg::ipc::SentOK(message.created()));
    return;
  }
  // Being up decides first: a message is then recorded whether or not a store has registered.
  if (up_) {
    // With keeping off, the hook still runs but gets an empty message and the arrival time.
    const Delivery delivery{keepDeliveries_ ? message : MessageData(), Clock::now()};
    ++deliveredCount_;
    if (keepDeliveries_) delivered_.push_back(delivery);
    auto hook = onDelivered_;
    lock.unlock();
    if (hook) hook(delivery);
    // The worker's route waits for the cloud's acknowledgement of its message.
    if (message.receipt() != 0) (void)client_.SendMessageData(pkg::ipc::Published(message.receipt()));
    event("delivered " + std::to_string(message.messageid()));
    return;
  }
  // Down with no store registered, the message is refused if it carries a receipt and otherwise
  // dropped, with no count and no event.
  if (!registered_) {
    lock.unlock();
    if (message.receipt() != 0) (void)client_.SendMessageData(pkg::ipc::NotPublished(message.receipt()));
    return;
  }
  ++handedBack_;
  lock.unlock();
  // As the connection core hands back: the store answers the route's sender, and knows its rows.
  (void)client_.SendMessageData(pkg::ipc::HandedBack(message));
  event("handed-back " + std::to_string(message.messageid()));
}

void TestConnection::SetAnswerMarks(bool answer) {
  std::vector<std::int64_t> held;
  {
    std::lock_guard lock(mutex_);
    answerMarks_ = answer;
    // Empties the held list under the lock, so each mark is answered once. Marks held with created
    // 5 and then 9 are answered in that order.
    if (answer) held.swap(unanswered_);
  }
  for (const std::int64_t mark : held) (void)client_.SendMessageData(pkg::ipc::SentOK(mark));
}

std::size_t TestConnection::Marks() const {
  std::lock_guard lock(mutex_);
  return marks_;
}

bool TestConnection::Registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

std::vector<std::string> TestConnection::ControlWords() const {
  std::lock_guard lock(mutex_);
  return controlWords_;
}

std::vector<TestConnection::Delivery> TestConnection::Delivered() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

std::size_t TestConnection::DeliveredCount() const {
  std::lock_guard lock(mutex_);
  return deliveredCount_;
}

std::size_t TestConnection::HandedBack() const {
  std::lock_guard lock(mutex_);
  return handedBack_;
}

// Message(7, 1000, "x") has id 7, created 1000, data "x", the default topic and the fixed property
// group=1.
MessageData Message(std::int64_t id, std::int64_t created_ms, const std::string& data, const std::string& topic) {
  MessageData message;
  message.set_messageid(id);
  message.set_created(created_ms);
  message.set_topic(topic);
  message.set_data(data);
  auto* property = message.add_properties();
  property->set_key("group");
  property->set_value("1");
  return message;
}

}  // namespace voq::plugin::store::testing
