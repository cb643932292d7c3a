// SQLite statements on a real database file, and the data directories, in a temporary directory.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qel/util/sqlite.hpp"
#include "qel/util/threads.hpp"
#include "qel/util_types.hpp"
#include "support/temp_dir.hpp"

namespace tavix::qel::util {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Runs SQL through runDbCommand and runDbQuery on a real file, then checks how data directories
// are picked and created and which script names are listed. Each SqliteTest case starts with its
// own directory and one connection to test.sqlite3 in it, so cases share no tables. Some cases
// open a second connection to that file, to see locks and committed rows from outside. The
// directory cases steer the lookup through environment variables and the working directory, which
// have to be set before the call under test.
class SqliteTest : public ::testing::Test {
 protected:
  // Declared before db on purpose: members are built in this order and destroyed in reverse, so
  // the directory exists when the database opens and outlives the connection.
  test::TempDir dir;
  Database db = Database::open(dir.file("test.sqlite3"));

  // Flattens the cells row by row, so three rows of two columns compare as six values and the row
  // boundaries are lost. A REAL or BLOB cell makes value() throw here.
  std::vector<std::optional<std::string>> values(const std::vector<DbRow>& rows) {
    std::vector<std::optional<std::string>> out;
    for (const auto& row : rows)
      for (const auto& cell : row) out.push_back(cell.value());
    return out;
  }
};

TEST_F(SqliteTest, TextAndNullRoundTripByteForByte) {
  runDbCommand(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)", {});
  std::string allBytes;
  // The counter is an int because a char cannot reach 256 and the loop would never end.
  for (int c = 0; c < 256; ++c) allBytes += static_cast<char>(c);
  // The s suffix keeps the whole ten bytes of the string with a NUL inside; a plain literal would
  // end at the NUL. The empty string and nullopt are both listed, so turning one into the other
  // would show.
  const std::vector<std::optional<std::string>> stored = {
      "plain", ""s, "nul\0inside"s, "\x80\xff\xe9 not utf-8"s, allBytes, std::nullopt,
  };
  // The ids count up from 1 in insertion order, so ORDER BY id returns the list as stored and id 3
  // is the string with the NUL. The text parameter "3" still matches, because SQLite converts it
  // for an INTEGER column.
  for (const auto& v : stored) runDbCommand(db, "INSERT INTO t(v) VALUES (?)", {v});

  const auto rows = runDbQuery(db, "SELECT v FROM t ORDER BY id", {});
  EXPECT_EQ(values(rows), stored);
  // Bound as TEXT, not BLOB.
  EXPECT_EQ(values(runDbQuery(db, "SELECT typeof(v) FROM t WHERE id = ?", {"3"})),
            std::vector<std::optional<std::string>>{"text"});
  EXPECT_TRUE(rows.back().front().isNull());
  EXPECT_EQ(rows.back().front().valueOr("none"), "none");
}

TEST_F(SqliteTest, CellForms) {
  // The third number is 2^63 - 1, the largest SQLite integer; a detour through a double would
  // round it and change its digits.
  const auto rows = runDbQuery(db, "SELECT 42, -7, 9223372036854775807, NULL, 'x', 1.5, x'00ff'", {});
  ASSERT_EQ(rows.size(), 1u);
  const DbRow& row = rows.front();
  ASSERT_EQ(row.size(), 7u);
  EXPECT_EQ(row[0].value(), "42");
  EXPECT_EQ(row[1].value(), "-7");
  EXPECT_EQ(row[2].value(), "9223372036854775807");
  EXPECT_EQ(row[3].value(), std::nullopt);
  EXPECT_EQ(row[4].value(), "x");
  // REAL and BLOB fail only where the cell is used.
  for (const DbCell* cell : {&row[5], &row[6]}) {
    try {
      cell->value();
      FAIL() << "a REAL/BLOB cell gave a value";
    } catch (const TavixException& e) {
      EXPECT_EQ(e.displayText(), "Internal error: Unexpected database contents");
    }
  }
}

TEST_F(SqliteTest, RealCellsFailOnlyWhenUsed) {
  test::ConsoleCapture console;
  runDbCommand(db, "CREATE TABLE r(x REAL, name TEXT)", {});
  runDbCommand(db, "INSERT INTO r VALUES (2.5, 'n')", {});
  const auto rows = runDbQuery(db, "SELECT x, name FROM r", {});
  EXPECT_EQ(rows.at(0).at(1).value(), "n");
  EXPECT_THROW(rows.at(0).at(0).value(), TavixException);
  // The same REAL column is harmless here, since a command hands no cell to the caller.
  EXPECT_NO_THROW(runDbCommand(db, "SELECT x FROM r", {}));
  // The exception above came from a cell and not from a statement, so no "db exception" line may
  // have been printed.
  EXPECT_TRUE(console.lines().empty()) << console.joined();
}

// Also when the same text ran before with more: a statement kept for the next run keeps nothing of
// the last run's parameters.
TEST_F(SqliteTest, FewerParametersBindNull) {
  EXPECT_EQ(values(runDbQuery(db, "SELECT ?, ?", {"x", "y"})), (std::vector<std::optional<std::string>>{"x", "y"}));
  // Same text as the line before with one parameter fewer: a leftover binding would give "y" in
  // place of null.
  EXPECT_EQ(values(runDbQuery(db, "SELECT ?, ?", {"a"})), (std::vector<std::optional<std::string>>{"a", std::nullopt}));
  // Parameters go by placeholder number, not by where the placeholder stands in the text: ?2 comes
  // first and gets "b".
  EXPECT_EQ(values(runDbQuery(db, "SELECT ?2, ?1", {"a", "b"})), (std::vector<std::optional<std::string>>{"b", "a"}));
}

// The same texts run again and again (more of them than a connection keeps prepared), among failures
// and changes of the tables they read, give what a fresh statement would.
TEST_F(SqliteTest, StatementsRunAgainSeeTheCurrentTables) {
  runDbCommand(db, "CREATE TABLE t(a UNIQUE)", {});
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    runDbCommand(db, "INSERT INTO t VALUES (?)", {"r" + std::to_string(round)});
    test::ConsoleCapture console;
    // The duplicate breaks the UNIQUE rule, and the same text must succeed again with a new value
    // in the next round, so a failed run may not spoil the statement.
    EXPECT_THROW(runDbCommand(db, "INSERT INTO t VALUES (?)", {"r" + std::to_string(round)}), std::runtime_error);
    // Each round uses the same hundred texts, so ones already dropped from the prepared set come
    // round again.
    for (int i = 0; i < 100; ++i)
      EXPECT_EQ(values(runDbQuery(db, "SELECT " + std::to_string(i), {})),
                std::vector<std::optional<std::string>>{std::to_string(i)});
  }
  EXPECT_EQ(values(runDbQuery(db, "SELECT * FROM t ORDER BY a", {})),
            (std::vector<std::optional<std::string>>{"r0", "r1", "r2"}));
  runDbCommand(db, "ALTER TABLE t ADD COLUMN b", {});
  runDbCommand(db, "UPDATE t SET b = a || '!'", {});
  // This text last ran when the table had one column. A column count remembered from then would
  // return three values instead of six.
  EXPECT_EQ(values(runDbQuery(db, "SELECT * FROM t ORDER BY a", {})),
            (std::vector<std::optional<std::string>>{"r0", "r0!", "r1", "r1!", "r2", "r2!"}));
  runDbCommand(db, "DROP TABLE t", {});
  test::ConsoleCapture console;
  EXPECT_THROW(runDbQuery(db, "SELECT * FROM t ORDER BY a", {}), std::runtime_error);
  EXPECT_EQ(console.lines().at(0), "db exception: no such table: t");
}

