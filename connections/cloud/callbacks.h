#pragma once
// The connection core: binds one cloud connection to the worker through an IPC client of type
// "connection". Desired documents and commands go from the cloud to the worker; reported
// documents, command replies and device-to-cloud messages from the worker to the cloud; the
// connection's status goes to the worker and to the device-management service; and while the
// worker asks for it, a monitor report goes out every second. What is vendor-specific comes in
// through the Vendor and the two send functions that the vendor's connection installs.
//
// Tasks. The receive task handles reported documents and messages one at a time, taking each
// straight from whichever of the IPC client's two channels has one. The vendor's tasks call the On... operations, the
// IPC client runs the monitor handler, and the device-management service may call SendD2CMessage
// from a task of its own. Connected and storeMessage are atomic; the monitor data and the installed
// functions are read and written under one lock.
//
// Sending. Several messages are on their way to the cloud at once (a window of publishes that the
// cloud has not acknowledged yet, bounded in count and bytes), so that a link with a long round
// trip still carries its bandwidth. Nothing else is kept in memory for long: a message that finds
// the window full goes back to the store at once when one has registered (it is safe on disk there,
// and the store sends it again at the link's pace); only the store's own re-sent rows, which are on
// disk already and come a few pages at a time, wait for room. Without a store the core takes no
// more from the worker while a message waits for room, so the IPC stream's bound holds the senders
// back. A message of the worker's route carries a receipt: the core answers it "published" once the
// cloud acknowledged it, "not-published" when it can neither publish it nor hand it to a store (the
// store answers for what it was handed). A store's mark is answered once every message before it
// has been dealt with.
//
// No acknowledged message goes unaccounted for: every message the core gets is published, handed
// back to the store, or dropped, counted and logged with its id. A new core holds what it can
// neither send nor hand back for a while, because the store registers with each new connection only
// moments after it appears; and Stop first gives up the registration and handles everything up to
// the worker's notice that ends the stream's messages, before the IPC client closes.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connections/cloud/connection.h"
#include "connections/cloud/monitor_data.h"
#include "connections/cloud/vendor.h"
#include "internal/errors/error.h"
#include "internal/hashtable/messagetable.h"
#include "internal/task/context.h"
#include "internal/util/log.h"
#include "pkg/ipc/msg.h"

// The IPC client stays out of this header: it brings all of gRPC's client and server headers into
// every file of the cloud connections.
namespace voq::pkg::ipc {
class Client;
}  // namespace voq::pkg::ipc

namespace voq::connections::cloud {

using MessageTable = internal::hashtable::Messagetable<pkg::ipc::MessageData>;

// The core's fixed numbers; production uses the defaults, tests shorten them.
struct CallbacksOptions {
  // The worker's IPC socket; empty for the settings' RemoteCtrlUnixSock.
  std::string remote_ctrl_sock;
  // Tries of one device-to-cloud message while connected, and the pause between them.
  int send_tries = 10;
  std::chrono::milliseconds send_interval{1000};
  // Publishes on their way at once, and the most data they carry (one at least); the cloud takes
  // up to 100 unacknowledged publishes per connection.
  std::size_t publish_window = 64;
  std::int64_t publish_window_bytes = 1024 * 1024;
  // The IPC client's connect interval.
  std::chrono::milliseconds connect_interval{3000};
  // The spacing of monitor reports.
  std::chrono::milliseconds monitor_interval{1000};
  // A new core holds the messages that it can neither send nor hand back this long after its
  // start, at most hold_limit of them: the store registers with each new connection only moments
  // after it appears. What is still held then goes to the store, the cloud, or is dropped.
  std::chrono::milliseconds receiver_grace{10000};
  std::size_t hold_limit = 1000;
  // At Stop, the longest wait for the worker's last messages to be sent, handed back or dropped.
  std::chrono::milliseconds drain_bound{5000};
  // Then the longest wait for the store to read what was handed back, to the stream's end.
  std::chrono::milliseconds close_bound{2000};
  // Tests only: runs in the receive task before each wait for the next event, with the core's
  // context (a test widens the window between the task's checks and Stop with it).
  std::function<void(const internal::task::ContextPtr& core)> before_receive;
};

// A command's answer to the vendor's connection: the code and the reply in the cloud's form.
struct CommandResponse {
  std::int64_t code = 0;
  std::string text;
};

class Callbacks {
 public:
  static constexpr std::int64_t kMessageTableCapacity = 500;

