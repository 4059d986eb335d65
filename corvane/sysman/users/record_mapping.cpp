/*
 * Builds and runs the SQL for simple table operations, with rows held as lists of column and value
 * pairs. Table and column names are checked and quoted into the text, while values travel as bound
 * parameters, so the order of the placeholders must match the order of binding. Results come back
 * through ReadRows, and the ...Of readers turn single columns into optional C++ values. Errors are
 * thrown, not returned; WithDB is one place that catches them.
 */
#include "corvane/sysman/users/record_mapping.h"

#include <SQLiteCpp/Statement.h>

#include <cctype>
#include <set>
#include <stdexcept>

namespace voq::corvane::sysman::users {
namespace {

// Names are never outside input, but a slip in a declaration must not turn into SQL text.
const std::string& CheckedName(const std::string& name) {
  // An empty name or one such as "2fa" is refused. The casts matter because the character tests
  // are undefined for negative char values.
  bool ok = !name.empty() && !std::isdigit(static_cast<unsigned char>(name.front()));
  for (const char c : name) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
  if (!ok) throw std::invalid_argument("invalid table or column name: " + name);
  return name;
}

std::string Quoted(std::string_view name) {
  // CheckedName returns a reference to the temporary string, which lives until this whole
  // expression is done. The quotes let a reserved word such as "order" serve as a name.
  return "\"" + CheckedName(std::string(name)) + "\"";
}

std::string OrderClause(std::string_view order_by) {
  if (order_by.empty()) return "";
  std::string column(order_by);
  std::string direction;
  // Accepts one column with an optional direction: "id DESC" splits at index 2 and gives ORDER BY
  // "id" DESC. Lower-case "desc" throws, and so does "a, b", whose part after the blank is taken
  // as the direction.
  if (const auto blank = column.find(' '); blank != std::string::npos) {
    direction = column.substr(blank + 1);
    column.resize(blank);
    if (direction != "ASC" && direction != "DESC") throw std::invalid_argument("invalid order: " + direction);
  }
  return " ORDER BY " + Quoted(column) + (direction.empty() ? "" : " " + direction);
}

// No conditions give no WHERE at all, so the statement covers the whole table. A null value never
// matches, because in SQL `= NULL` is not true for any row.
std::string WhereClause(const Row& conditions) {
  std::string text;
  for (const auto& condition : conditions) {
    text += text.empty() ? " WHERE " : " AND ";
    text += Quoted(condition.column) + " = ?";
  }
  return text;
}

void Bind(SQLite::Statement& statement, int index, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // Binding without a value stores NULL.
          statement.bind(index);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          statement.bind(index, static_cast<int64_t>(v));
        } else {
          statement.bind(index, v);
        }
      },
      value);
}

// SQLite numbers parameters from 1, not 0.
void BindAll(SQLite::Statement& statement, const Row& fields, int first = 1) {
  for (const auto& field : fields) Bind(statement, first++, field.value);
}

// SQLite types each value rather than the column, so one column can yield different alternatives
// from row to row. Whatever is not a number or NULL is read as a string.
Value ReadColumn(const SQLite::Column& column) {
  if (column.isInteger()) return static_cast<std::int64_t>(column.getInt64());
  if (column.isFloat()) return column.getDouble();
  if (column.isNull()) return std::monostate{};
  return column.getString();
}