TEST_F(SqliteTest, NoRowsAndCommands) {
  runDbCommand(db, "CREATE TABLE e(a)", {});
  EXPECT_TRUE(runDbQuery(db, "SELECT a FROM e", {}).empty());
  // An INSERT sent as a query gives no rows but still takes effect, as the count of 1 below shows.
  EXPECT_TRUE(runDbQuery(db, "INSERT INTO e VALUES (?)", {"1"}).empty());
  // A text holding just a comment compiles to no statement at all; that counts as an empty result,
  // not as a failure.
  EXPECT_TRUE(runDbQuery(db, "  -- nothing to run", {}).empty());
  EXPECT_EQ(values(runDbQuery(db, "SELECT count(*) FROM e", {})), std::vector<std::optional<std::string>>{"1"});
}

// Another program reading the file (and so holding its shared lock) delays a write; it does not fail it.
TEST_F(SqliteTest, AWriteWaitsForAReaderOfAnotherConnection) {
  runDbCommand(db, "CREATE TABLE r(a)", {});
  runDbCommand(db, "INSERT INTO r VALUES ('first')", {});
  Database reader = Database::open(dir.file("test.sqlite3"));
  runDbCommand(reader, "BEGIN", {});
  // BEGIN alone takes no lock in SQLite. This read takes the shared lock, and the open transaction
  // holds it until COMMIT.
  ASSERT_EQ(runDbQuery(reader, "SELECT a FROM r", {}).size(), 1u);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    runDbCommand(reader, "COMMIT", {});
  });
  // Has to run before the join: once the thread has ended, the reader's lock is gone and there
  // would be nothing to wait for.
  EXPECT_NO_THROW(runDbCommand(db, "INSERT INTO r VALUES ('second')", {}));
  release.join();
  EXPECT_EQ(values(runDbQuery(db, "SELECT count(*) FROM r", {})), std::vector<std::optional<std::string>>{"2"});
}

