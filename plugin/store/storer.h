#pragma once
// The store-and-forward engine of one connection. It registers with the cloud connection as the
// receiver of the device-to-cloud messages that the connection cannot deliver, keeps every message
// handed back in the connection's database, deletes messages older than the time to live, keeps the
// database under its size cap, and while the connection is up sends the stored messages down the
// connection's Message stream again, oldest first.
//
// Two tasks: the main task (open, purge, the pass every 5 s, the re-sends) and the receive task
// (registration, storing, drop cycles, deregistration). The store lock serialises buffering,
// database writes, re-sends and drop cycles; lock order: store lock, database lock, the connection
// entry's send lock. The monitor reads the state, head time, buffer size and database without it.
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
#include "plugin/store/storer_conf.h"
#include "plugin/store/stream_reader.h"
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
  // A re-send that hears nothing from the connection this long gives its rows up for this pass:
  // they stay in the file and go again later.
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

  // readers is shared by the engines of one plugin: a stream's reader outlives any engine.
  Storer(std::string connection_id, std::string conf_path, std::shared_ptr<StreamReaders> readers,
         StorerOptions options = {});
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
  // Buffers what arrived together and, once the buffer is over its limit, writes it in one
  // transaction.
  void storeMessages(std::span<const pkg::ipc::MessageData> messages);
  // Writes the buffer; what cannot be written stays in it for the next try. True when written.
  bool flushLocked();
  // Drops the oldest rows until need bytes of the disk have come free, and stops early when
  // deleting frees nothing (another program took the room): what goes is what the arrivals need,
  // never the whole store. Logs and counts what went; returns the bytes freed.
  std::int64_t dropOldestLocked(database::StoreDB& db, std::int64_t need);
  void keepWithinBoundLocked(MemoryBuffer& buffer);
  // The disk's free space is under the reserve.
  [[nodiscard]] bool lowOnDisk(const database::StoreDB& db) const;
  void sendOutDB(const pkg::ipc::ConnnectionCliPtr& entry);
  // Sends one page of rows and the mark after them; false when the re-send should not go on.
  bool sendPage(const pkg::ipc::ConnnectionCliPtr& entry, std::span<const database::Message> rows,
                std::chrono::milliseconds delay);
  // Waits until no more than pages pages wait for the connection's answer; false when the engine
  // stops, the stream has gone, or the connection has said nothing for resend_patience.
  bool awaitInFlight(std::size_t pages, const pkg::ipc::ConnnectionCliPtr& entry,
                     const std::shared_ptr<StreamReader>& reader);
  // Gives up waiting for the answers: the rows stay in the file and are sent again.
  void abandonInFlight();
  // A message handed back that is one of the rows on their way: its row stays in the file instead
  // of being deleted with its page, and no second row is made. True when it was one.
  bool takeBack(const pkg::ipc::MessageData& message);
  // The connection's answer to mark: the rows of the pages up to it leave the file.
  void settle(std::int64_t mark);
  // Takes what arrived from the stream, in order: hand-backs are stored (or taken back), answers
  // settle their pages. True when it held the reply to "terminate-send".
  bool takeArrived(std::vector<pkg::ipc::MessageData>& arrived);
  // Reads what is left on a stream whose connection has left, to the stream's end (at most until
  // the stop's bound).
  void drainToEnd(const std::shared_ptr<StreamReader>& reader);
  [[nodiscard]] std::vector<std::int64_t> inFlightIDsLocked(bool with_returned) const;
  // The file beside the database that names the rows sent and not yet answered, and those answered
  // whose delete failed: a crash leaves it, and the next start says how many messages the cloud
  // may then receive twice.
  void writeSendingMarkLocked();
  // The re-sent rows whose delete failed are out of the file or given up: the mark stops naming
  // them. Under the store lock.
  void forgetUndeletedLocked();
  void countUnansweredOfLastRun(database::StoreDB& db);
  void sendOutBuf(const pkg::ipc::ConnnectionCliPtr& entry);
  void del();
  void removeDatabase();

  const std::string connectionID_;
  const std::string confPath_;
  const std::shared_ptr<StreamReaders> readers_;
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
  std::atomic<State> state_{State::kNone};
  static constexpr std::int64_t kNoHead = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> headTime_{kNoHead};
  std::atomic<std::int64_t> sizeCap_{0};
  std::atomic<std::int64_t> dropped_{0};
  std::atomic<std::int64_t> largest_{0};
  // Rows re-sent whose delete failed; while any remain, nothing more is sent from the file.
  // Under the store lock.
  std::vector<database::Message> sentUndeleted_;
  // The generation of the file that they were deleted from.
  std::uint64_t sentUndeletedGeneration_ = 0;

  // The re-send's rows on their way: sent down the stream, not yet answered by the connection.
  // The main task adds pages and rows; the receive task marks rows handed back and settles pages.
  struct InFlight {
    std::int64_t id = 0;
    std::int64_t mid = 0;
    std::int64_t created = 0;  // as in the message, Unix milliseconds
    std::size_t digest = 0;    // of the topic and data
    bool returned = false;     // handed back by the connection: it stays in the file
  };
  struct SentPage {
    std::int64_t mark = 0;
    std::uint64_t generation = 0;  // of the file the rows were read from
    std::vector<InFlight> rows;
  };
  mutable std::mutex flightMutex_;
  std::condition_variable flightChanged_;
  std::deque<SentPage> flight_;
  // The ids of sentUndeleted_, which the mark names beside the rows on their way.
  std::vector<std::int64_t> undeletedIDs_;
  // The sending mark's path; set once the database is open.
  std::string sendingMarkPath_;

  internal::task::WaitGroup wg_;
  internal::task::TaskGroup tasks_;
  std::mutex lifeMutex_;
  bool running_ = false;
};

}  // namespace voq::plugin::store
