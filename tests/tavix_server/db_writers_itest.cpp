// The database writer on a real SQLite file: actions queued while it is busy run together in one
// transaction, and a failed one among them costs only itself.
#include "tavix_server/db_writers.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/util/sqlite.hpp"
#include "support/commit_counter.hpp"
#include "support/temp_dir.hpp"
#include "writer_wait.hpp"

namespace tavix::tavix_server {
namespace {

using namespace std::chrono_literals;
using qel::util::Database;
using qel::util::runDbCommand;
using qel::util::runDbQuery;

class DbWriterTest : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("w.sqlite3"); }

  // Starts a writer whose first action holds it until `release` is given, so that what is queued
  // meanwhile waits as one batch. Returns once the writer runs that action: a writer that took its first
  // batch later could take some of the test's actions along with it.
  DbActionQueue startHeld(WriterBatching batching, Mailbox<bool> release) {
    Database db = Database::open(path());
    runDbCommand(db, "CREATE TABLE t(a TEXT UNIQUE)", {});
    DbActionQueue queue = startDbWriter("tvs:testchan", std::move(db), batching);
    Mailbox<bool> holding;
    queue.push([release, holding](Database&) {
      holding.tryPut(true);
      (void)release.readFor(10s);
    });
    EXPECT_TRUE(holding.readFor(10s).has_value()) << "the writer did not take its first action";
    return queue;
  }

  static void insert(const DbActionQueue& queue, const std::string& value) {
    queue.push([value](Database& db) { runDbCommand(db, "INSERT INTO t VALUES (?)", {value}); });
  }

  static void waitForCommit(const DbActionQueue& queue) {
    test::waitForWriterCommit([&](DbAction action) { queue.push(std::move(action)); }, "writer");
  }

  std::vector<std::string> values() const {
    Database db = Database::open(path());
    std::vector<std::string> out;
    for (const auto& row : runDbQuery(db, "SELECT a FROM t ORDER BY rowid", {})) out.push_back(row.at(0).valueOr(""));
    return out;
  }

  test::TempDir dir_;
};

