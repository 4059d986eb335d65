#pragma once
// What can still be read of the table "messages" in a damaged store file, so that a store that
// moves such a file aside carries its readable messages into the fresh one instead of leaving them
// behind. The rows are read one at a time in id order, and a row that fails to read is skipped and
// counted: one damaged page costs the rows on it, not the file. When SQLite cannot read the file's
// header or its schema (both on the first page), the file is read as if it began with the header,
// or the whole first page, that this store writes (the file's bytes are never changed); the
// messages' pages behind them are usually intact.
// The rows go to the caller in parts as they are read, so that a file as large as the store's whole
// cache never has to fit in memory, and a walk may start after any id, so that a carry-over cut
// short goes on where it stopped.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "internal/task/context.h"
#include "plugin/store/database/store_db.h"

namespace voq::plugin::store::database {

// The most rows that one part holds.
inline constexpr std::size_t kSalvagePartRows = 500;

// A part of the readable rows, in id order with their ids as they were in the damaged file, and the
// number of ids before its last row that failed to read since the walk began: what the walk has
// settled up to that row, for a caller that records how far it got.
struct SalvagePart {
  std::span<const Message> rows;
  std::int64_t unreadable = 0;
};

// Takes a part and says whether it went in. A part that did not go in ends the walk: the rows from
// it on are left for a later walk.
using SalvageSink = std::function<bool(const SalvagePart&)>;

struct SalvagedRows {
  std::int64_t taken = 0;       // rows in the parts that the sink took
  std::int64_t refused = 0;     // rows in the part that it did not take
  std::int64_t unreadable = 0;  // rows (ids) that failed to read
  bool opened = false;          // the table could be read at all
  bool stopped = false;         // the context ended the walk before it reached the end
};

// Reads the rows with ids above after_id of the damaged file at path, handing them to sink; never
// throws (a sink that throws refuses its part). It writes to the file only to roll back a
// transaction that a crash left in the file's journal. The context's end stops the walk between two
// rows and interrupts a read that is running; the rows read until then still go to the sink.
[[nodiscard]] SalvagedRows SalvageRows(const std::string& path, const SalvageSink& sink, std::int64_t after_id = 0,
                                       const internal::task::ContextPtr& ctx = nullptr);

// The highest id that the damaged file's table holds or held, read the way SalvageRows reads; none
// when nothing says.
[[nodiscard]] std::optional<std::int64_t> SalvageLastID(const std::string& path);

}  // namespace voq::plugin::store::database
