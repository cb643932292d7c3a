#include "qel/util/sqlite.hpp"

#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/console.hpp"
#include "qel/util/util.hpp"
#include "qel/util_types.hpp"

namespace tavix::qel::util {

// ---------------------------------------------------------------------------------------------
// Database

namespace {
std::atomic<std::int64_t> busyTimeoutMs{kBusyTimeout.count()};

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
}  // namespace

// Prepared statements by their text. Bounded: the state tables are named by ascension, day and
// session, so a long run meets new texts now and then.
struct Database::StatementCache {
  static constexpr std::size_t kLimit = 64;
  std::unordered_map<std::string, Statement, TextHash, std::equal_to<>> byText;
};

std::chrono::milliseconds busyTimeout() { return std::chrono::milliseconds(busyTimeoutMs.load()); }

void setBusyTimeout(std::chrono::milliseconds timeout) { busyTimeoutMs.store(std::max<std::int64_t>(timeout.count(), 1)); }

Database Database::open(const std::string& path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite hands out a connection (to carry the message) even when opening fails.
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw std::runtime_error(message + ": " + path);
  }
  // A user reading the file with another program holds its lock for a moment; a write waits for it
  // instead of failing and losing its row.
  sqlite3_busy_timeout(db, static_cast<int>(busyTimeout().count()));
  return Database(db);
}

Database::Database() : statements_(std::make_unique<StatementCache>()) {}

Database::Database(sqlite3* db) : db_(db), statements_(std::make_unique<StatementCache>()) {}

Database::Database(Database&& other) noexcept
    : db_(other.db_), statements_(std::exchange(other.statements_, std::make_unique<StatementCache>())) {
  other.db_ = nullptr;
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    statements_->byText.clear();
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    std::swap(statements_, other.statements_);
  }
  return *this;
}

Database::~Database() {
  // The statements first: a connection with statements left closes only once they are finalized.
  statements_->byText.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// ---------------------------------------------------------------------------------------------
// Cells and statements

const std::optional<std::string>& DbCell::value() const {
  if (unexpected_) throw InternalError("Unexpected database contents");
  return value_;
}

std::string DbCell::valueOr(std::string_view fallback) const {
  const auto& v = value();
  return v ? *v : std::string(fallback);
}

namespace {

[[noreturn]] void throwSqlite(sqlite3* db) { throw std::runtime_error(sqlite3_errmsg(db)); }

DbCell readCell(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: return DbCell::ofText(std::to_string(sqlite3_column_int64(stmt, column)));
    case SQLITE_TEXT: {
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      // Length from SQLite, so embedded NUL bytes survive.
      const int length = sqlite3_column_bytes(stmt, column);
      return DbCell::ofText(data != nullptr ? std::string(data, static_cast<std::size_t>(length)) : std::string());
    }
    case SQLITE_NULL: return DbCell::ofNull();
    default: return DbCell::ofUnexpected();
  }
}

// The statement of the text, prepared now or kept from an earlier run; null for text without a
// statement (blank or a comment).
sqlite3_stmt* preparedStatement(sqlite3* db, Database::StatementCache& cache, std::string_view statement) {
  if (auto found = cache.byText.find(statement); found != cache.byText.end()) return found->second.get();
  sqlite3_stmt* raw = nullptr;
  const char* sql = statement.data() != nullptr ? statement.data() : "";
  if (sqlite3_prepare_v2(db, sql, static_cast<int>(statement.size()), &raw, nullptr) != SQLITE_OK) throwSqlite(db);
  Statement stmt(raw);
  if (!stmt) return nullptr;
  if (cache.byText.size() >= Database::StatementCache::kLimit) cache.byText.clear();
  return cache.byText.emplace(std::string(statement), std::move(stmt)).first->second.get();
}

// Made ready for the next run whatever way this one ends: a statement left unreset would keep its
// read of the file (and its lock) open, and its bindings point into the caller's parameters.
struct StatementRun {
  sqlite3_stmt* stmt;
  ~StatementRun() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

template <class Params>
std::vector<DbRow> runStatement(Database& database, std::string_view statement, const Params& params) {
  sqlite3* db = database.handle();
  if (db == nullptr) throw std::runtime_error("database is not open");
  sqlite3_stmt* stmt = preparedStatement(db, database.statements(), statement);
  if (stmt == nullptr) {
    // Nothing to bind to, nothing to run.
    if (!params.empty()) throw std::runtime_error("column index out of range");
    return {};
  }
  const StatementRun run{stmt};

  // The parameters outlive the run (the bindings are cleared before this returns), so SQLite reads
  // them in place instead of copying each text first: a page-load row's page may be megabytes.
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i + 1);
    const auto& param = params[i];
    const int rc = param ? sqlite3_bind_text64(stmt, index, param->data(), param->size(), SQLITE_STATIC, SQLITE_UTF8)
                         : sqlite3_bind_null(stmt, index);
    if (rc != SQLITE_OK) throwSqlite(db);
  }

  std::vector<DbRow> rows;
  while (true) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throwSqlite(db);
    const int columns = sqlite3_column_count(stmt);
    DbRow row;
    row.reserve(static_cast<std::size_t>(columns));
    for (int c = 0; c < columns; ++c) row.push_back(readCell(stmt, c));
    rows.push_back(std::move(row));
  }
  return rows;
}