// Each failure prints the two lines and reaches the caller, and leaves no statement running: another
// connection can take the file at once.
TEST_F(SqliteTest, FailuresPrintTwoLinesAndRethrow) {
  runDbCommand(db, "CREATE TABLE u(a UNIQUE)", {});
  runDbCommand(db, "INSERT INTO u VALUES ('dup')", {});
  struct Case {
    std::string statement;
    DbParams params;
  };
  const std::vector<Case> cases = {
      {"SELECT ?, ?", {"1", "2", "3"}},       // more parameters than placeholders
      {"SELEKT 1", {}},                       // does not prepare
      {"INSERT INTO u VALUES (?)", {"dup"}},  // fails while stepping
      {"SELECT * FROM missing_table", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    // A fresh capture for each case, so that the whole list can be compared with exactly two
    // lines.
    test::ConsoleCapture console;
    std::string message;
    try {
      runDbQuery(db, c.statement, c.params);
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      message = e.what();
    }
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(console.lines(), (std::vector<std::string>{"db exception: " + message, "  for query: " + c.statement}));
    // Walks all statements the connection still has prepared. Keeping one is fine, but one that
    // was stepped and not reset counts as busy and can hold its lock on the file.
    for (sqlite3_stmt* stmt = sqlite3_next_stmt(db.handle(), nullptr); stmt != nullptr;
         stmt = sqlite3_next_stmt(db.handle(), stmt))
      EXPECT_FALSE(sqlite3_stmt_busy(stmt)) << "a statement was left running: " << sqlite3_sql(stmt);
    // A plain SQLite connection has no busy timeout by default, so BEGIN EXCLUSIVE fails at once
    // if a lock was left behind.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("test.sqlite3").c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other);
    sqlite3_close(other);
  }
  test::ConsoleCapture console;
  EXPECT_THROW(runDbCommand(db, "SELECT ?", {"1", "2"}), std::runtime_error);
  EXPECT_EQ(console.lines().at(0), "db exception: column index out of range");
  EXPECT_EQ(console.lines().at(1), "  for query: SELECT ?");
}

TEST_F(SqliteTest, DatabaseIsMovable) {
  runDbCommand(db, "CREATE TABLE m(a)", {});
  Database moved = std::move(db);
  // Reading db after the move is intended: a moved-from Database must report itself closed.
  EXPECT_FALSE(db.isOpen());
  EXPECT_NO_THROW(runDbCommand(moved, "INSERT INTO m VALUES (1)", {}));
  // Reopening the file sees the data.
  moved = Database::open(dir.file("test.sqlite3"));
  EXPECT_EQ(values(runDbQuery(moved, "SELECT a FROM m", {})), std::vector<std::optional<std::string>>{"1"});
}

TEST_F(SqliteTest, OpenFailureReachesTheCaller) {
  // SQLite can create a missing file but not the missing directories above it.
  EXPECT_THROW(Database::open(dir.file("no/such/dir/x.sqlite3")), std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// Data directories

class DirectoryTest : public ::testing::Test {
 protected:
  test::TempDir dir;
};

TEST_F(DirectoryTest, KindsUnderTavixDirectoryWithOrWithoutSlash) {
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"sqlite3 chatlog", "logs/chat/"}, {"sqlite3 log", "logs/raw/"}, {"state", "state/"}};
  // Both spellings of the base must give one path: "data" and "data/" each lead to data/state/,
  // without a double slash. The second round also finds the directories already there, which must
  // not be an error.
  for (const std::string& base : {dir.file("data"), dir.file("data") + "/"}) {
    test::ScopedEnv env("TAVIX_DIRECTORY", base);
    for (const auto& [kind, sub] : kinds) {
      SCOPED_TRACE(base + " " + kind);
      const std::string expected = dir.file("data") + "/" + sub;
      EXPECT_EQ(directoryForKind(kind), expected);
      EXPECT_TRUE(fs::is_directory(expected));
      EXPECT_EQ(pathForKind(kind, "x.sqlite3"), expected + "x.sqlite3");
    }
  }
}

TEST_F(DirectoryTest, EmptyTavixDirectoryMeansTheWorkingDirectory) {
  test::ScopedCwd cwd(dir.path());
  test::ScopedEnv env("TAVIX_DIRECTORY", "");
  // The result stays relative. Joining an empty base with a slash would give "/state/", at the
  // root of the file system.
  EXPECT_EQ(directoryForKind("state"), "state/");
  EXPECT_TRUE(fs::is_directory(dir.file("state")));
  Database db = openDbForKind("sqlite3 log", "a.sqlite3");
  // SQLite may put off creating the file until it is first used, so a statement runs before the
  // file is looked for.
  runDbCommand(db, "CREATE TABLE t(a)", {});
  EXPECT_TRUE(fs::is_regular_file(dir.file("logs/raw/a.sqlite3")));
}

// The program's databases: each commit durable before it counts, and the file alone holds every
// committed row, so a byte copy of it (the log parse, the compression) reads them all.
TEST_F(DirectoryTest, DatabasesOfAKindAreDurableSingleFiles) {
  test::ScopedEnv env("TAVIX_DIRECTORY", dir.file("base"));
  {
    Database db = openDbForKind("sqlite3 log", "rows.sqlite3");
    EXPECT_EQ(runDbQuery(db, "PRAGMA synchronous", {}).at(0).at(0).value(), "2");  // FULL
    EXPECT_EQ(runDbQuery(db, "PRAGMA journal_mode", {}).at(0).at(0).value(), "persist");
    runDbCommand(db, "CREATE TABLE t(a)", {});
    for (const char* value : {"one", "two", "three"}) runDbCommand(db, "INSERT INTO t VALUES(?)", {value});
    EXPECT_FALSE(fs::exists(dir.file("base/logs/raw/rows.sqlite3-wal")));
    // Copied while the connection is still open, so nothing done on closing can help the copy to
    // be complete.
    fs::copy_file(dir.file("base/logs/raw/rows.sqlite3"), dir.file("copy.sqlite3"));
  }
  Database copy = Database::open(dir.file("copy.sqlite3"));
  const auto rows = runDbQuery(copy, "SELECT a FROM t ORDER BY rowid", {});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].at(0).value(), "three");
}

