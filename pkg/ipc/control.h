#pragma once
// Control words: MessageData records with a negative MessageID that the store and the cloud
// connection exchange on a connection's Message stream. The worker only carries them.
#include <string>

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

// {"state":StateCode,"payload":value}: value is what Payload parses to as JSON, or null when it
// is not valid JSON.
std::string ResponseString(const CmdReply& reply);

}  // namespace voq::pkg::ipc
