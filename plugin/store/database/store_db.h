#pragma once
// What the store-and-forward engine needs of a connection's message database.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/errors/error.h"

namespace voq::plugin::store::database {

// One stored message: a row of the table "messages".
struct Message {
  std::int64_t ID = 0;       // assigned on insert
  std::string MsgData;       // the JSON form of the whole message
  std::int64_t Mid = 0;      // the message id
  std::int64_t Created = 0;  // creation time in whole Unix seconds
};

// Every operation that touches the file reports its failure as an error: a failing disk must never
// read as an empty store, or the engine would move on and lose what it holds.
class StoreDB {
 public:
  virtual ~StoreDB() = default;
  [[nodiscard]] virtual Result<> Open() = 0;
  virtual void Close() = 0;
  [[nodiscard]] virtual Result<> Reopen() = 0;
  // Opens a closed database first.
  [[nodiscard]] virtual Result<> Store(const Message& row) = 0;
  // The rows in one transaction: all of them are written, or none. Opens a closed database first.
  [[nodiscard]] virtual Result<> StoreAll(std::span<const Message> rows) = 0;
  // The earliest row by creation time, ties in id order; none for an empty table.
  [[nodiscard]] virtual Result<std::optional<Message>> GetFirst() = 0;
  // The latest row in the same order.
  [[nodiscard]] virtual Result<std::optional<Message>> GetLast() = 0;
  // The first n rows in that order, appended to destination.
  [[nodiscard]] virtual Result<> Get(int n, std::vector<Message>& destination) = 0;
  // The same, leaving out the rows with the given ids (the rows that a re-send has on its way).
  [[nodiscard]] virtual Result<> GetExcept(int n, std::span<const std::int64_t> ids,
                                           std::vector<Message>& destination) = 0;
  // How many of the rows with the given ids are in the table.
  [[nodiscard]] virtual Result<std::int64_t> CountIDs(std::span<const std::int64_t> ids) = 0;
  // Counts the rows and remembers the count.
  [[nodiscard]] virtual Result<std::int64_t> GetCount() = 0;
  // The count remembered by the last GetCount; no query.
  [[nodiscard]] virtual std::int64_t Count() const = 0;
  // The file's size in bytes; 0 when it cannot be read.
  [[nodiscard]] virtual std::int64_t GetSize() const = 0;
  // The bytes still free for this process on the file's disk; none when unknown.
  [[nodiscard]] virtual std::optional<std::int64_t> GetFree() const = 0;
  // Deletes the row by its id (and message id, so that a reused id is never the wrong row); true
  // when a row went.
  [[nodiscard]] virtual Result<bool> Delete(const Message& row) = 0;
  // Deletes the rows the same way in one transaction; the number that went.
  [[nodiscard]] virtual Result<std::int64_t> DeleteAll(std::span<const Message> rows) = 0;
  // Changes each time the file behind the store is replaced by a fresh one (a damaged file moved
  // aside): row ids remembered from before belong to a file that is gone.
  [[nodiscard]] virtual std::uint64_t Generation() const = 0;
};

}  // namespace voq::plugin::store::database