template <class Params>
std::vector<DbRow> runReported(Database& db, std::string_view statement, const Params& params) {
  try {
    return runStatement(db, statement, params);
  } catch (const std::exception& e) {
    platform::consoleLine(std::string("db exception: ") + e.what());
    platform::consoleLine("  for query: " + std::string(statement));
    throw;
  }
}

}  // namespace

std::vector<DbRow> runDbQuery(Database& db, std::string_view statement, const DbParams& params) {
  return runReported(db, statement, params);
}

void runDbCommand(Database& db, std::string_view statement, const DbParams& params) {
  runReported(db, statement, params);
}

void runDbCommandOnViews(Database& db, std::string_view statement, const DbParamViews& params) {
  runReported(db, statement, params);
}

// ---------------------------------------------------------------------------------------------
// Data directories

namespace {

std::string homeDirectory() {
  if (auto home = getEnvMaybe("HOME"); home && !home->empty()) return *home;
  // No HOME (a service environment): the account's home from the password database.
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0')
    return found->pw_dir;
  throw std::runtime_error("cannot find the home directory (HOME is not set)");
}

// The per-user data directory of the program.
std::string userDataDirectory() {
  // Relative values of XDG_DATA_HOME are invalid and ignored, as the base-directory rules say.
  if (auto xdg = getEnvMaybe("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') return *xdg + "/tavix";
  return homeDirectory() + "/.local/share/tavix";
}

// With an empty base the directories are relative to the working directory.
std::string baseDirectory() {
  auto configured = getEnvMaybe("TAVIX_DIRECTORY");
  std::string base = configured ? std::move(*configured) : userDataDirectory();
  if (!base.empty() && base.back() != '/') base += '/';
  return base;
}

std::optional<std::string_view> subDirectoryForKind(std::string_view kind) {
  if (kind == "sqlite3 chatlog") return "logs/chat/";
  if (kind == "sqlite3 log") return "logs/raw/";
  if (kind == "state") return "state/";
  return std::nullopt;
}

}  // namespace

std::string directoryForKind(std::string_view kind) {
  const auto sub = subDirectoryForKind(kind);
  if (!sub) throw InternalError("Invalid directory path type: " + std::string(kind));
  std::string path = baseDirectory();
  path += *sub;
  std::filesystem::create_directories(path);
  return path;
}

std::string pathForKind(std::string_view kind, std::string_view name) {
  std::string path = directoryForKind(kind);
  path += name;
  return path;
}

Database openDbForKind(std::string_view kind, std::string_view name) {
  Database db = Database::open(pathForKind(kind, name));
  // Every commit reaches the disk before it counts (FULL), and the database stays one plain file that a
  // copy reads whole (no write-ahead log); the rollback journal is kept between commits and only its
  // header cleared, instead of a file made and removed for every commit.
  runDbCommand(db, "PRAGMA synchronous=FULL", {});
  runDbQuery(db, "PRAGMA journal_mode=PERSIST", {});
  return db;
}

}  // namespace tavix::qel::util