TEST_F(DbWriterTest, QueuedActionsLandTogetherAndAFailedOneIsUndoneAlone) {
  test::ConsoleCapture console;
  Mailbox<bool> release;
  DbActionQueue queue = startHeld(WriterBatching::Batched, release);
  insert(queue, "a");
  // Changes a row, then fails: its change must not stay.
  queue.push([](Database& db) {
    runDbCommand(db, "INSERT INTO t VALUES ('half')", {});
    throw std::runtime_error("refused");
  });
  insert(queue, "a");  // a constraint failure of SQLite itself
  insert(queue, "b");
  release.tryPut(true);
  waitForCommit(queue);
  EXPECT_EQ(values(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(console.waitForLine("WARNING: tvs:testchan exception: refused", 1s)) << console.joined();
}

// Marked writes queued together share one commit; any other action runs alone, outside a transaction,
// once the writes queued before it are committed, and the writes after it share a commit of their own.
TEST_F(DbWriterTest, MarkedWritesShareACommitAndOtherActionsRunAloneAfterIt) {
  Mailbox<bool> release;
  DbActionQueue queue = startHeld(WriterBatching::MarkedWritesBatched, release);
  auto commits = std::make_shared<std::atomic<int>>(0);
  queue.push([commits](Database& db) { test::countCommits(db.handle(), commits); });
  auto markedInsert = [&](const std::string& value) {
    queue.push(GroupableDbWrite{[value](Database& db) { runDbCommand(db, "INSERT INTO t VALUES (?)", {value}); }});
  };
  struct Seen {
    bool inTransaction;
    std::vector<std::string> committed;
  };
  Mailbox<Seen> seen;
  markedInsert("a");
  markedInsert("b");
  queue.push([seen, path = path()](Database& db) {
    Database other = Database::open(path);
    std::vector<std::string> committed;
    for (const auto& row : runDbQuery(other, "SELECT a FROM t ORDER BY rowid", {})) committed.push_back(row.at(0).valueOr(""));
    seen.tryPut(Seen{sqlite3_get_autocommit(db.handle()) == 0, committed});
  });
  markedInsert("c");
  markedInsert("d");
  release.tryPut(true);
  waitForCommit(queue);
  const std::optional<Seen> alone = seen.readFor(10s);
  ASSERT_TRUE(alone.has_value());
  EXPECT_FALSE(alone->inTransaction);
  EXPECT_EQ(alone->committed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(values(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(commits->load(), 2);
}

// An action whose failure undoes the whole transaction (SQLite does so for a full disk, for example)
// takes the batch's earlier rows with it: they and the later ones are written once more one at a
// time, none of them twice, and nothing but that failure is reported.
TEST_F(DbWriterTest, AnActionThatUndoesTheWholeTransactionCostsOnlyItsOwnRow) {
  test::ConsoleCapture console;
  Mailbox<bool> release;
  DbActionQueue queue = startHeld(WriterBatching::Batched, release);
  queue.push([](Database& db) {
    runDbCommand(db,
                 "CREATE TRIGGER undo_all BEFORE INSERT ON t WHEN NEW.a = 'undo' "
                 "BEGIN SELECT RAISE(ROLLBACK, 'undone'); END",
                 {});
  });
  for (const char* value : {"a", "b", "undo", "c", "d"}) insert(queue, value);
  release.tryPut(true);
  waitForCommit(queue);
  EXPECT_EQ(values(), (std::vector<std::string>{"a", "b", "c", "d"}));
  std::vector<std::string> warnings;
  for (const std::string& line : console.lines())
    if (line.starts_with("WARNING: ")) warnings.push_back(line);
  EXPECT_EQ(warnings, (std::vector<std::string>{"WARNING: tvs:testchan exception: undone"}));
  Database other = Database::open(path());
  EXPECT_NO_THROW(runDbCommand(other, "BEGIN IMMEDIATE", {}));
  runDbCommand(other, "COMMIT", {});
}

TEST_F(DbWriterTest, ABatchHoldsNoTransactionOpenAfterwards) {
  Mailbox<bool> release;
  DbActionQueue queue = startHeld(WriterBatching::Batched, release);
  for (int i = 0; i < 1000; ++i) insert(queue, std::to_string(i));
  release.tryPut(true);
  waitForCommit(queue);
  EXPECT_EQ(values().size(), 1000u);
  // Another connection can write at once: the writer holds no lock between batches.
  Database other = Database::open(path());
  EXPECT_NO_THROW(runDbCommand(other, "BEGIN IMMEDIATE", {}));
  runDbCommand(other, "COMMIT", {});
}

// Another program holds the write lock past the busy timeout: the batch cannot even begin its
// transaction. Its rows are then written one at a time once the lock is free, none of them lost.
TEST_F(DbWriterTest, ABatchThatCannotBeginRunsItsActionsOneAtATime) {
  test::ConsoleCapture console;
  test::ScopedBusyTimeout shortBusyTimeout(200ms);
  Mailbox<bool> release;
  DbActionQueue queue = startHeld(WriterBatching::Batched, release);
  Database holder = Database::open(path());
  runDbCommand(holder, "BEGIN IMMEDIATE", {});
  // The first action of the batch lets the holder go once it runs on its own, outside a transaction:
  // the rows after it can then be written.
  Mailbox<bool> runningAlone;
  Mailbox<bool> lockFreed;
  queue.push([runningAlone, lockFreed](Database& db) {
    runningAlone.tryPut(sqlite3_get_autocommit(db.handle()) != 0);
    (void)lockFreed.readFor(10s);
  });
  for (const char* value : {"a", "b", "c"}) insert(queue, value);
  release.tryPut(true);

  const std::optional<bool> alone = runningAlone.readFor(10s);
  runDbCommand(holder, "COMMIT", {});
  lockFreed.tryPut(true);
  ASSERT_TRUE(alone.has_value()) << "the batch's actions did not run after its transaction failed to begin\n"
                                 << console.joined();
  EXPECT_TRUE(*alone);
  ASSERT_EQ(queue.waitUntilDone(std::chrono::steady_clock::now() + 10s), 0u);
  EXPECT_EQ(values(), (std::vector<std::string>{"a", "b", "c"}));
  std::vector<std::string> warnings;
  for (const std::string& line : console.lines())
    if (line.starts_with("WARNING: ")) warnings.push_back(line);
  EXPECT_EQ(warnings, (std::vector<std::string>{"WARNING: tvs:testchan exception: database is locked"}));
}

TEST_F(DbWriterTest, ABatchWhoseCommitFailsRunsItsActionsAgainOneAtATime) {
  test::ConsoleCapture console;
  test::ScopedBusyTimeout shortBusyTimeout(1s);
  Mailbox<bool> release;
  DbActionQueue queue = startHeld(WriterBatching::Batched, release);
  // A reader in the middle of a transaction: the batch can write, but not commit while it reads.
  Database reader = Database::open(path());
  runDbCommand(reader, "BEGIN", {});
  (void)runDbQuery(reader, "SELECT count(*) FROM t", {});
  insert(queue, "a");
  insert(queue, "b");
  insert(queue, "b");  // fails on its own inside the batch
  insert(queue, "c");
  release.tryPut(true);

  // The commit fails once the busy timeout is over, and so does the first action run alone after it;
  // then the reader lets go and the rest of the batch is written.
  const std::string locked = "WARNING: tvs:testchan exception: database is locked";
  ASSERT_TRUE(test::eventually([&] {
    const auto lines = console.lines();
    return std::count(lines.begin(), lines.end(), locked) == 2;
  })) << console.joined();
  runDbCommand(reader, "COMMIT", {});
  ASSERT_EQ(queue.waitUntilDone(std::chrono::steady_clock::now() + 10s), 0u);

  EXPECT_EQ(values(), (std::vector<std::string>{"b", "c"}));
  std::vector<std::string> warnings;
  for (const std::string& line : console.lines())
    if (line.starts_with("WARNING: ")) warnings.push_back(line);
  EXPECT_EQ(warnings, (std::vector<std::string>{"WARNING: tvs:testchan exception: UNIQUE constraint failed: t.a",
                                                locked, locked}));
}

}  // namespace
}  // namespace tavix::tavix_server
