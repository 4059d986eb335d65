#pragma once
// The store-and-forward engine of one connection. It registers with the cloud connection as the
// receiver of the device-to-cloud messages that the connection cannot deliver, keeps every message
// handed back in the connection's database, deletes messages older than the time to live, keeps the
// database under its size cap, and while the connection is up sends the stored messages down the
// connection's Message stream again, oldest first (see Resend for what a re-sent row goes through).
// A message that the worker's message route handed the connection comes back here with its receipt
// when the connection cannot publish it at once: the route answers its sender once the message is
// in the file, so the receipt is settled only after the write.
//
// Two tasks: the main task (open, purge, the pass every 5 s, the re-sends) and the receive task
// (registration, storing, answers, drop cycles, deregistration). The store lock serialises
// buffering, database writes and drop cycles; no send down the stream is made under it. Lock order:
// store lock, database lock. The monitor reads the state, head time, buffer size and database
// without it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/task/context.h"
#include "internal/task/task_group.h"
#include "internal/task/wait_group.h"
#include "internal/util/log.h"
#include "pkg/ipc/connection.h"
#include "pkg/ipc/msg.h"
#include "plugin/store/database/store_db.h"
#include "plugin/store/memory_buffer.h"
#include "plugin/store/resend.h"
#include "plugin/store/storer_conf.h"
#include "types/types.h"

namespace voq::plugin::store {

// The engine's fixed numbers; production uses the defaults, tests shorten them.
struct StorerOptions {
  std::chrono::milliseconds pass_interval{5000};
  std::chrono::milliseconds open_retry{3000};
  // Registration: the wait for the connection's entry, and after a failed exchange.
  std::chrono::milliseconds register_retry{1000};
  // The wait after a receive error before registering again.
  std::chrono::milliseconds receive_retry{1000};
  // After stop, waits on the stream (the replies to "terminate-send" and "deregister-receiver")
  // end at the latest this long after stop began: a silent connection cannot hold the stop.
  std::chrono::milliseconds stop_bound{10000};
  // Rows read per page of a re-send, and the most text that one page carries (one row at least).
  // A page's rows leave the file in one transaction once the connection has answered the mark
  // sent after them; at most resend_window pages wait for that answer at once.
  int resend_page = 100;
  std::int64_t resend_page_bytes = 1024 * 1024;
  std::size_t resend_window = 2;
  // A re-send that hears nothing from the connection this long says so (and goes on waiting: its
  // pages stay on their way as long as the stream that took them lives).
  std::chrono::milliseconds resend_patience{60000};
  // Free bytes kept on the database's disk beyond twice the largest message seen: below it the
  // disk counts as full, so that deletes and the next batch still find room for SQLite's journal.
  // Under "oldest" each batch that arrives then first deletes as many bytes of the oldest rows as
  // it brings; under any other drop behaviour the arrivals are dropped.
  std::int64_t disk_reserve = 256 * 1024;
  // Bytes of messages kept in memory while the database cannot take them; past it the buffer
  // drops by the setting's drop behaviour.
  std::int64_t keep_bound = 8'000'000;
  // Makes the engine's logger on each start; none: the agent's logger.
  std::function<internal::util::Entry()> new_log;
};

class Storer {
 public:
  enum class State { kNone, kWaiting, kReady, kExited };

  Storer(std::string connection_id, std::string conf_path, StorerOptions options = {});
  Storer(const Storer&) = delete;
  Storer& operator=(const Storer&) = delete;
  ~Storer();

  // Runs the engine when its setting is enabled; a disabled setting that names a disk removes the
  // connection's database file there. The worker must outlive the run.
  void start(types::RemoteWorker& worker);
  // Returns when both tasks have ended: at once for an engine that never started.
  void stop();

  // The setting; read and replaced only while the engine is stopped, except by the plugin's
  // readers, which the plugin serialises.
  [[nodiscard]] StorerConfEntry& Conf() { return conf_; }
  [[nodiscard]] const StorerConfEntry& Conf() const { return conf_; }
  [[nodiscard]] const std::string& ConnectionID() const { return connectionID_; }
  [[nodiscard]] const std::string& ConfPath() const { return confPath_; }

