#pragma once
// What can still be read of the table "messages" in a damaged store file, so that a store that
// moves such a file aside carries its readable messages into the fresh one instead of leaving them
// behind. The rows are read one at a time in id order, and a row that fails to read is skipped and
// counted: one damaged page costs the rows on it, not the file. When SQLite cannot read the file's
// header or its schema (both on the first page), the file is read as if it began with the header,
// or the whole first page, that this store writes (the file's bytes are never changed); the
// messages' pages behind them are usually intact.
// The rows go to the caller in parts as they are read, so that a file as large as the store's whole
// cache never has to fit in memory.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "plugin/store/database/store_db.h"

namespace voq::plugin::store::database {

// The most rows that one part holds.
inline constexpr std::size_t kSalvagePartRows = 500;

// Takes a part of the readable rows, in id order with their ids as they were in the damaged file,
// and says whether to go on. Once it says no, the rows that follow are read only to be counted.
using SalvageSink = std::function<bool(std::span<const Message>)>;

struct SalvagedRows {
  std::int64_t taken = 0;       // rows in the parts that the sink took
  std::int64_t refused = 0;     // readable rows that it did not take: the part it refused and the rest
  std::int64_t unreadable = 0;  // rows (ids) that failed to read
  bool opened = false;          // the table could be read at all
};

// Reads the damaged file at path, handing its readable rows to sink; never throws (a sink that
// throws refuses its part), never writes to the file.
[[nodiscard]] SalvagedRows SalvageRows(const std::string& path, const SalvageSink& sink);

}  // namespace voq::plugin::store::database
