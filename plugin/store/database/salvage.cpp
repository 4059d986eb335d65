#include "plugin/store/database/salvage.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/path_escape.h"
#include "plugin/store/database/sqlite_db.h"
#include "plugin/store/database/time_text.h"

namespace voq::plugin::store::database {
namespace {

constexpr std::size_t kSalvageHeaderSize = 100;

void SalvagePut32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

// SQLite's file header as this store writes it (rollback journal, UTF-8, no reserved bytes), for
// a file of file_size bytes in pages of page_size.
std::vector<unsigned char> SalvageHeader(int page_size, std::int64_t file_size) {
  std::vector<unsigned char> header(kSalvageHeaderSize);
  auto put32 = [&](std::size_t at, std::uint32_t value) { SalvagePut32(header, at, value); };
  std::memcpy(header.data(), "SQLite format 3", 16);  // with its terminating zero
  const int encoded_size = page_size == 65536 ? 1 : page_size;
  header[16] = static_cast<unsigned char>(encoded_size >> 8);
  header[17] = static_cast<unsigned char>(encoded_size & 0xff);
  header[18] = 1;   // write version: rollback journal
  header[19] = 1;   // read version
  header[21] = 64;  // payload fractions, fixed by the format
  header[22] = 32;
  header[23] = 32;
  put32(24, 1);  // change counter; equal to "version valid for" so that the page count holds
  put32(28, static_cast<std::uint32_t>(file_size / page_size));
  put32(40, 1);  // schema cookie
  put32(44, 4);  // schema format
  put32(56, 1);  // text encoding UTF-8
  put32(92, 1);
  put32(96, SQLITE_VERSION_NUMBER);
  return header;
}

// The first page of a file that this store makes, in pages of page_size, for a file of file_size
// bytes: the header and the schema, whose table and index lie on the same pages in every such file.
std::optional<std::vector<unsigned char>> SalvageFirstPage(int page_size, std::int64_t file_size) {
  try {
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA page_size = " + std::to_string(page_size));
    db.exec("PRAGMA auto_vacuum = FULL");
    CreateMessageSchema(db);
    sqlite3_int64 size = 0;
    unsigned char* bytes = sqlite3_serialize(db.getHandle(), "main", &size, 0);
    if (bytes == nullptr) return std::nullopt;
    std::vector<unsigned char> page(bytes, bytes + std::min<sqlite3_int64>(size, page_size));
    sqlite3_free(bytes);
    if (page.size() != static_cast<std::size_t>(page_size)) return std::nullopt;
    SalvagePut32(page, 28, static_cast<std::uint32_t>(file_size / page_size));
    return page;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A VFS over the default one that shows SQLite rebuilt bytes (a header, or a whole first page) in
// place of the main file's first bytes, reading everything else from the file as it is. It refuses
// to write the main file.
// It copies the default VFS's methods and replaces only the open; the unix VFS's other methods
// depend on nothing of their VFS argument but what the copy keeps.
class SalvageHeaderVfs {
 public:
  explicit SalvageHeaderVfs(std::vector<unsigned char> front)
      : front_(std::move(front)), name_("voq-salvage-" + std::to_string(reinterpret_cast<std::uintptr_t>(this))) {
    real_ = sqlite3_vfs_find(nullptr);
    if (real_ == nullptr) return;
    vfs_ = *real_;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.pNext = nullptr;
    vfs_.zName = name_.c_str();
    vfs_.pAppData = this;
    vfs_.xOpen = &SalvageHeaderVfs::Open;
    registered_ = sqlite3_vfs_register(&vfs_, 0) == SQLITE_OK;
  }
  SalvageHeaderVfs(const SalvageHeaderVfs&) = delete;
  SalvageHeaderVfs& operator=(const SalvageHeaderVfs&) = delete;
  ~SalvageHeaderVfs() {
    if (registered_) sqlite3_vfs_unregister(&vfs_);
  }

  [[nodiscard]] bool Registered() const { return registered_; }
  [[nodiscard]] const std::string& Name() const { return name_; }

 private:
  // Our part of an open file; the default VFS's part follows it.
  struct File {
    sqlite3_file base;
    const std::vector<unsigned char>* front;  // for the main database file only
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static File* Of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
  static sqlite3_file* Real(sqlite3_file* file) { return Of(file)->real(); }

  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<SalvageHeaderVfs*>(vfs->pAppData);
    File* ours = Of(file);
    ours->base.pMethods = nullptr;
    ours->front = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? &self->front_ : nullptr;
    const int rc = self->real_->xOpen(self->real_, name, ours->real(), flags, out_flags);
    if (rc == SQLITE_OK) ours->base.pMethods = &kMethods;
    return rc;
  }
  static int Close(sqlite3_file* file) {
    sqlite3_file* real = Real(file);
    return real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
  }
  static int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    sqlite3_file* real = Real(file);
    const int rc = real->pMethods->xRead(real, buffer, amount, offset);
    const std::vector<unsigned char>* front = Of(file)->front;
    const auto front_size = front != nullptr ? static_cast<sqlite3_int64>(front->size()) : 0;
    if (offset < front_size && (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ)) {
      const auto count = std::min<sqlite3_int64>(front_size - offset, amount);
      std::memcpy(buffer, front->data() + offset, static_cast<std::size_t>(count));
    }
    return rc;
  }
  static int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    if (Of(file)->front != nullptr) return SQLITE_READONLY;
    sqlite3_file* real = Real(file);
    return real->pMethods->xWrite(real, data, amount, offset);
  }
  static int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    if (Of(file)->front != nullptr) return SQLITE_READONLY;
    sqlite3_file* real = Real(file);
    return real->pMethods->xTruncate(real, size);
  }
  // The default VFS's method of the same slot, on its part of the file.
  template <auto Method, class... Args>
  static int Forward(sqlite3_file* file, Args... arguments) {
    sqlite3_file* real = Real(file);
    return (real->pMethods->*Method)(real, arguments...);
  }