std::vector<Row> ReadRows(SQLite::Statement& statement) {
  std::vector<Row> rows;
  while (statement.executeStep()) {
    Row row;
    for (int i = 0; i < statement.getColumnCount(); ++i) {
      row.push_back({statement.getColumnName(i), ReadColumn(statement.getColumn(i))});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

void AutoMigrate(SQLite::Database& db, const TableSpec& table) {
  std::set<std::string> existing;
  {
    // The table function allows the name to be bound, and it gives no rows for a table that does
    // not exist. The enclosing block ends this statement before the schema is changed.
    SQLite::Statement columns(db, "SELECT name FROM pragma_table_info(?)");
    columns.bind(1, CheckedName(table.name));
    while (columns.executeStep()) existing.insert(columns.getColumn(0).getString());
  }
  // A table has at least one column, so an empty set means that it is not there yet.
  if (existing.empty()) {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + Quoted(table.name) + " (";
    bool first = true;
    for (const auto& column : table.columns) {
      sql += (first ? "" : ", ") + Quoted(column.name) + " " + column.type;
      if (!column.constraints.empty()) sql += " " + column.constraints;
      first = false;
    }
    if (!table.table_constraints.empty()) sql += ", " + table.table_constraints;
    db.exec(sql + ")");
    return;
  }
  for (const auto& column : table.columns) {
    if (existing.contains(column.name)) continue;
    // The new column gets its type but not its declared constraints: SQLite refuses PRIMARY KEY
    // and UNIQUE here, and NOT NULL without a default. Existing rows hold NULL in it. Stored
    // columns that the declaration lacks, or whose type differs, are left alone.
    db.exec("ALTER TABLE " + Quoted(table.name) + " ADD COLUMN " + Quoted(column.name) + " " + column.type);
  }
}

void DropTable(SQLite::Database& db, std::string_view table) {
  db.exec("DROP TABLE IF EXISTS " + Quoted(table));
}

std::vector<Row> Find(SQLite::Database& db, std::string_view table, const std::vector<std::string>& columns,
                      const Row& conditions, std::string_view order_by, int limit) {
  std::string list;
  for (const auto& column : columns) list += (list.empty() ? "" : ", ") + Quoted(column);
  // Columns {id, name}, a condition on id, order "id DESC" and limit 1 give SELECT "id", "name"
  // FROM "permissions" WHERE "id" = ? ORDER BY "id" DESC LIMIT 1 for that table. No columns means
  // all of them.
  std::string sql = "SELECT " + (list.empty() ? std::string("*") : list) + " FROM " + Quoted(table) +
                    WhereClause(conditions) + OrderClause(order_by);
  // Zero or a negative limit means no limit.
  if (limit > 0) sql += " LIMIT " + std::to_string(limit);
  SQLite::Statement statement(db, sql);
  BindAll(statement, conditions);
  return ReadRows(statement);
}

std::optional<Row> First(SQLite::Database& db, std::string_view table, const std::vector<std::string>& columns,
                         const Row& conditions, std::string_view order_by) {
  // The limit lets SQLite stop after one row; without an order, which match that is stays open.
  auto rows = Find(db, table, columns, conditions, order_by, 1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::int64_t Count(SQLite::Database& db, std::string_view table, const Row& conditions) {
  SQLite::Statement statement(db, "SELECT count(*) FROM " + Quoted(table) + WhereClause(conditions));
  BindAll(statement, conditions);
  // An aggregate without grouping gives exactly one row, even for an empty table, so a single step
  // is enough.
  statement.executeStep();
  return statement.getColumn(0).getInt64();
}

std::int64_t Create(SQLite::Database& db, std::string_view table, const Row& values, OnConflict on_conflict) {
  std::string names, marks;
  for (const auto& field : values) {
    names += (names.empty() ? "" : ", ") + Quoted(field.column);
    marks += marks.empty() ? "?" : ", ?";
  }
  // With Ignore, a row that breaks a uniqueness rule is skipped quietly; the plain form throws
  // instead.
  const std::string verb = on_conflict == OnConflict::Ignore ? "INSERT OR IGNORE INTO " : "INSERT INTO ";
  SQLite::Statement statement(db, verb + Quoted(table) + " (" + names + ") VALUES (" + marks + ")");
  BindAll(statement, values);
  // The row id belongs to the connection and would still name an earlier insert, so a skipped row
  // has to be told apart by its change count and returns 0.
  if (statement.exec() == 0) return 0;
  return db.getLastInsertRowid();
}

// Updates the row with this key and inserts it only when none matched. Columns that are not in
// values keep their stored content, which a replacing insert would lose.
void Save(SQLite::Database& db, std::string_view table, std::string_view key_column, const Row& values) {
  const Value* key = ColumnValue(values, key_column);
  if (key == nullptr) throw std::invalid_argument("save without key column");
  std::string assignments;
  for (const auto& field : values) {
    assignments += (assignments.empty() ? "" : ", ") + Quoted(field.column) + " = ?";
  }
  SQLite::Statement update(db,
                           "UPDATE " + Quoted(table) + " SET " + assignments + " WHERE " + Quoted(key_column) + " = ?");
  BindAll(update, values);
  // The key is bound a second time, after the assignments: with three values it is parameter 4.
  Bind(update, static_cast<int>(values.size()) + 1, *key);
  // SQLite counts matched rows even when nothing in them differs, so 0 really means the key is
  // absent. A null key matches nothing and leads to an insert.
  if (update.exec() == 0) Create(db, table, values);
}

std::int64_t Delete(SQLite::Database& db, std::string_view table, const Row& conditions) {
  // Without conditions the WHERE clause would be empty and every row would go; DeleteAll is the
  // explicit way to ask for that.
  if (conditions.empty()) throw std::invalid_argument("delete without conditions");
  SQLite::Statement statement(db, "DELETE FROM " + Quoted(table) + WhereClause(conditions));
  BindAll(statement, conditions);
  return statement.exec();
}

std::int64_t DeleteAll(SQLite::Database& db, std::string_view table) {
  return db.exec("DELETE FROM " + Quoted(table));
}

std::vector<Row> Query(SQLite::Database& db, const std::string& sql, const std::vector<Value>& parameters) {
  // This text runs as given, without the name check, so changing values belong in parameters,
  // bound in order from 1.
  SQLite::Statement statement(db, sql);
  int index = 1;
  for (const auto& parameter : parameters) Bind(statement, index++, parameter);
  return ReadRows(statement);
}

// A null pointer means the row has no such column, while a stored NULL gives a pointer to an empty
// value. The pointer is into the row and is valid only while the row stays unchanged.
const Value* ColumnValue(const Row& row, std::string_view column) {
  for (const auto& field : row) {
    if (field.column == column) return &field.value;
  }
  return nullptr;
}

std::optional<std::string> TextOf(const Row& row, std::string_view column) {
  const Value* value = ColumnValue(row, column);
  if (value == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(value)) return *text;
  // Whole numbers are accepted as text, so 42 reads as "42"; reals and NULL give nothing.
  if (const auto* number = std::get_if<std::int64_t>(value)) return std::to_string(*number);
  return std::nullopt;
}

std::optional<std::int64_t> IntegerOf(const Row& row, std::string_view column) {
  const Value* value = ColumnValue(row, column);
  if (value == nullptr) return std::nullopt;
  if (const auto* number = std::get_if<std::int64_t>(value)) return *number;
  // The fraction is cut off, so 2.9 gives 2 and -2.9 gives -2. Text is not parsed, not even "42".
  if (const auto* real = std::get_if<double>(value)) return static_cast<std::int64_t>(*real);
  return std::nullopt;
}

std::optional<bool> BoolOf(const Row& row, std::string_view column) {
  const Value* value = ColumnValue(row, column);
  if (value == nullptr) return std::nullopt;
  if (const auto* number = std::get_if<std::int64_t>(value)) return *number != 0;
  // The comparison is exact: "TRUE" or "yes" reads as false, not as missing.
  if (const auto* text = std::get_if<std::string>(value)) return *text == "1" || *text == "true";
  return std::nullopt;
}

std::optional<Time> TimeOf(const Row& row, std::string_view column) {
  const Value* value = ColumnValue(row, column);
  if (value == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(value)) return ParseDatabaseTime(*text);
  // An integer is taken as whole seconds counted from Time{}, the clock's zero point.
  if (const auto* seconds = std::get_if<std::int64_t>(value)) return Time{} + std::chrono::seconds(*seconds);
  return std::nullopt;
}

Value TextValue(const std::optional<std::string>& text) {
  // An absent value is stored as NULL, which TextOf reads back as absent, so it stays distinct
  // from empty text.
  if (!text) return std::monostate{};
  return *text;
}

Value BoolValue(const std::optional<bool>& flag) {
  if (!flag) return std::monostate{};
  // Flags are stored as 1 or 0, the form that BoolOf reads back.
  return static_cast<std::int64_t>(*flag ? 1 : 0);
}

Value TimeValue(const std::optional<Time>& time) {
  if (!time) return std::monostate{};
  // Must write the text form that ParseDatabaseTime in TimeOf reads, or stored times would not
  // survive a round trip.
  return FormatDatabaseTime(*time);
}

}  // namespace voq::corvane::sysman::users
