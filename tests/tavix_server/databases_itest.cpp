// Per-character databases on real SQLite files: names, opening on first use, one writer per file.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "qel/util/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "tavix_server/databases.hpp"
#include "tavix_server/sessions.hpp"
#include "writer_wait.hpp"

namespace tavix::tavix_server {
namespace {

using namespace std::chrono_literals;
using qel::util::Database;
using qel::util::runDbCommand;
using qel::util::runDbQuery;

// Gives each test its own directory through TAVIX_DIRECTORY, so the files made by one test are not
// seen by another. The openers built here take a file name and an action for that file's database.
class DatabasesTest : public ::testing::Test {
 protected:
  DatabasesTest() : base_("TAVIX_DIRECTORY", dir_.path() + "/") {}

  std::string rawPath(const std::string& name) const { return dir_.path() + "/logs/raw/" + name; }
  std::string statePath(const std::string& name) const { return dir_.path() + "/state/" + name; }

  // Goes through the opener, not straight to a queue, so it also opens the database when no
  // earlier call has done so.
  static void waitForWriter(const DbOpener& opener, const std::string& name) {
    test::waitForWriterCommit([&](DbAction action) { opener(name, std::move(action)); }, "writer of " + name);
  }

  // Uses a connection of its own, so it sees only tables the writer has already committed.
  static std::vector<std::string> tableNames(const std::string& path) {
    Database db = Database::open(path);
    std::vector<std::string> names;
    for (const auto& row : runDbQuery(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", {}))
      names.push_back(row.at(0).valueOr(""));
    return names;
  }

  DbOpener logOpener(const DbWriterRegistry& registry) {
    // The lambda keeps its own copy of the registry. Tests count entries through their original
    // object, so copies have to share one set of entries.
    return [registry](const std::string& name, DbAction action) {
      queue_log_db_action(registry, name, std::move(action));
    };
  }
  DbOpener stateOpener(const DbWriterRegistry& registry) {
    return [registry](const std::string& name, DbAction action) {
      queue_state_db_action(registry, name, std::move(action));
    };
  }

  // A context whose session has the given last status.
  static RefType refWithStatus(const ServerSessionType& session, std::optional<Json> status) {
    RefType ref;
    ref.refOther.sessionData = session.serverSessionData;
    // A null pointer stands for a session that has no status yet.
    ref.refOther.sessionData.lastApiStatus.set(status ? std::make_shared<const Json>(std::move(*status)) : nullptr);
    return ref;
  }

  // Must be declared before base_, whose initialiser reads the directory's path. Destruction runs
  // the other way, so the variable is restored before the directory is removed.
  test::TempDir dir_;
  test::ScopedEnv base_;
};

TEST_F(DatabasesTest, FileNamesFollowTheCharacterAndRefuseUnsafeNames) {
  EXPECT_EQ(log_db_file_name("Trogdor", 13), "Trogdor-13.ascension-log.sqlite3");
  EXPECT_EQ(state_db_file_name("Trogdor"), "character-Trogdor.state.sqlite3");
  // The explicit length 3 keeps the embedded NUL; built from the literal alone, the string would
  // end after "a".
  for (const std::string& bad :
       std::vector<std::string>{"../x", "", "..", "a/b", "a\\b", std::string("a\0b", 3), "a\nb"}) {
    EXPECT_THROW(log_db_file_name(bad, 1), TavixException) << bad;
    EXPECT_THROW(state_db_file_name(bad), TavixException) << bad;
  }
}

TEST_F(DatabasesTest, LogDatabaseIsOpenedOnceWithItsTableAndKeepsRowsAcrossRuns) {
  test::ConsoleCapture console;
  DbWriterRegistry registry;
  DbOpener opener = logOpener(registry);
  const std::string name = "Trogdor-1.ascension-log.sqlite3";
  opener(name, [](Database& db) {
    runDbCommand(
        db, "INSERT INTO pageloads(time, sessionid, requestedurl, pagetext) VALUES ('t', 's', '/main.php', 'x')", {});
  });
  waitForWriter(opener, name);
  // The insert and the wait both went through the opener, yet the file was opened once.
  EXPECT_EQ(console.lines(), std::vector<std::string>{"opening log db: " + name});
  EXPECT_EQ(registry.get().size(), 1u);
  // SQLite adds sqlite_sequence by itself when a table uses AUTOINCREMENT.
  EXPECT_EQ(tableNames(rawPath(name)), (std::vector<std::string>{"pageloads", "sqlite_sequence"}));

  // A new run: a new registry opens the existing file again and the row is still there.
  DbWriterRegistry nextRun;
  DbOpener nextOpener = logOpener(nextRun);
  // The action captures the mailbox by value, so it can still deliver if the test has stopped
  // waiting.
  Mailbox<std::size_t> rows;
  nextOpener(name, [rows](Database& db) { rows.tryPut(runDbQuery(db, "SELECT * FROM pageloads", {}).size()); });
  ASSERT_EQ(rows.readFor(10s), std::optional<std::size_t>(1));
}

TEST_F(DatabasesTest, StateDatabaseGetsNoTableAndItsOwnWriter) {
  test::ConsoleCapture console;
  DbWriterRegistry registry;
  DbOpener opener = stateOpener(registry);
  const std::string name = "character-Trogdor.state.sqlite3";
  waitForWriter(opener, name);
  // The second wait has to reuse the writer started by the first, which the single console line
  // below confirms.
  waitForWriter(opener, name);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"opening state db: " + name});
  EXPECT_TRUE(std::filesystem::exists(statePath(name)));
  EXPECT_TRUE(tableNames(statePath(name)).empty());
}

TEST_F(DatabasesTest, FailedOpenLeavesNoEntryAndTheNextCallTriesAgain) {
  test::ConsoleCapture console;
  DbWriterRegistry registry;
  DbOpener opener = logOpener(registry);
  const std::string name = "Trogdor-2.ascension-log.sqlite3";
  // A directory where the database file should be: SQLite cannot open it.
  std::filesystem::create_directories(rawPath(name));
  bool ran = false;
  try {
    opener(name, [&ran](Database&) { ran = true; });
    ADD_FAILURE() << "the opener succeeded";
  } catch (const std::runtime_error& error) {
    // SQLite's own reason, and the file it could not open.
    EXPECT_EQ(std::string(error.what()), "unable to open database file: " + rawPath(name));
  }
  // A leftover entry would make the next call use a writer that never opened its file.
  EXPECT_TRUE(registry.get().empty());
  std::filesystem::remove(rawPath(name));
  waitForWriter(opener, name);
  // Checked after the retry: the failed call's action must have been dropped, not kept and run by
  // the new writer.
  EXPECT_FALSE(ran);
  EXPECT_EQ(registry.get().size(), 1u);
}

// Making the table is part of the opening: when another program writes to an existing file past the
// busy timeout, the caller gets the failure, and the next call opens the file anew and runs its action.
TEST_F(DatabasesTest, ATableThatCannotBeMadeFailsTheOpenAndTheNextCallTriesAgain) {
  test::ConsoleCapture console;
  // Applies to connections opened from here on, so it must come before the opener's call. It
  // bounds the wait for the lock to about 200 ms.
  test::ScopedBusyTimeout shortBusyTimeout(200ms);
  DbWriterRegistry registry;
  DbOpener opener = logOpener(registry);
  const std::string name = "Trogdor-4.ascension-log.sqlite3";
  std::filesystem::create_directories(dir_.path() + "/logs/raw");
  Database other = Database::open(rawPath(name));
  runDbCommand(other, "CREATE TABLE notes(x)", {});
  // BEGIN IMMEDIATE takes the write lock at once without changing anything. The file can still be
  // opened, but creating the table in it fails.
  runDbCommand(other, "BEGIN IMMEDIATE", {});
  bool ran = false;
  try {
    opener(name, [&ran](Database&) { ran = true; });
    ADD_FAILURE() << "the opener succeeded";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "database is locked");
  }
  EXPECT_TRUE(registry.get().empty());
  runDbCommand(other, "COMMIT", {});
  // The mailbox shows that this action really ran, which the opener returning without an exception
  // would not.
  Mailbox<bool> written;
  opener(name, [written](Database& db) {
    runDbCommand(db, "INSERT INTO pageloads(time, sessionid, requestedurl) VALUES ('t', 's', '/main.php')", {});
    written.tryPut(true);
  });
  EXPECT_TRUE(written.readFor(10s).has_value()) << "the action after the failed opening did not run";
  EXPECT_FALSE(ran);
  // notes is still there, so the retry worked on the existing file and did not replace it.
  EXPECT_EQ(tableNames(rawPath(name)), (std::vector<std::string>{"notes", "pageloads", "sqlite_sequence"}));
}

TEST_F(DatabasesTest, FailedActionIsReportedAndTheWriterGoesOn) {
  test::ConsoleCapture console;
  DbWriterRegistry registry;
  DbOpener opener = logOpener(registry);
  const std::string name = "Trogdor-3.ascension-log.sqlite3";
  opener(name, [](Database&) { throw std::runtime_error("disk full"); });
  // An int is not a std::exception and has no message, so the writer must catch it separately and
  // report "unknown exception".
  opener(name, [](Database&) { throw 7; });
  opener(name, [](Database& db) {
    runDbCommand(db, "INSERT INTO pageloads(time, sessionid, requestedurl) VALUES ('t', 's', '/after.php')", {});
  });
  // Queued behind the two failing actions and the insert, so its completion shows that the writer
  // survived both failures.
  waitForWriter(opener, name);
  EXPECT_TRUE(console.waitForLine("WARNING: tvs:dblogchan exception: disk full", 1s)) << console.joined();
  EXPECT_TRUE(console.waitForLine("WARNING: tvs:dblogchan exception: unknown exception", 1s)) << console.joined();
  Database db = Database::open(rawPath(name));
  auto rows = runDbQuery(db, "SELECT requestedurl FROM pageloads", {});
  // Exactly one row: the insert ran once, and neither failure stopped or repeated it.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at(0).valueOr(""), "/after.php");
}

TEST_F(DatabasesTest, SessionNamesTheFilesFromItsLastStatus) {
  std::vector<std::string> logNames, stateNames;
  // These openers record the name and drop the action, so the test checks file naming without
  // touching a database.
  DbOpener recordLog = [&](const std::string& name, DbAction) { logNames.push_back(name); };
  DbOpener recordState = [&](const std::string& name, DbAction) { stateNames.push_back(name); };
  ServerSessionType session = make_server_session(recordLog, recordState);
  DbAction nothing = [](Database&) {};

  // Without a status there is no character name to build a file name from, so both calls must
  // throw.
  EXPECT_THROW(refWithLogDb(refWithStatus(session, std::nullopt), nothing), TavixException);
  EXPECT_THROW(refWithStateDb(refWithStatus(session, std::nullopt), nothing), TavixException);

  // The log file number is the status's ascensions plus one: the text "12" gives 13, and the
  // number 13 further down gives 14. Both JSON forms have to be accepted.
  RefType ref = refWithStatus(session, Json::parse(R"({"status": {"name": "Trogdor", "ascensions": "12"}})"));
  refWithLogDb(ref, nothing);
  refWithStateDb(ref, nothing);
  // A new ascension: the next file.
  ref.refOther.sessionData.lastApiStatus.set(
      std::make_shared<const Json>(Json::parse(R"({"status": {"name": "Trogdor", "ascensions": 13}})")));
  refWithLogDb(ref, nothing);
  EXPECT_EQ(logNames,
            (std::vector<std::string>{"Trogdor-13.ascension-log.sqlite3", "Trogdor-14.ascension-log.sqlite3"}));
  // The state file name carries no ascension number, so it depends on the character alone.
  EXPECT_EQ(stateNames, std::vector<std::string>{"character-Trogdor.state.sqlite3"});

  ref.refOther.sessionData.lastApiStatus.set(
      std::make_shared<const Json>(Json::parse(R"({"status": {"name": "../x", "ascensions": 1}})")));
  EXPECT_THROW(refWithLogDb(ref, nothing), TavixException);
  EXPECT_THROW(refWithStateDb(ref, nothing), TavixException);
  // The counts are unchanged at 2 and 1: the unsafe name was refused before either opener was
  // called.
  EXPECT_EQ(logNames.size(), 2u);
  EXPECT_EQ(stateNames.size(), 1u);
}

}  // namespace
}  // namespace tavix::tavix_server
