/*
 * Builds and recognises the control words that travel among ordinary messages on a Message stream.
 * Building goes through ControlMessage, with NumberedControl adding a mark or receipt in Created.
 * Recognition goes through IsControlMessage, except in IsControlWord, which compares the text with
 * the whole list of words. Two further helpers copy a message for its way back to the store and
 * write a command reply as JSON text. None of the functions keeps state between calls.
 */
#include "pkg/ipc/control.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/gofmt/gofmt.h"

namespace voq::pkg::ipc {
namespace {
// Published writes the further receipts under this key and ReceiptsOf looks for the same key, so a
// change here must reach both ends of the stream together.
constexpr const char* kReceiptProperty = "receipt";
}  // namespace

MessageData ControlMessage(const std::string& word) {
  MessageData message;
  message.set_messageid(-1);
  message.set_data(word);
  return message;
}

namespace {
// A control word that carries a number (a mark, a receipt) in Created.
MessageData NumberedControl(const char* word, std::int64_t number) {
  auto message = ControlMessage(word);
  message.set_created(number);
  return message;
}
}  // namespace

// ControlMessage writes -1, yet any negative id passes here. With an id of 0 or above the message
// is plain data even when its text equals the word, and a null message is simply no match.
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
  return NumberedControl(kSentCheck, mark);
}
bool IsSentCheck(const MessageData& message) {
  return IsControlMessage(&message, kSentCheck);
}
MessageData SentOK(std::int64_t mark) {
  return NumberedControl(kSentOK, mark);
}
bool IsSentOK(const MessageData& message) {
  return IsControlMessage(&message, kSentOK);
}

MessageData Published(std::int64_t receipt) {
  return NumberedControl(kPublished, receipt);
}
MessageData Published(std::span<const std::int64_t> receipts) {
  // The answer still carries the word, but Created stays 0, which ReceiptsOf reads as naming no
  // receipt.
  if (receipts.empty()) return ControlMessage(kPublished);
  // Receipts 7, 8 and 9 give Created 7 and two properties with the values "8" and "9". A single
  // receipt gives the same message as the one-number overload.
  auto message = NumberedControl(kPublished, receipts.front());
  for (const std::int64_t receipt : receipts.subspan(1)) {
    auto* property = message.add_properties();
    property->set_key(kReceiptProperty);
    property->set_value(std::to_string(receipt));
  }
  return message;
}
bool IsPublished(const MessageData& message) {
  return IsControlMessage(&message, kPublished);
}
std::vector<std::int64_t> ReceiptsOf(const MessageData& answer) {
  std::vector<std::int64_t> receipts;
  // Created 0 means that no receipt is named, so 0 cannot serve as a receipt number in this place.
  if (answer.created() != 0) receipts.push_back(answer.created());
  for (const auto& property : answer.properties()) {
    if (property.key() != kReceiptProperty) continue;
    std::int64_t receipt = 0;
    const auto& text = property.value();
    // The number must fill the whole text: "12" counts, while "12x", an empty value or one too
    // large for 64 bits is skipped without an error, and the remaining receipts are still
    // returned.
    if (auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), receipt);
        error == std::errc() && end == text.data() + text.size()) {
      receipts.push_back(receipt);
    }
  }
  return receipts;
}
MessageData NotPublished(std::int64_t receipt) {
  return NumberedControl(kNotPublished, receipt);
}
bool IsNotPublished(const MessageData& message) {
  return IsControlMessage(&message, kNotPublished);
}

bool IsControlWord(const MessageData& message) {
  if (message.messageid() >= 0) return false;
  // A new control word has to join this list as well, or it passes here as plain data.
  for (const char* word : {kRegisterReceiver, kRegisterOK, kDeregisterReceiver, kDeregisterOK, kTerminateSend,
                           kTerminateOK, kDeregisterConnection, kSentCheck, kSentOK, kPublished, kNotPublished}) {
    if (message.data() == word) return true;
  }
  return false;
}

// The copy is made field by field, so a field added to MessageData does not travel back until it
// is also set here.
MessageData HandedBack(const MessageData& message) {
  MessageData back;
  back.set_messageid(message.messageid());
  back.set_created(message.created());
  *back.mutable_properties() = message.properties();
  back.set_topic(message.topic());
  back.set_data(message.data());
  back.set_receipt(message.receipt());
  back.set_rowid(message.rowid());
  return back;
}

std::string ResponseString(const CmdReply& reply) {
  // The payload is decoded and written again with its object keys sorted, the form the cloud side
  // has always received; the outer object keeps "state" before "payload".
  nlohmann::json payload = nlohmann::json::parse(reply.payload(), nullptr, false);
  if (payload.is_discarded()) payload = nullptr;
  nlohmann::ordered_json out;
  // ordered_json keeps the order of insertion, so these two assignments fix the order of the
  // output. State code 3 with payload {"b":1,"a":2} is built as
  // {"state":3,"payload":{"a":2,"b":1}}.
  out["state"] = reply.statecode();
  out["payload"] = std::move(payload);
  return internal::gofmt::HTMLEscapeJSON(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace voq::pkg::ipc