TEST_F(DirectoryTest, PerUserDirectoryWhenUnset) {
  // Nullopt removes the variable, which differs from setting it to "": unset selects the per-user
  // directory, empty the working directory.
  test::ScopedEnv unset("TAVIX_DIRECTORY", std::nullopt);
  {
    // Confined to a block so that this value is gone before the HOME fallback is tried. In both
    // per-user forms a tavix directory is added, which an explicit TAVIX_DIRECTORY does not get.
    test::ScopedEnv xdg("XDG_DATA_HOME", dir.file("xdg"));
    EXPECT_EQ(directoryForKind("state"), dir.file("xdg") + "/tavix/state/");
  }
  test::ScopedEnv noXdg("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv home("HOME", dir.file("home"));
  EXPECT_EQ(directoryForKind("sqlite3 chatlog"), dir.file("home") + "/.local/share/tavix/logs/chat/");
  EXPECT_TRUE(fs::is_directory(dir.file("home/.local/share/tavix/logs/chat")));
}

TEST_F(DirectoryTest, UnknownKindFailsBeforeCreatingAnything) {
  test::ScopedEnv env("TAVIX_DIRECTORY", dir.file("base"));
  // Near misses of valid kinds: a part of a path, another case, a trailing slash and nothing. The
  // match is exact.
  for (const std::string kind : {"logs", "State", "state/", ""}) {
    SCOPED_TRACE(kind);
    try {
      directoryForKind(kind);
      ADD_FAILURE() << "no failure";
    } catch (const TavixException& e) {
      EXPECT_EQ(e.displayText(), "Internal error: Invalid directory path type: " + kind);
    }
    EXPECT_THROW(openDbForKind(kind, "x.sqlite3"), TavixException);
  }
  // Even the base is absent after eight failed calls, so the kind is checked before any directory
  // is made.
  EXPECT_FALSE(fs::exists(dir.file("base")));
}

TEST_F(DirectoryTest, FileInTheWayReachesTheCaller) {
  test::writeFile(dir.file("blocked"), "a file");
  test::ScopedEnv env("TAVIX_DIRECTORY", dir.file("blocked"));
  // The file system's own exception arrives unchanged, not wrapped in a TavixException.
  EXPECT_THROW(directoryForKind("state"), fs::filesystem_error);
}

// ---------------------------------------------------------------------------------------------
// Autoload list

TEST(CustomAutoloadScriptsTest, KeepsNamesEndingInLowerCaseLua) {
  test::TempDir dir;
  // A directory named d.lua is expected in the result: names alone decide, not whether the entry
  // is a regular file.
  fs::create_directories(dir.file("scripts/custom-autoload/d.lua"));
  for (const char* name : {"a.lua", "b.lua", "A.LUA", "c.lua.bak", "readme.txt", "x.Lua", "lua"})
    test::writeFile(dir.file("scripts/custom-autoload/"s + name), "-- script\n");
  // The scripts are looked up relative to the working directory, so it must change before the
  // call.
  test::ScopedCwd cwd(dir.path());
  auto names = customAutoloadScripts();
  std::sort(names.begin(), names.end());  // the listing order is the file system's
  EXPECT_EQ(names, (std::vector<std::string>{"a.lua", "b.lua", "d.lua"}));
}

TEST(CustomAutoloadScriptsTest, MissingDirectoryFails) {
  test::TempDir dir;
  test::ScopedCwd cwd(dir.path());
  // A missing directory is an error rather than an empty list; filesystem_error derives from
  // system_error and would match too.
  EXPECT_THROW(customAutoloadScripts(), std::system_error);
}

}  // namespace
}  // namespace tavix::qel::util