  Callbacks(internal::util::Entry log, std::shared_ptr<Vendor> vendor, std::string connection_id, std::string origin,
            CallbacksOptions options = {});
  Callbacks(const Callbacks&) = delete;
  Callbacks& operator=(const Callbacks&) = delete;
  // Stops the core when it still runs.
  ~Callbacks();

  void SetSupportCommands(bool on) { supportCommands_ = on; }
  void SetSupportTwin(bool on) { supportTwin_ = on; }
  void SetMsgCallbackCheck(bool on) { msgCallbackCheck_ = on; }
  void SetMessageStore(bool on) { storeMessage_ = on; }
  void SetOnStatusChangeCallback(OnStatusChangeFunc callback);
  void SetReportedFunc(ReportedFunc function);
  void SetD2CMessageFunc(D2CMessageFunc function);
  // The vendor's publish that does not wait for the cloud; without it the core publishes with the
  // D2CMessageFunc, one message at a time.
  void SetD2CPublishFunc(D2CPublishFunc function);
  [[nodiscard]] MessageTable& GetMessageQueue() { return msgQueue_; }

  // Opens the IPC side (retrying until its streams are open) and starts the receive task. Fails
  // only when Stop interrupts it.
  Result<> Start();
  // Ends the receive task and disconnects the IPC client, which deregisters the connection.
  // Always success; a stopped core is not started again.
  Result<> Stop();

  // The vendor's connection reports every status change here. One event at a time: the flag, the
  // worker's state and the status callback see the events in one order, the order of the calls.
  // The vendor must make that the order in which its link's events happened; the status callback
  // must not report a status itself.
  void OnConnectionCallback(int status, int reason);
  // A desired document from the cloud: kind "$completeDesired" for a complete one, anything else
  // for a partial one. Blocks until the Desired stream took it (or the client stops).
  void OnTwinCallback(const std::string& kind, const std::string& document);
  // A command from the cloud; blocks until the worker answers (at most 60 s).
  CommandResponse OnCommandCallback(const std::string& name, const std::string& payload);
  // The outcome of a reported-document publish.
  void OnReportCallback(int result);
  // A reported document from the worker on its way to the cloud.
  void TwinReport(const std::string& document);
  // Sends one device-to-cloud message once; safe from any task.
  Result<> SendD2CMessage(const pkg::ipc::MessageData& message);
  // The delivery receipt of the delivery check.
  void OnMessageCallback(std::int64_t message_id, int result);

  [[nodiscard]] bool IsConnected() const { return Connected.load(); }
  [[nodiscard]] bool IsStoreMessage() const { return storeMessage_.load(); }
  // Messages dropped since the start: neither the cloud nor a store could take them.
  [[nodiscard]] std::int64_t Dropped() const { return dropped_.load(); }
  [[nodiscard]] MonitorData GetMonitorData() const;
  [[nodiscard]] std::string ConnectionID() const { return connectionID_; }
  [[nodiscard]] pkg::ipc::Client& IPCClient() { return *client_; }
  // The monitor report as it is sent now.
  [[nodiscard]] pkg::ipc::MonitorResponse BuildMonitorReport() const;

  // True when the last status was zero or below.
  std::atomic<bool> Connected{false};

 private:
  struct Events;
  // The outcomes of publishes, from the vendor's tasks to the receive task.
  struct Outcomes;
  // A message taken from the worker and not yet settled.
  struct Item {
    std::uint64_t seq = 0;
    pkg::ipc::MessageData message;
    int attempts = 0;
    bool publishing = false;
    // A failed try waits this long before the next.
    std::chrono::steady_clock::time_point notBefore{};
  };

