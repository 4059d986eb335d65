#pragma once
// A thin mapping between the store's records and SQLite tables: tables are declared once, made
// (or given missing columns) when absent, and rows are found, counted, created, saved and deleted
// by column name. Table and column names come only from the store's own declarations and are
// checked; every value travels as a bound parameter. The functions throw SQLite::Exception (or
// std::invalid_argument for a bad declaration); the store turns those into errors at its edge.
#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/sysman/users/time_text.h"

namespace voq::corvane::sysman::users {

// NULL, an integer, a real or a text.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

struct Field {
  std::string column;
  Value value;
};
// A row, or a set of "column = value" conditions joined with AND.
using Row = std::vector<Field>;

struct ColumnSpec {
  std::string name;
  std::string type;         // SQLite type name: integer, text, numeric, datetime
  std::string constraints;  // for the CREATE TABLE only: "NOT NULL UNIQUE", "PRIMARY KEY AUTOINCREMENT"
};

struct TableSpec {
  std::string name;
  std::vector<ColumnSpec> columns;
  std::string table_constraints;  // e.g. PRIMARY KEY ("user_id","role_id")
};

enum class OnConflict { Fail, Ignore };

// Creates the table when it is missing and adds the columns it lacks (SQLite cannot add a column
// with NOT NULL or UNIQUE, so added columns carry their type only).
void AutoMigrate(SQLite::Database& db, const TableSpec& table);
void DropTable(SQLite::Database& db, std::string_view table);

std::vector<Row> Find(SQLite::Database& db, std::string_view table, const std::vector<std::string>& columns,
                      const Row& conditions, std::string_view order_by = "", int limit = 0);
std::optional<Row> First(SQLite::Database& db, std::string_view table, const std::vector<std::string>& columns,
                         const Row& conditions, std::string_view order_by = "");
std::int64_t Count(SQLite::Database& db, std::string_view table, const Row& conditions);
// Inserts one row and gives its rowid (0 when a conflict was ignored).
std::int64_t Create(SQLite::Database& db, std::string_view table, const Row& values,
                    OnConflict on_conflict = OnConflict::Fail);
// Writes every given column of the row whose key column equals the given key value, and inserts
// the row when there is none.
void Save(SQLite::Database& db, std::string_view table, std::string_view key_column, const Row& values);
// Deletes the rows that meet every condition and gives their count; conditions may not be empty.
std::int64_t Delete(SQLite::Database& db, std::string_view table, const Row& conditions);
std::int64_t DeleteAll(SQLite::Database& db, std::string_view table);
// A fixed query of the store's own text with bound parameters, for the few joins.
std::vector<Row> Query(SQLite::Database& db, const std::string& sql, const std::vector<Value>& parameters);

// Reading a row's columns; a missing column or NULL gives nothing.
[[nodiscard]] const Value* ColumnValue(const Row& row, std::string_view column);
[[nodiscard]] std::optional<std::string> TextOf(const Row& row, std::string_view column);
[[nodiscard]] std::optional<std::int64_t> IntegerOf(const Row& row, std::string_view column);
[[nodiscard]] std::optional<bool> BoolOf(const Row& row, std::string_view column);
[[nodiscard]] std::optional<Time> TimeOf(const Row& row, std::string_view column);

[[nodiscard]] Value TextValue(const std::optional<std::string>& text);
[[nodiscard]] Value BoolValue(const std::optional<bool>& flag);
[[nodiscard]] Value TimeValue(const std::optional<Time>& time);

}  // namespace voq::corvane::sysman::users