  // Version 1: no shared memory and no memory mapping, so every read passes through Read.
  static constexpr sqlite3_io_methods kMethods = {
      .iVersion = 1,
      .xClose = &Close,
      .xRead = &Read,
      .xWrite = &Write,
      .xTruncate = &Truncate,
      .xSync = &Forward<&sqlite3_io_methods::xSync, int>,
      .xFileSize = &Forward<&sqlite3_io_methods::xFileSize, sqlite3_int64*>,
      .xLock = &Forward<&sqlite3_io_methods::xLock, int>,
      .xUnlock = &Forward<&sqlite3_io_methods::xUnlock, int>,
      .xCheckReservedLock = &Forward<&sqlite3_io_methods::xCheckReservedLock, int*>,
      .xFileControl = &Forward<&sqlite3_io_methods::xFileControl, int, void*>,
      .xSectorSize = &Forward<&sqlite3_io_methods::xSectorSize>,
      .xDeviceCharacteristics = &Forward<&sqlite3_io_methods::xDeviceCharacteristics>,
      .xShmMap = nullptr,
      .xShmLock = nullptr,
      .xShmBarrier = nullptr,
      .xShmUnmap = nullptr,
      .xFetch = nullptr,
      .xUnfetch = nullptr};

  const std::vector<unsigned char> front_;
  const std::string name_;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  bool registered_ = false;
};

// A file name as a URI path: each segment escaped as the agent escapes a URL's path segments.
std::string SalvageUri(const std::string& path) {
  std::string uri = "file:";
  std::string_view rest = path;
  for (;;) {
    const std::size_t slash = rest.find('/');
    uri += internal::util::EscapeSegment(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    uri += '/';
    rest.remove_prefix(slash + 1);
  }
  // Immutable: no locks and no journal, so nothing is written beside the file either.
  return uri + "?immutable=1";
}

bool SalvageHasTable(SQLite::Database& db) {
  return db.execAndGet(R"(SELECT count(*) FROM "sqlite_schema" WHERE "type" = 'table' AND "name" = 'messages')")
             .getInt() == 1;
}

// The highest id the table holds or held, from whichever of the two places still reads.
std::optional<std::int64_t> SalvageLastIDIn(SQLite::Database& db) {
  std::optional<std::int64_t> last;
  for (const char* sql :
       {R"(SELECT max("id") FROM "messages")", R"(SELECT "seq" FROM "sqlite_sequence" WHERE "name" = 'messages')"}) {
    try {
      SQLite::Statement query(db, sql);
      if (query.executeStep() && !query.getColumn(0).isNull()) {
        last = std::max(last.value_or(std::numeric_limits<std::int64_t>::min()), query.getColumn(0).getInt64());
      }
    } catch (const std::exception&) {
    }
  }
  return last;
}

// The row a step stopped at; none when its columns do not read. A stored message always has its
// JSON text, so an empty one is a text that SQLite could not read (a damaged overflow page).
std::optional<Message> SalvageRow(SQLite::Statement& query) {
  try {
    Message row;
    row.ID = query.getColumn(0).getInt64();
    row.MsgData = query.getColumn(1).getString();
    row.Mid = query.getColumn(2).getInt64();
    row.Created = ParseDatabaseTime(query.getColumn(3).getString()).value_or(0);
    if (row.MsgData.empty()) return std::nullopt;
    return row;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool SalvageDone(const internal::task::ContextPtr& ctx) {
  return ctx != nullptr && ctx->done();
}

// Gathers the walk's rows into parts for the sink, until it refuses one.
class SalvagePartStream {
 public:
  SalvagePartStream(const SalvageSink& sink, SalvagedRows& out) : sink_(sink), out_(out) {}

  [[nodiscard]] bool Refused() const { return refused_; }
  void Take(Message row) {
    if (refused_) return;
    part_.push_back(std::move(row));
    // The ids that failed before this row are settled with it.
    unreadableAtLast_ = out_.unreadable;
    if (part_.size() >= kSalvagePartRows) Flush();
  }
  void Flush() {
    if (part_.empty() || refused_) return;
    const auto count = static_cast<std::int64_t>(part_.size());
    bool went_in = false;
    try {
      went_in = sink_(SalvagePart{.rows = std::span<const Message>(part_), .unreadable = unreadableAtLast_});
    } catch (const std::exception&) {
    }
    (went_in ? out_.taken : out_.refused) += count;
    refused_ = !went_in;
    part_.clear();
  }

 private:
  const SalvageSink& sink_;
  SalvagedRows& out_;
  std::vector<Message> part_;
  std::int64_t unreadableAtLast_ = 0;
  bool refused_ = false;
};

// Walks the table in id order from after_id on. A failing range read switches to reading id after
// id, each failure counted, until a row reads again; ids beyond the last known one are not tried.
// A read that fails because the context ended says nothing about its row: the walk just ends.
void SalvageWalk(SQLite::Database& db, std::int64_t after_id, const internal::task::ContextPtr& ctx,
                 SalvagePartStream& stream, SalvagedRows& out) {
  // However damaged the file, the walk ends: one lookup per id at most, within a budget.
  constexpr std::int64_t kLookupBudget = 1'000'000;
  const auto stopping = [&] {
    if (SalvageDone(ctx)) out.stopped = true;
    return out.stopped;
  };
  const auto last = SalvageLastIDIn(db);
  if (last) out.opened = true;
  SQLite::Statement next(
      db, R"(SELECT "id", "msgData", "mid", "created" FROM "messages" WHERE "id" > ? ORDER BY "id" LIMIT 1)");
  SQLite::Statement at(db, R"(SELECT "id", "msgData", "mid", "created" FROM "messages" WHERE "id" = ?)");
  std::int64_t cursor = std::max<std::int64_t>(after_id, 0);  // ids start at 1
  std::int64_t lookups = 0;
  while (lookups++ < kLookupBudget && !stream.Refused() && !stopping()) {
    try {
      // A statement whose last step failed reports that failure again when it is reset: the reset
      // is not the read, so its answer is not taken as one.
      (void)next.tryReset();
      next.bind(1, static_cast<int64_t>(cursor));
      const bool found = next.executeStep();
      out.opened = true;
      if (!found) return;
      const std::int64_t id = next.getColumn(0).getInt64();
      if (id <= cursor) return;
      if (auto row = SalvageRow(next)) {
        stream.Take(std::move(*row));
      } else if (stopping()) {
        return;
      } else {
        ++out.unreadable;
      }
      cursor = id;
      continue;
    } catch (const std::exception&) {
    }
    if (stopping()) return;
    // Id by id past the damage, until one reads (found or not there) and the walk can range again.
    while (true) {
      if (cursor == std::numeric_limits<std::int64_t>::max() || !last || cursor >= *last) return;
      if (lookups++ >= kLookupBudget || stopping()) return;
      const std::int64_t id = cursor + 1;
      try {
        (void)at.tryReset();
        at.bind(1, static_cast<int64_t>(id));
        const bool found = at.executeStep();
        cursor = id;
        if (!found) continue;  // a gap: the walk goes on id by id
        if (auto row = SalvageRow(at)) {
          stream.Take(std::move(*row));
          break;
        }
      } catch (const std::exception&) {
      }
      if (stopping()) return;
      cursor = id;
      ++out.unreadable;
    }
  }
}

// The walk, where even its statements may fail to prepare; the last part goes to the sink too.
void SalvageWalkAll(SQLite::Database& db, std::int64_t after_id, const internal::task::ContextPtr& ctx,
                    const SalvageSink& sink, SalvagedRows& out) {
  SalvagePartStream stream(sink, out);
  try {
    SalvageWalk(db, after_id, ctx, stream, out);
  } catch (const std::exception&) {
  }
  stream.Flush();
}

// Opens the damaged file as it is, then, where its header or its schema does not read, as if it
// began with the store's own header, then its own first page, for each page size that the file's
// length allows, the store's default first; the messages' pages are read as they are. Each reading
// that finds the table goes to read, until read says it is done with the file. A running read of
// the file is interrupted when the context ends, and no further reading is tried.
template <class Read>
void SalvageReadings(const std::string& path, const internal::task::ContextPtr& ctx, Read&& read) {
  const auto read_interruptibly = [&](SQLite::Database& db) {
    // Ends before the database closes, and waits for an interrupt that is running: SQLite must not
    // be interrupted on a closed handle.
    internal::task::Context::Hook interrupt;
    if (ctx != nullptr) interrupt = ctx->on_cancel([handle = db.getHandle()] { sqlite3_interrupt(handle); });
    return SalvageHasTable(db) && read(db);
  };
  try {
    // Read-write, so that SQLite rolls back a transaction that a crash left in the journal beside.
    SQLite::Database db(path, SQLite::OPEN_READWRITE, 0);
    if (read_interruptibly(db)) return;
  } catch (const std::exception&) {
  }
  std::error_code error;
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path, error));
  if (error || size <= 0) return;
  constexpr std::array<int, 8> kPageSizes{4096, 1024, 2048, 8192, 16384, 32768, 65536, 512};
  for (const bool whole_page : {false, true}) {
    for (const int page_size : kPageSizes) {
      if (SalvageDone(ctx)) return;
      if (size % page_size != 0) continue;
      auto front = whole_page ? SalvageFirstPage(page_size, size) : SalvageHeader(page_size, size);
      if (!front) continue;
      SalvageHeaderVfs vfs(std::move(*front));
      if (!vfs.Registered()) return;
      try {
        SQLite::Database db(SalvageUri(path), SQLite::OPEN_READONLY | SQLite::OPEN_URI, 0, vfs.Name());
        if (read_interruptibly(db)) return;
      } catch (const std::exception&) {
      }
    }
  }
}

}  // namespace

SalvagedRows SalvageRows(const std::string& path, const SalvageSink& sink, std::int64_t after_id,
                         const internal::task::ContextPtr& ctx) {
  SalvagedRows out;
  SalvageReadings(path, ctx, [&](SQLite::Database& db) {
    SalvageWalkAll(db, after_id, ctx, sink, out);
    // An attempt that finds the table but cannot read it is no success: the next one may.
    return out.opened || out.stopped;
  });
  if (SalvageDone(ctx) && !out.opened) out.stopped = true;
  return out;
}

std::optional<std::int64_t> SalvageLastID(const std::string& path) {
  std::optional<std::int64_t> last;
  SalvageReadings(path, nullptr, [&](SQLite::Database& db) {
    last = SalvageLastIDIn(db);
    return last.has_value();
  });
  return last;
}

}  // namespace voq::plugin::store::database
