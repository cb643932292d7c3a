// SQLite databases and statements (parameters bound as TEXT or NULL, cells read back as optional
// texts), and where the program keeps its databases and state files. Uses libsqlite3 and the
// platform console.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace tavix::qel::util {

// How long a statement waits for another connection's lock on the file before it fails (a user
// reading the file with another program holds it for a moment). Applies to connections opened later;
// the constant unless a test has shortened it.
inline constexpr std::chrono::milliseconds kBusyTimeout = std::chrono::seconds(5);
std::chrono::milliseconds busyTimeout();
void setBusyTimeout(std::chrono::milliseconds timeout);

// An open SQLite connection; closed when the owner goes. Keeps the statements it ran prepared for the
// next run of the same text (a writer runs the same few statements for every row).
class Database {
 public:
  Database();
  // Opens the database file, creating it when missing; throws std::runtime_error with SQLite's message.
  static Database open(const std::string& path);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  sqlite3* handle() const { return db_; }
  bool isOpen() const { return db_ != nullptr; }

  struct StatementCache;
  StatementCache& statements() { return *statements_; }

 private:
  explicit Database(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::unique_ptr<StatementCache> statements_;
};

// Element i binds placeholder i+1: absent as NULL, present as TEXT.
using DbParams = std::vector<std::optional<std::string>>;
// The same for texts held elsewhere, which must outlive the call: a page-load row's page may be
// megabytes, not to be copied for the statement.
using DbParamViews = std::vector<std::optional<std::string_view>>;

// One cell of a result row: INTEGER as decimal text, TEXT as is, NULL absent. REAL and BLOB have no
// cell form and fail only where the cell is used.
class DbCell {
 public:
  static DbCell ofText(std::string value) { return DbCell(std::move(value), false); }
  static DbCell ofNull() { return DbCell(std::nullopt, false); }
  static DbCell ofUnexpected() { return DbCell(std::nullopt, true); }

  // The cell's text, absent for NULL; throws InternalError "Unexpected database contents" for REAL/BLOB.
  const std::optional<std::string>& value() const;
  bool isNull() const { return !value().has_value(); }
  // The text, or `fallback` for NULL; throws as value() does.
  std::string valueOr(std::string_view fallback) const;

 private:
  DbCell(std::optional<std::string> value, bool unexpected) : value_(std::move(value)), unexpected_(unexpected) {}
  std::optional<std::string> value_;
  bool unexpected_ = false;
};

using DbRow = std::vector<DbCell>;

// Runs the statement's first SQL statement with the parameters and returns its rows in order. On a
// failure prints "db exception: <text>" and "  for query: <statement>", then rethrows it (SQLite's
// own failures as std::runtime_error carrying SQLite's message).
std::vector<DbRow> runDbQuery(Database& db, std::string_view statement, const DbParams& params);
// runDbQuery with the rows dropped.
void runDbCommand(Database& db, std::string_view statement, const DbParams& params);
// runDbCommand with the parameters' texts read where they are.
void runDbCommandOnViews(Database& db, std::string_view statement, const DbParamViews& params);

// The directory of a data kind ("sqlite3 chatlog", "sqlite3 log", "state") under the base directory,
// ending in "/", created with its parents. Base: TAVIX_DIRECTORY when set (empty: the working
// directory), else $XDG_DATA_HOME/tavix or ~/.local/share/tavix. Any other kind throws InternalError
// "Invalid directory path type: <kind>" before anything is created.
std::string directoryForKind(std::string_view kind);
// The kind's directory followed by the file name.
std::string pathForKind(std::string_view kind, std::string_view name);
Database openDbForKind(std::string_view kind, std::string_view name);

}  // namespace tavix::qel::util
