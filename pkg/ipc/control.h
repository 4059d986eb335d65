#pragma once
// Control words: MessageData records with a negative MessageID that the store and the cloud
// connection exchange on a connection's Message stream. The worker only carries them.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pkg/ipc/msg.h"

namespace voq::pkg::ipc {

inline constexpr const char* kRegisterReceiver = "register-receiver";
inline constexpr const char* kRegisterOK = "register-ok";
inline constexpr const char* kDeregisterReceiver = "deregister-receiver";
inline constexpr const char* kDeregisterOK = "deregister-ok";
inline constexpr const char* kTerminateSend = "terminate-send";
inline constexpr const char* kTerminateOK = "terminate-ok";
// The worker's last message on a connection's Message stream once the connection's registration
// is given up: everything the worker sent on the stream came before it.
inline constexpr const char* kDeregisterConnection = "deregister-connection";
// The store's mark after a run of re-sent messages, and the connection's answer once it has dealt
// with everything that came before the mark: published and acknowledged by the cloud, handed back,
// or dropped and counted. Both carry the mark's number in Created, so that a store deletes exactly
// the rows whose fate is known.
inline constexpr const char* kSentCheck = "sent-check";
inline constexpr const char* kSentOK = "sent-ok";
// The connection's answers about a message that the worker's message route handed it with a
// receipt (Receipt of MessageData): published and acknowledged by the cloud, or neither published
// nor handed to a store. Both carry the receipt in Created. A message handed to the store is
// answered by the store once it is in the file.
inline constexpr const char* kPublished = "published";
inline constexpr const char* kNotPublished = "not-published";

// A control message carrying word: MessageID -1, Data the word, nothing else.
MessageData ControlMessage(const std::string& word);
// True when message exists, its MessageID is below zero and its Data is exactly word.
bool IsControlMessage(const MessageData* message, const std::string& word);

MessageData RegisterReceiverRequest();
bool IsRegisterReceiverRequest(const MessageData* message);
MessageData RegisterReceiverResponse();
bool RegisterReceiverState(const MessageData* message);
MessageData DeregisterReceiverRequest();
bool IsDeregisterReceiverRequest(const MessageData* message);
MessageData DeregisterReceiverResponse();
bool DeregisterReceiverState(const MessageData* message);
MessageData TerminateRequest();
bool IsTerminateRequest(const MessageData* message);
MessageData TerminateResponse();
bool TerminateState(const MessageData* message);
MessageData DeregisteredNotice();
bool IsDeregisteredNotice(const MessageData& message);
MessageData SentCheck(std::int64_t mark);
bool IsSentCheck(const MessageData& message);
MessageData SentOK(std::int64_t mark);
bool IsSentOK(const MessageData& message);
MessageData Published(std::int64_t receipt);
// One answer for several receipts: the first in Created, the others as properties "receipt".
MessageData Published(std::span<const std::int64_t> receipts);
bool IsPublished(const MessageData& message);
// The receipts an answer ("published" or "not-published") names.
std::vector<std::int64_t> ReceiptsOf(const MessageData& answer);
MessageData NotPublished(std::int64_t receipt);
bool IsNotPublished(const MessageData& message);
// Any of the words above with a negative MessageID. Such a message from a sender outside the agent
// (the message route, a message group) is refused: taken for a word, it would end a store's
// registration or a connection's drain, or delete rows that the cloud never received.
bool IsControlWord(const MessageData& message);

inline bool IsRegisterReceiverRequest(const MessageData& message) {
  return IsRegisterReceiverRequest(&message);
}
inline bool RegisterReceiverState(const MessageData& message) {
  return RegisterReceiverState(&message);
}
inline bool IsDeregisterReceiverRequest(const MessageData& message) {
  return IsDeregisterReceiverRequest(&message);
}
inline bool DeregisterReceiverState(const MessageData& message) {
  return DeregisterReceiverState(&message);
}
inline bool IsTerminateRequest(const MessageData& message) {
  return IsTerminateRequest(&message);
}
inline bool TerminateState(const MessageData& message) {
  return TerminateState(&message);
}

// What goes back to the store of a message the connection could not send: the message (id,
// creation time, properties, topic, data), the route's receipt and the store's row, but neither
// Status nor Raw.
MessageData HandedBack(const MessageData& message);

// {"state":StateCode,"payload":value}: value is what Payload parses to as JSON, or null when it
// is not valid JSON.
std::string ResponseString(const CmdReply& reply);

}  // namespace voq::pkg::ipc
