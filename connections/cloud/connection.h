#pragma once
// What a cloud connection is to the device-management service, and the status codes that every
// vendor's connection reports.
#include <functional>
#include <string>

#include "internal/errors/error.h"
#include "pkg/ipc/msg.h"

namespace voq::connections::cloud {

// Status codes. Any code of zero or below counts as connected, any code other than zero as a
// disconnection event; every code is also a key of GetError.
inline constexpr int kStatusConnected = 0;
inline constexpr int kStatusLost = 1;           // the link was lost or closed
inline constexpr int kStatusConnectFailed = 2;  // connecting failed

using OnStatusChangeFunc = std::function<void(int status)>;
// Publishes a reported document; 0 is success.
using ReportedFunc = std::function<int(const std::string& document)>;
// Publishes one device-to-cloud message; 0 is success.
using D2CMessageFunc = std::function<int(const pkg::ipc::MessageData& message)>;
// The outcome of a publish begun by a D2CPublishFunc: 0 once the cloud acknowledged it, another
// code (kMessageUnsendable among them) and the error's text when it failed.
using D2CPublishDone = std::function<void(int result, const std::string& error)>;
// Begins publishing one device-to-cloud message and returns without waiting for the cloud, so that
// several may be on their way at once; done runs exactly once, on any task (possibly before the
// call returns), and must not block.
using D2CPublishFunc = std::function<void(const pkg::ipc::MessageData& message, D2CPublishDone done)>;
// What a D2CMessageFunc returns for a message that the cloud's protocol can never carry (a topic it
// refuses, say): trying again, or keeping it for later, cannot help, so it is dropped and counted.
inline constexpr int kMessageUnsendable = 2;

class Connection {
 public:
  virtual ~Connection() = default;

  // Drops the cloud link and connects again; the IPC side stays open.
  virtual Result<> Reconnect() = 0;
  // Publishes a reported document (JSON text); 0 is success.
  virtual int Report(const std::string& document) = 0;
  // Publishes one device-to-cloud message; 0 is success.
  virtual int SendMessage(const pkg::ipc::MessageData& message) = 0;
  // Installs the status callback; called before Start.
  virtual void SetOnStatusChangeCallback(OnStatusChangeFunc callback) = 0;
  // Opens the IPC side, then connects to the cloud.
  virtual Result<> Start() = 0;
  // Closes the cloud link and the IPC side.
  virtual Result<> Stop() = 0;
};

}  // namespace voq::connections::cloud
