// The end of a run with real writers: it waits until every database writer and the text-log writer
// has carried out what it was given, page-load rows still being prepared included, and names what a
// stuck writer left unwritten when the time is up.
#include "tavix_server/run_end.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging.hpp"
#include "qel/util/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "tavix_server/run_wide.hpp"

namespace tavix::tavix_server {
namespace {

using namespace std::chrono_literals;
using qel::util::Database;
using qel::util::runDbCommand;
using qel::util::runDbQuery;

constexpr const char* kLogDb = "Tester-3.ascension-log.sqlite3";
constexpr const char* kStateDb = "character-Tester.state.sqlite3";

class RunEndTest : public ::testing::Test {
 protected:
  RunEndTest() : cwd_(dir_.path()), base_("TAVIX_DIRECTORY", dir_.path() + "/base") {
    std::filesystem::create_directories(dir_.file("logs/info"));
    channels_ = start_log_channels();
    writers_ = RunWriters{channels_.globalRefStuff, channels_.mainLogChannel, logDbs_, stateDbs_};
  }
  ~RunEndTest() override {
    // Writers held by the test go on with their work.
    release_.tryPut(true);
  }

  // An action that waits for the release, then writes slowly.
  static DbAction heldInsert(Mailbox<bool> release, std::string table, std::string value) {
    return [release, table, value](Database& db) {
      (void)release.readFor(20s);
      std::this_thread::sleep_for(50ms);
      runDbCommand(db, "CREATE TABLE IF NOT EXISTS " + table + "(v TEXT)", {});
      runDbCommand(db, "INSERT INTO " + table + "(v) VALUES (?)", {value});
    };
  }

  // Every kind of work a run leaves behind, each held until the release: a page-load row still being
  // prepared, two rows for the page-load log, a state row, a chat row and a text-log line.
  void queueHeldWork() {
    writers_.global.pageLogJobs.begin();
    std::thread([release = release_, jobs = writers_.global.pageLogJobs, logDbs = logDbs_] {
      (void)release.readFor(20s);
      queue_log_db_action(logDbs, kLogDb, heldInsert(release, "r", "prepared"));
      jobs.end();
    }).detach();
    queue_log_db_action(logDbs_, kLogDb, heldInsert(release_, "r", "first"));
    queue_log_db_action(logDbs_, kLogDb, heldInsert(release_, "r", "second"));
    queue_state_db_action(stateDbs_, kStateDb, heldInsert(release_, "s", "state"));
    channels_.globalRefStuff.queueChatDbAction(heldInsert(release_, "oldchat2", "chat"));
    const auto httpLog = channels_.globalRefStuff.httpLog;
    channels_.mainLogChannel.push(LogEntry::ofAction([release = release_, httpLog] {
      (void)release.readFor(20s);
      std::this_thread::sleep_for(50ms);
      httpLog->appendLine("last line");
    }));
  }

  std::vector<std::string> values(const std::string& path, const std::string& table) const {
    Database db = Database::open(path);
    std::vector<std::string> out;
    for (const auto& row : runDbQuery(db, "SELECT v FROM " + table + " ORDER BY rowid", {}))
      out.push_back(row.at(0).valueOr(""));
    return out;
  }
  std::string base(const std::string& path) const { return dir_.path() + "/base/" + path; }

