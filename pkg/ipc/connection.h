#pragma once
// The worker's table of registered cloud connections. An entry holds the worker's ends of one
// connection's streams and the connection's state; many tasks read it while one task writes each
// field, so every field is one atomic value.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/errors/error.h"
#include "internal/task/context.h"
#include "pkg/ipc/msg.h"
#include "pkg/ipc/receipts.h"
#include "pkg/ipc/stream_reader.h"
#include "pkg/ipc/stream_slot.h"

namespace voq::pkg::ipc {

// A shared pointer that one task stores and others load, each as one step.
template <class T>
class AtomicPtr {
 public:
  [[nodiscard]] std::shared_ptr<T> Load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void Store(std::shared_ptr<T> value) {
    {
      std::lock_guard lock(mutex_);
      value_.swap(value);
    }
    // The previous value is released here, outside the lock.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

// One registered cloud connection.
class ConnnectionCli {
 public:
  // stream is the connection's Message stream, whose handler made the entry.
  ConnnectionCli(std::string name, std::shared_ptr<MessageStreamSlot> stream)
      : Name(std::move(name)), Stream(std::move(stream)) {}
  ConnnectionCli(const ConnnectionCli&) = delete;
  ConnnectionCli& operator=(const ConnnectionCli&) = delete;
  // Ends the writer task (Stream is closed by then: its handler closes it before the entry goes).
  ~ConnnectionCli();

  // Sends on Stream: every writer of a connection's Message stream goes through the entry, so
  // messages never interleave. Waits for its turn, without bound, and until the message went out.
  // Fails once the entry is closed: the message was not sent, and the sender may try the
  // connection's next registration.
  Result<void> SendMessage(const MessageData& message);
  // The same within a bound: the message waits for its turn in line, and the entry's writer task
  // sends it, so that the sender can leave at the bound even while a send is held up in the
  // transport. Failing when the bound ended first, the message is either taken out of the line (not
  // sent) or on its way (it may still reach the connection).
  Result<void> SendMessage(const MessageData& message, const internal::task::ContextPtr& bound);
  // Waits while the store has not yet taken what the connection handed back (see StreamReader):
  // the route and the message groups call it before they send, the store never does. False when
  // the context ended first.
  [[nodiscard]] bool WaitForRoom(const internal::task::ContextPtr& context);
  // Ends the worker's sends on Stream when the connection's registration is given up: every later
  // send fails, and so does every send still waiting in line. Then SendClosingNotice puts the
  // notice "deregister-connection" after what was sent, so the connection knows that it has
  // received everything the worker acknowledged to its senders. The notice waits for room on the
  // stream like any send, so it has a task of its own.
  void Close();
  void SendClosingNotice();

  // The one reader of Stream on the worker's side, started by the first call (the worker's stream
  // handler makes that call as soon as the entry exists, and closes Stream before it lets the entry
  // go, so that the reader has ended by the time the entry's last owner drops it).
  [[nodiscard]] std::shared_ptr<StreamReader> Reader();
  // The receipts of the messages the worker's route handed to the connection: the reader settles
  // them with the connection's answers, the store with its own.
  [[nodiscard]] const std::shared_ptr<Receipts>& MessageReceipts() const { return receipts_; }

  // The connection is up; false when the entry is made.
  std::atomic<bool> Status{false};
  // A store reads Stream and has registered with the connection to take back what it cannot send;
  // set and cleared by that store. While the connection is down and no store has registered, a
  // message sent to the connection can go nowhere. (The reader shares it.)
  const std::shared_ptr<std::atomic<bool>> storeRegistered_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool>& StoreRegistered = *storeRegistered_;
  // The connection id, also the entry's key in the table.
  const std::string Name;
  // The worker's end of the connection's Message stream. The worker never reads it; the store is
  // its only reader.
  const std::shared_ptr<MessageStreamSlot> Stream;
  // None until the connection's Desired stream has attached.
  AtomicPtr<DesiredStreamSlot> DesiredStream;
  // None until the connection's Monitor stream has attached.
  AtomicPtr<MonitorStreamSlot> MonitorStream;
  // The last report received on MonitorStream; none before the first and after that stream ended.
  AtomicPtr<const MonitorResponse> MonitorResult;

 private:
  // A send waiting in line for the writer task; under lock_.
  struct Pending {
    MessageData message;
    bool taken = false;  // the writer is sending it
    std::optional<Result<void>> sent;
    std::condition_variable done;
  };
  // Sends one message now; the caller has the turn (writing_).
  Result<void> write(const MessageData& message);
  // Waits for the turn (after the line) and sends; the closing notice goes also after Close.
  Result<void> send(const MessageData& message, bool notice);
  void writerTask();

  std::mutex lock_;
  std::condition_variable free_;  // the turn was given back, or the line moved
  bool closed_ = false;
  bool writing_ = false;
  bool stopping_ = false;
  std::deque<std::shared_ptr<Pending>> line_;
  std::jthread writer_;  // started by the first bounded send
  const std::shared_ptr<Receipts> receipts_ = std::make_shared<Receipts>();
  std::mutex readerMutex_;
  std::shared_ptr<StreamReader> reader_;
};

using ConnnectionCliPtr = std::shared_ptr<ConnnectionCli>;

// Concurrent map from connection id to entry. Every operation is atomic with respect to the others.
class ClientPool {
 public:
  // The entry for id, or none.
  [[nodiscard]] ConnnectionCliPtr Get(std::string_view id) const;
  // Stores entry under its Name, replacing any entry with that key.
  void Add(ConnnectionCliPtr entry);
  // Stores entry under its Name only when the key has no entry; true when it was stored.
  bool AddIfAbsent(ConnnectionCliPtr entry);
  // Removes the entry with key id, if any.
  void Del(std::string_view id);
  // Removes id's entry only when it is entry itself, so a stream never removes the entry that a
  // newer stream has made under the same id; true when it was removed.
  bool DelIfSame(std::string_view id, const ConnnectionCliPtr& entry);
  // Calls visitor with each id and entry until it returns false. The visit runs over a snapshot
  // taken at the call, so the visitor may use the table and may block without holding it up.
  void Range(const std::function<bool(const std::string& id, const ConnnectionCliPtr& entry)>& visitor) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ConnnectionCliPtr, std::less<>> entries_;
};

}  // namespace voq::pkg::ipc
