#pragma once
// What can still be read of the table "messages" in a damaged store file, so that a store that
// moves such a file aside carries its readable messages into the fresh one instead of leaving them
// behind. The rows are read one at a time in id order, and a row that fails to read is skipped and
// counted: one damaged page costs the rows on it, not the file. When SQLite cannot read the file's
// header or its schema (both on the first page), the file is read as if it began with the header,
// or the whole first page, that this store writes (the file's bytes are never changed); the
// messages' pages behind them are usually intact.
#include <cstdint>
#include <string>
#include <vector>

#include "plugin/store/database/store_db.h"

namespace voq::plugin::store::database {

struct SalvagedRows {
  std::vector<Message> rows;    // in id order, their ids as they were in the damaged file
  std::int64_t unreadable = 0;  // rows (ids) that failed to read
  bool opened = false;          // the table could be read at all
};

// Reads the damaged file at path; never throws, never writes to it.
[[nodiscard]] SalvagedRows SalvageRows(const std::string& path);

}  // namespace voq::plugin::store::database