  // What the monitor reads, from any task.
  [[nodiscard]] State GetState() const { return state_.load(); }
  [[nodiscard]] static std::string StateText(State state);
  [[nodiscard]] std::int64_t BufferSize() const;
  [[nodiscard]] std::shared_ptr<database::StoreDB> DB() const { return db_.Load(); }
  [[nodiscard]] std::optional<std::int64_t> HeadTime() const;
  [[nodiscard]] std::int64_t SizeCap() const { return sizeCap_.load(); }
  // Messages dropped since the start to keep the database under its cap or its disk from filling,
  // or from memory while the database could not take them.
  [[nodiscard]] std::int64_t Dropped() const { return dropped_.load(); }

  // desiredDiskCacheSizeMB in bytes, saturated at the ends of the range.
  [[nodiscard]] static std::int64_t CapBytes(std::int64_t megabytes);

 private:
  void run();
  void receive();
  pkg::ipc::ConnnectionCliPtr registerStream();
  void deregisterStream();
  // Buffers what arrived together and, once the buffer is over its limit (or a sender waits for
  // one of them), writes it in one transaction.
  void storeMessages(std::span<const pkg::ipc::MessageData> messages, const pkg::ipc::ConnnectionCliPtr& from);
  // Writes the buffer; what cannot be written stays in it for the next try. True when written.
  // The senders that wait for a written message hear of it either way.
  bool flushLocked();
  // Drops the oldest rows until need bytes of the disk have come free, and stops early when
  // deleting frees nothing (another program took the room): what goes is what the arrivals need,
  // never the whole store. Logs and counts what went; returns the bytes freed.
  std::int64_t dropOldestLocked(database::StoreDB& db, std::int64_t need);
  void keepWithinBoundLocked(MemoryBuffer& buffer);
  // The disk's free space is under the reserve.
  [[nodiscard]] bool lowOnDisk(const database::StoreDB& db) const;
  void sendOutDB(const pkg::ipc::ConnnectionCliPtr& entry, std::uint64_t registration);
  // Sends one page of rows and the mark after them; false when the re-send should not go on.
  bool sendPage(const pkg::ipc::ConnnectionCliPtr& entry, std::uint64_t registration,
                std::span<const database::Message> rows, std::chrono::milliseconds delay);
  // The connection's answer to mark: the rows of the pages up to it leave the file, the buffer's
  // entries of those pages leave the buffer.
  void settle(std::int64_t mark);
  // Takes what arrived from the stream, in order: hand-backs are stored (or taken back), answers
  // settle their pages. True when it held the reply to "terminate-send".
  bool takeArrived(std::vector<pkg::ipc::MessageData>& arrived, const pkg::ipc::ConnnectionCliPtr& from);
  // Reads what is left on a stream whose connection has left, to the stream's end (at most until
  // the stop's bound).
  void drainToEnd(const pkg::ipc::ConnnectionCliPtr& entry);
  void sendOutBuf(const pkg::ipc::ConnnectionCliPtr& entry, std::uint64_t registration);
  void del();
  void removeDatabase();

  const std::string connectionID_;
  const std::string confPath_;
  const StorerOptions options_;
  StorerConfEntry conf_;

  // Set by start before the tasks run.
  types::RemoteWorker* worker_ = nullptr;
  internal::util::Entry log_;
  internal::task::ContextPtr ctx_;
  // Bounds the receive task's waits on the stream; ends stop_bound after stop, or with the task.
  internal::task::ContextPtr streamCtx_;

  std::mutex storeMutex_;
  pkg::ipc::AtomicPtr<database::StoreDB> db_;
  pkg::ipc::AtomicPtr<MemoryBuffer> buffer_;
  pkg::ipc::AtomicPtr<pkg::ipc::ConnnectionCli> registered_;
  // The entry that the stop asked to terminate: the receive task reads its stream up to the reply.
  pkg::ipc::AtomicPtr<pkg::ipc::ConnnectionCli> terminating_;
  // The registration that the receive task reads, numbered: the re-send's pages belong to the
  // stream of one. The entry and its number are set and read as one.
  struct Registration {
    pkg::ipc::ConnnectionCliPtr entry;
    std::uint64_t number = 0;
  };
  pkg::ipc::AtomicPtr<const Registration> registration_;
  std::uint64_t registrations_ = 0;  // the receive task's own
  std::atomic<State> state_{State::kNone};
  static constexpr std::int64_t kNoHead = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> headTime_{kNoHead};
  std::atomic<std::int64_t> sizeCap_{0};
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<std::int64_t> largest_{0};
  Resend resend_;

  internal::task::WaitGroup wg_;
  internal::task::TaskGroup tasks_;
  std::mutex lifeMutex_;
  bool running_ = false;
};

}  // namespace voq::plugin::store
