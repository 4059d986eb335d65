#pragma once
// What the store must remember of its re-send, between sending a message and letting it go.
//
// The re-send goes in pages: a run of messages down the registered connection's Message stream,
// then a mark ("sent-check" with the page's number). The connection answers the mark ("sent-ok")
// once it has dealt with every message before it: published with the cloud's acknowledgement,
// handed back, or dropped and counted. Each re-sent row carries its row id, so that a hand-back of
// it is matched exactly.
//
// A row of the file goes through these states:
//   stored     in the file, not on its way: the next page may take it.
//   named      about to go: its id is in the sending mark beside the file before it is sent, so
//              that a crash from here on makes the next start count it as maybe received twice.
//   on its way sent down the stream of one registration, in one page.
//   returned   handed back by the connection (its link fell): it stays in the file as it is, no
//              second copy is made, and it is no longer named.
//   gone       its page was answered: the rows of the page not returned leave the file in one
//              transaction, and only then are they forgotten.
//   undeleted  answered, but the delete failed: still named, never sent again, deleted again on
//              every pass until it goes (the re-send from the file waits for that).
//   abandoned  the stream that took its page ended before the answer (the connection left): the
//              row stays in the file, stored again, and goes on the next registration's stream.
// A page waits for its answer as long as the stream that took it lives, however slow the link:
// its rows are never sent a second time while the first copies are still on their way. Pages are
// answered in order; at most a few wait at once, so memory stays flat whatever the backlog.
//
// A batch of the memory buffer (messages the file could not take) goes the same way, in a page of
// its own: its entries leave the buffer when the page is answered, not when they are sent.
//
// A damaged file replaced by a fresh one (a new generation of the database) makes the row ids of
// the old one meaningless: pages and undeleted rows of another generation delete nothing.
//
// Thread safety: every operation takes the unit's lock; Wait blocks on it. The main task sends and
// waits, the receive task takes back, answers and abandons.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/task/context.h"
#include "internal/util/log.h"
#include "plugin/store/database/store_db.h"

namespace voq::plugin::store {

class Resend {
 public:
  // What an answer lets go: the rows to delete and the buffer entries to release.
  struct Answered {
    std::vector<database::Message> rows;
    std::vector<std::uint64_t> buffered;
  };

  Resend() = default;
  Resend(const Resend&) = delete;
  Resend& operator=(const Resend&) = delete;

  // Forgets everything (a new run of the engine) and logs through log.
  void Reset(internal::util::Entry log);
  // The sending mark beside the database file; set once the file is open.
  void SetMarkFile(std::string path);
  // Reads the mark a crashed or stopped run left, says how many of its rows are still in the file
  // (they go again: the cloud may receive them twice) and removes it. Only a regular file is read.
  void CountLastRun(database::StoreDB& db);

  // A new page on the stream of registration, of rows read from the file's generation: the rows
  // are named before any goes. Returns the page's mark.
  std::int64_t OpenPage(std::uint64_t registration, std::uint64_t generation, std::span<const database::Message> rows);
  // A new page of memory buffer entries (by their sequence numbers).
  std::int64_t OpenBatch(std::uint64_t registration, std::vector<std::uint64_t> buffered);
  // The row is about to be sent in the page; NotSent takes it back when the send failed.
  void OnItsWay(std::int64_t mark, std::int64_t row_id, std::int64_t mid);
  void NotSent(std::int64_t mark, std::int64_t row_id);
  // After the page's last send: false when nothing of it went (the page is dropped, its rows
  // unnamed); then its mark is sent.
  bool Close(std::int64_t mark);
  // The mark could not be sent: no answer will come, the page is given up (its rows stay stored).
  void Drop(std::int64_t mark);

  // A message handed back by the connection: true when it is a row on its way (it stays in the
  // file as it is), matched by its row id.
  bool TakeBack(std::int64_t row_id);
  // What the answer to mark lets go: the pages up to it, rows of the given generation that were
  // not returned. Nothing is forgotten yet: Settle does, once the rows have left the file.
  [[nodiscard]] Answered Collect(std::int64_t mark, std::uint64_t generation) const;
  // The pages up to mark are settled; undeleted are those of its rows whose delete failed: they
  // stay named and hold the re-send until a later delete succeeds.
  void Settle(std::int64_t mark, std::span<const database::Message> undeleted, std::uint64_t generation);
  // The stream of registration ended; what it still held has been read. Its pages are given up.
  void Abandon(std::uint64_t registration);

  // Waits until at most pages pages wait for their answer. False when the context ended first, or
  // a page of registration was abandoned meanwhile (the stream ended). While nothing is answered
  // for patience, says so once each time.
  bool Wait(std::size_t pages, std::uint64_t registration, const internal::task::ContextPtr& context,
            std::chrono::milliseconds patience);
  // The ids of the rows on their way, returned ones included: the next page leaves them out.
  [[nodiscard]] std::vector<std::int64_t> OnTheirWay() const;
  [[nodiscard]] std::size_t Pages() const;

  // The undeleted rows, when they belong to generation; rows of an older file are forgotten (with
  // a log line) and none are returned.
  [[nodiscard]] std::vector<database::Message> Undeleted(std::uint64_t generation);
  void DeletedAtLast();

 private:
  struct Row {
    std::int64_t id = 0;
    std::int64_t mid = 0;
    bool returned = false;
  };
  struct Page {
    std::int64_t mark = 0;
    std::uint64_t registration = 0;
    std::uint64_t generation = 0;
    std::vector<Row> named;  // named before the first send
    std::vector<Row> rows;   // sent
    std::vector<std::uint64_t> buffered;
  };

  Page* find(std::int64_t mark);
  void writeMarkLocked();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  internal::util::Entry log_;
  std::string markPath_;
  std::deque<Page> pages_;
  std::vector<database::Message> undeleted_;
  std::uint64_t undeletedGeneration_ = 0;
  // Bumped by every answer and abandonment: what Wait watches for progress.
  std::uint64_t progress_ = 0;
  std::uint64_t abandoned_ = 0;
};

}  // namespace voq::plugin::store
