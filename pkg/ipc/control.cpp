#include "pkg/ipc/control.h"

#include <nlohmann/json.hpp>

#include "internal/gofmt/gofmt.h"

namespace voq::pkg::ipc {

MessageData ControlMessage(const std::string& word) {
  MessageData message;
  message.set_messageid(-1);
  message.set_data(word);
  return message;
}

bool IsControlMessage(const MessageData* message, const std::string& word) {
  return message != nullptr && message->messageid() < 0 && message->data() == word;
}

MessageData RegisterReceiverRequest() {
  return ControlMessage(kRegisterReceiver);
}
bool IsRegisterReceiverRequest(const MessageData* message) {
  return IsControlMessage(message, kRegisterReceiver);
}
MessageData RegisterReceiverResponse() {
  return ControlMessage(kRegisterOK);
}
bool RegisterReceiverState(const MessageData* message) {
  return IsControlMessage(message, kRegisterOK);
}
MessageData DeregisterReceiverRequest() {
  return ControlMessage(kDeregisterReceiver);
}
bool IsDeregisterReceiverRequest(const MessageData* message) {
  return IsControlMessage(message, kDeregisterReceiver);
}
MessageData DeregisterReceiverResponse() {
  return ControlMessage(kDeregisterOK);
}
bool DeregisterReceiverState(const MessageData* message) {
  return IsControlMessage(message, kDeregisterOK);
}
MessageData TerminateRequest() {
  return ControlMessage(kTerminateSend);
}
bool IsTerminateRequest(const MessageData* message) {
  return IsControlMessage(message, kTerminateSend);
}
MessageData TerminateResponse() {
  return ControlMessage(kTerminateOK);
}
bool TerminateState(const MessageData* message) {
  return IsControlMessage(message, kTerminateOK);
}
MessageData DeregisteredNotice() {
  return ControlMessage(kDeregisterConnection);
}
bool IsDeregisteredNotice(const MessageData& message) {
  return IsControlMessage(&message, kDeregisterConnection);
}

MessageData SentCheck(std::int64_t mark) {
  auto message = ControlMessage(kSentCheck);
  message.set_created(mark);
  return message;
}
bool IsSentCheck(const MessageData& message) {
  return IsControlMessage(&message, kSentCheck);
}
MessageData SentOK(std::int64_t mark) {
  auto message = ControlMessage(kSentOK);
  message.set_created(mark);
  return message;
}
bool IsSentOK(const MessageData& message) {
  return IsControlMessage(&message, kSentOK);
}

MessageData Published(std::int64_t receipt) {
  auto message = ControlMessage(kPublished);
  message.set_created(receipt);
  return message;
}
bool IsPublished(const MessageData& message) {
  return IsControlMessage(&message, kPublished);
}
MessageData NotPublished(std::int64_t receipt) {
  auto message = ControlMessage(kNotPublished);
  message.set_created(receipt);
  return message;
}
bool IsNotPublished(const MessageData& message) {
  return IsControlMessage(&message, kNotPublished);
}

bool IsControlWord(const MessageData& message) {
  if (message.messageid() >= 0) return false;
  for (const char* word : {kRegisterReceiver, kRegisterOK, kDeregisterReceiver, kDeregisterOK, kTerminateSend,
                           kTerminateOK, kDeregisterConnection, kSentCheck, kSentOK, kPublished, kNotPublished}) {
    if (message.data() == word) return true;
  }
  return false;
}

std::string ResponseString(const CmdReply& reply) {
  // The payload is decoded and written again with its object keys sorted, the form the cloud side
  // has always received; the outer object keeps "state" before "payload".
  nlohmann::json payload = nlohmann::json::parse(reply.payload(), nullptr, false);
  if (payload.is_discarded()) payload = nullptr;
  nlohmann::ordered_json out;
  out["state"] = reply.statecode();
  out["payload"] = std::move(payload);
  return internal::gofmt::HTMLEscapeJSON(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace voq::pkg::ipc