  test::TempDir dir_;
  test::ScopedCwd cwd_;
  test::ScopedEnv base_;
  LogChannels channels_;
  DbWriterRegistry logDbs_;
  DbWriterRegistry stateDbs_;
  RunWriters writers_;
  Mailbox<bool> release_;
};

TEST_F(RunEndTest, WaitsUntilEverythingQueuedIsWritten) {
  test::ConsoleCapture console;
  queueHeldWork();
  std::thread releaser([release = release_] {
    std::this_thread::sleep_for(300ms);
    release.tryPut(true);
  });
  finish_queued_writes(writers_, std::chrono::steady_clock::now() + 10s);
  releaser.join();

  // Read as soon as the wait is over: each row had to be committed by then.
  EXPECT_EQ(values(base("logs/raw/") + kLogDb, "r"), (std::vector<std::string>{"first", "second", "prepared"}));
  EXPECT_EQ(values(base("state/") + kStateDb, "s"), std::vector<std::string>{"state"});
  EXPECT_EQ(values(base("logs/chat/chat-log.sqlite3"), "oldchat2"), std::vector<std::string>{"chat"});
  EXPECT_EQ(test::readFile(dir_.file("logs/info/http-log.txt")), "last line\n");
  for (const std::string& line : console.lines()) EXPECT_EQ(line.find("not written"), std::string::npos) << line;
}

TEST_F(RunEndTest, NamesWhatIsStillUnwrittenWhenTheTimeIsUp) {
  test::ConsoleCapture console;
  queueHeldWork();
  const auto start = std::chrono::steady_clock::now();
  finish_queued_writes(writers_, start + 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  const std::string prefix = "WARNING: not written before the end of the run: ";
  std::vector<std::string> warnings;
  for (const std::string& line : console.lines())
    if (line.starts_with("WARNING: ")) warnings.push_back(line);
  // A writer counts the action it is carrying out as unwritten until it is done.
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                prefix + "page-load rows waiting for the status load behind their page (1)",
                prefix + "queued actions of the page-load log " + kLogDb + " (2)",
                prefix + "queued actions of the state database " + kStateDb + " (1)",
                prefix + "queued actions of the chat database chat-log.sqlite3 (1)",
                prefix + "queued lines of the text logs (1)",
            }));
}

TEST_F(RunEndTest, EveryLineQueuedBeforeTheEndIsInItsFileWhenTheWaitIsOver) {
  test::ConsoleCapture console;
  RefType ref;
  ref.refLog = LogRefStuff{channels_.mainLogChannel, channels_.mainLogChannel};
  ref.refGlobal = channels_.globalRefStuff;
  ref.refOther.connection.connTag = "s";
  RefType chat = ref;
  chat.refLog.logChannel = channels_.dropLogChannel;
  // The writer is held while the lines pile up, so it takes most of them in one go when released.
  channels_.mainLogChannel.push(LogEntry::ofAction([release = release_] { (void)release.readFor(20s); }));
  constexpr int kThreads = 4;
  constexpr int kSteps = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSteps; ++i) {
        const std::string id = std::to_string(t) + "." + std::to_string(i);
        logging::log_time_interval(ref, "step " + id, [&] {
          logging::log_lua_timed(ref, "lua " + id, [] {});
          logging::log_time_interval(chat, "chat " + id, [] {});
          const UtcTime now = logging::currentUtcTime();
          logging::log_http_request(chat, "http " + id, now, now);
        });
      }
    });
  std::thread releaser([release = release_] {
    std::this_thread::sleep_for(100ms);
    release.tryPut(true);
  });
  for (auto& t : threads) t.join();
  finish_queued_writes(writers_, std::chrono::steady_clock::now() + 10s);
  releaser.join();

  // Read as soon as the wait is over: every line had to be in its file by then, whole, each thread's
  // in its order; the discarded ones in none.
  auto check = [&](const std::string& file, const std::vector<std::string>& marks) {
    std::istringstream in(test::readFile(dir_.file("logs/info/" + file)));
    std::vector<std::vector<std::string>> seen(kThreads);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
      for (const std::string& mark : marks) {
        const std::size_t at = line.find(mark);
        if (at == std::string::npos) continue;
        const std::string id = line.substr(at + mark.size(), line.find_first_of(" (", at + mark.size()) - at - mark.size());
        seen.at(static_cast<std::size_t>(std::stoi(id))).push_back(mark + id);
      }
    }
    EXPECT_EQ(lines, marks.size() * (file == "timing-log.txt" ? 2 : 1) * kThreads * kSteps) << file;
    for (int t = 0; t < kThreads; ++t) {
      std::vector<std::string> expected;
      for (int i = 0; i < kSteps; ++i)
        for (const std::string& mark : marks) {
          const std::string id = std::to_string(t) + "." + std::to_string(i);
          expected.push_back(mark + id);
          if (file == "timing-log.txt") expected.push_back(mark + id);  // its start and its end line
        }
      EXPECT_EQ(seen[static_cast<std::size_t>(t)], expected) << file << ", thread " << t;
    }
  };
  check("timing-log.txt", {"step "});
  check("lua-log.txt", {"lua "});
  check("http-log.txt", {"http "});
  for (const std::string& line : console.lines()) EXPECT_EQ(line.find("not written"), std::string::npos) << line;
}

}  // namespace
}  // namespace tavix::tavix_server