  void recvHandler(Events& events);
  void handleMessage(const pkg::ipc::MessageData& message);
  // Publishes, hands back, holds or drops the items as far as they can go now, and answers the
  // marks whose messages are all settled.
  void pump();
  void publish(Item& item);
  void takeOutcomes();
  // Whether the receive task takes more messages from the worker now.
  [[nodiscard]] bool takesMessages() const;
  // How long the receive task may wait before the items need another look; none: until an event.
  [[nodiscard]] std::optional<std::chrono::milliseconds> nextLook() const;
  // What the core can no longer send: to the store when one has registered, else dropped.
  void settle(const pkg::ipc::MessageData& message);
  void drop(const pkg::ipc::MessageData& message, const std::string& why);
  [[nodiscard]] bool holding() const;
  void storeMessage(const pkg::ipc::MessageData& message);
  void monitorHandler(const internal::task::ContextPtr& request);
  void registerInFlight(const pkg::ipc::MessageData& message);
  void answerControl(const std::string& answer);
  void answerControl(const pkg::ipc::MessageData& answer);

  [[nodiscard]] OnStatusChangeFunc userOnstatus() const;
  [[nodiscard]] ReportedFunc reportedFunc() const;
  [[nodiscard]] D2CMessageFunc d2cmessageFunc() const;
  [[nodiscard]] D2CPublishFunc d2cpublishFunc() const;

  const CallbacksOptions options_;
  const internal::task::ContextPtr ctx_;
  const internal::util::Entry log_;
  MessageTable msgQueue_{kMessageTableCapacity};
  std::unique_ptr<pkg::ipc::Client> client_;
  const std::shared_ptr<Vendor> vendor_;
  const std::string connectionID_;
  const std::string origin_;
  const std::string category_;

  std::atomic<bool> msgCallbackCheck_{false};
  std::atomic<bool> storeMessage_{false};
  std::atomic<bool> supportCommands_{false};
  std::atomic<bool> supportTwin_{false};
  std::atomic<std::int64_t> dropped_{0};
  // Set by Stop once the worker has been told to send nothing more: the notice that ends what it
  // sent ends the receive task. The notice must carry the number of the session that Stop
  // deregistered; one left over from an earlier session of the IPC client ends nothing.
  std::atomic<bool> draining_{false};
  // Messages handed back to the store since the start, and since Stop began.
  std::atomic<std::int64_t> handedBack_{0};

  // Guards the installed functions and the monitor data.
  mutable std::mutex mutex_;
  OnStatusChangeFunc userOnstatus_;
  ReportedFunc reportedFunc_;
  D2CMessageFunc d2cmessageFunc_;
  D2CPublishFunc d2cpublishFunc_;
  MonitorData monitor_;

  // Held for the whole of one status event.
  std::mutex status_mutex_;

  // Guards starting and stopping the task. The task never reads events_ or receiveTask_: it is
  // handed what it uses when it starts, and Stop frees it only after joining it.
  std::mutex life_mutex_;
  bool started_ = false;
  bool stopped_ = false;
  std::unique_ptr<Events> events_;
  std::thread receiveTask_;
  // Ends when the receive task has dealt with everything it will get.
  internal::task::ContextPtr drained_;

  // The receive task's own. The messages taken and not yet settled, in stream order: those being
  // published, those waiting for room or for their next try, and those held for a store. The
  // marks of the store, each with the place in the stream it was taken at. The start of the
  // current hold: the core's start, or the moment its store gave up its registration (a store that
  // restarts registers again within moments). Whether the worker's closing notice has come.
  std::deque<Item> items_;
  std::size_t publishing_ = 0;
  std::int64_t publishingBytes_ = 0;
  std::uint64_t lastSeq_ = 0;
  std::deque<std::pair<std::uint64_t, std::int64_t>> marks_;
  std::chrono::steady_clock::time_point holdSince_{};
  bool noticeSeen_ = false;
  std::shared_ptr<Outcomes> outcomes_;
};

// Makes a core for one connection; nothing is opened until Start.
std::unique_ptr<Callbacks> NewCallbacks(internal::util::Entry log, std::shared_ptr<Vendor> vendor,
                                        std::string connection_id, std::string origin, CallbacksOptions options = {});

}  // namespace voq::connections::cloud
