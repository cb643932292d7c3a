// The run-wide record on real files: log files, chat database and its writer, the log queues.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "logging/logging.hpp"
#include "qel/util/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "tavix_server/run_wide.hpp"
#include "writer_wait.hpp"

namespace tavix::tavix_server {
namespace {

using namespace std::chrono_literals;
using qel::util::Database;
using qel::util::runDbCommand;
using qel::util::runDbQuery;

class RunWideTest : public ::testing::Test {
 protected:
  RunWideTest() : cwd_(dir_.path()), base_("TAVIX_DIRECTORY", dir_.path() + "/base") {
    std::filesystem::create_directories(dir_.file("logs/info"));
  }
  std::string chatDbPath() const { return dir_.path() + "/base/logs/chat/chat-log.sqlite3"; }

  // Tests open the database file on a connection of their own, so what they queued must be
  // committed before they read; call this after the last action queued.
  static void waitForChatWriter(const GlobalRefStuff& global) {
    test::waitForWriterCommit(global.queueChatDbAction, "chat writer");
  }

  // Declaration order matters: the working directory and the environment value are both built from
  // this directory's path, so it has to be constructed first and is destroyed last.
  test::TempDir dir_;
  test::ScopedCwd cwd_;
  test::ScopedEnv base_;
};

// Starts twice on the same directory: the second start finds the tables already there and must
// neither fail on them nor empty them.
TEST_F(RunWideTest, MakesTheFourLogsAndTheChatTablesAndKeepsRowsOnTheNextStart) {
  LogChannels first = start_log_channels();
  for (const char* name : {"files-downloaded.txt", "timing-log.txt", "lua-log.txt", "http-log.txt"})
    EXPECT_TRUE(std::filesystem::exists(dir_.file(std::string("logs/info/") + name))) << name;
  first.globalRefStuff.queueChatDbAction(
      [](Database& db) { runDbCommand(db, "INSERT INTO oldchat(text) VALUES (?)", {std::string("kept")}); });
  waitForChatWriter(first.globalRefStuff);

  LogChannels second = start_log_channels();
  waitForChatWriter(second.globalRefStuff);
  Database db = Database::open(chatDbPath());
  // SQLite makes sqlite_sequence itself for AUTOINCREMENT tables, so it is left out and the list
  // holds just the tables the start created.
  auto tables = runDbQuery(db,
                           "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' "
                           "ORDER BY name",
                           {});
  std::vector<std::string> names;
  for (const auto& row : tables) names.push_back(row.at(0).valueOr(""));
  EXPECT_EQ(names, (std::vector<std::string>{"oldchat", "other", "private", "public", "unrecognized"}));
  auto rows = runDbQuery(db, "SELECT text FROM oldchat", {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at(0).valueOr(""), "kept");
}

TEST_F(RunWideTest, ShutdownKeyIsThirtyTwoHexDigitsAndNewEachRun) {
  LogChannels first = start_log_channels();
  LogChannels second = start_log_channels();
  // The search for a character outside the set also rejects upper-case digits, so the key has one
  // spelling only.
  for (const auto& key : {first.globalRefStuff.shutdownSecretKey, second.globalRefStuff.shutdownSecretKey}) {
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  }
  EXPECT_NE(first.globalRefStuff.shutdownSecretKey, second.globalRefStuff.shutdownSecretKey);
  EXPECT_FALSE(first.globalRefStuff.shutdownRequested.get());
  EXPECT_EQ(first.globalRefStuff.timingDepth.get(), 0);
  EXPECT_FALSE(first.globalRefStuff.luaScriptingBlocked.get());
}

// Queues two failing actions ahead of a good one on the same writer. The row of the third proves
// that the writer outlives both an SQL error and an exception thrown by the action itself.
TEST_F(RunWideTest, FailedChatActionIsReportedAndTheNextRowIsStillWritten) {
  test::ConsoleCapture console;
  LogChannels channels = start_log_channels();
  const GlobalRefStuff& global = channels.globalRefStuff;
  global.queueChatDbAction([](Database& db) {
    // A constraint failure, as a malformed row would give.
    runDbCommand(db, "INSERT INTO private(time, playerid, msg, rawjson) VALUES (1, 2, NULL, '{}')", {});
  });
  global.queueChatDbAction([](Database&) { throw std::runtime_error("boom"); });
  global.queueChatDbAction([](Database& db) {
    runDbCommand(db, "INSERT INTO other(time, msg, rawjson) VALUES (?, ?, ?)",
                 {std::string("5"), std::string("after"), std::string("{}")});
  });
  waitForChatWriter(global);
  EXPECT_TRUE(console.waitForLine("WARNING: tvs:chatlogchan exception: boom", 1s)) << console.joined();
  // The SQL failure shows up twice, once as a database line and once as the writer's own warning
  // with the constraint's message, so both are looked for.
  EXPECT_TRUE(console.waitFor([](const std::string& l) { return l.starts_with("db exception: "); }, 1s));
  EXPECT_TRUE(console.waitFor(
      [](const std::string& l) { return l.starts_with("WARNING: tvs:chatlogchan exception: NOT NULL"); }, 1s))
      << console.joined();

  Database db = Database::open(chatDbPath());
  auto rows = runDbQuery(db, "SELECT msg FROM other", {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at(0).valueOr(""), "after");
  // The refused insert must leave nothing behind in its table.
  EXPECT_TRUE(runDbQuery(db, "SELECT * FROM private", {}).empty());
}

// One task and one line go to the drop queue, a throwing task and a writing one to the main queue.
// The file's exact content at the end shows both that nothing dropped reached it and that the
// throw did not stop the writer.
TEST_F(RunWideTest, LogQueuesRunOrDropTheirTasksAndAFailedWriteCostsOnlyItself) {
  test::ConsoleCapture console;
  LogChannels channels = start_log_channels();
  auto log = channels.globalRefStuff.timingLog;
  channels.dropLogChannel.push(LogEntry::ofAction([log] { log->appendLine("dropped"); }));
  channels.dropLogChannel.push(LogEntry::ofLine(log, "dropped line"));
  channels.mainLogChannel.push(LogEntry::ofAction([] { throw std::runtime_error("disk gone"); }));
  // The task holds a copy of this mailbox, and filling the copy wakes the read below. It is filled
  // after the append, so the file can be read once the wait returns.
  Mailbox<bool> done;
  channels.mainLogChannel.push(LogEntry::ofAction([log, done] {
    log->appendLine("written");
    done.tryPut(true);
  }));
  ASSERT_TRUE(done.readFor(10s).has_value());
  EXPECT_TRUE(console.waitForLine("writelog error: disk gone", 1s)) << console.joined();
  // The drop queue's reader has taken the task (it is gone from the queue) without running it.
  EXPECT_TRUE(test::eventually([&] { return channels.dropLogChannel.size() == 0; }, 10s));
  EXPECT_EQ(test::readFile(dir_.file("logs/info/timing-log.txt")), "written\n");
}

TEST_F(RunWideTest, ALineTheSystemRefusesIsReportedAndTheNextLineIsWritten) {
  test::ConsoleCapture console;
  LogChannels channels = start_log_channels();
  RefType ref;
  // Both channels lead to the main queue, so whichever one a line is sent through, the wait on
  // that queue below covers it.
  ref.refLog = LogRefStuff{channels.mainLogChannel, channels.mainLogChannel};
  ref.refGlobal = channels.globalRefStuff;
  // A device that refuses every write as a full disk does.
  ref.refGlobal.timingLog = std::make_shared<AppendFile>("/dev/full");
  // The refused line is queued before the good one, so the second file's content shows that the
  // writer went on after the failure.
  logging::write_log_line(ref, logging::LogFile::timingLog, "refused");
  logging::write_log_line(ref, logging::LogFile::luaLog, "kept");
  // Zero means nothing is left undone when the wait ends, which lets the console and the file be
  // read directly, without polling.
  ASSERT_EQ(channels.mainLogChannel.waitUntilDone(std::chrono::steady_clock::now() + 10s), 0u);
  // Compares the whole console output, so a second report of the same failure, or one for the good
  // line, would fail here.
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"writelog error: cannot write /dev/full: No space left on device"});
  EXPECT_EQ(test::readFile(dir_.file("logs/info/lua-log.txt")), "kept\n");
}

// Removes the directory the fixture made. The chat database lives under the separate base
// directory, which is not touched, so its absence afterwards comes from the start giving up first
// and not from the removal.
TEST_F(RunWideTest, WithoutLogsInfoTheStartFailsBeforeTheChatDatabaseIsOpened) {
  std::filesystem::remove_all(dir_.file("logs"));
  EXPECT_THROW(start_log_channels(), std::system_error);
  EXPECT_FALSE(std::filesystem::exists(chatDbPath()));
}

}  // namespace
}  // namespace tavix::tavix_server
