// Compression of the logs of earlier ascensions over real files: which logs are handled, the console
// lines, the round trip, the verification before removal, real page-log databases (a crash's journal
// rolled back first, the journal removed with the log, a log still being written left alone), the
// temporary file renamed into place, the pacing, the character-name check, and two runs for one
// character at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ascension_log/ascension_log.hpp"
#include "log_world.hpp"
#include "qel/util/concurrency.hpp"
#include "qel/util/sqlite.hpp"
#include "qel/util_types.hpp"
#include "support/deadline.hpp"
#include "support/temp_dir.hpp"

namespace tavix::ascension_log {
namespace {

using test::ConsoleCapture;
using test::LogWorld;

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

std::vector<std::string> namesIn(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
  return {names.begin(), names.end()};
}

// Hooks that count the pauses instead of sleeping.
struct CountedPauses {
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  CompressionHooks hooks() const {
    CompressionHooks h;
    h.pause = [count = count] { ++*count; };
    return h;
  }
};

PieceSource pieces(std::vector<std::string> all) {
  auto next = std::make_shared<std::size_t>(0);
  return [all = std::move(all), next]() -> std::optional<std::string> {
    if (*next == all.size()) return std::nullopt;
    return all[(*next)++];
  };
}

class Compression : public ::testing::Test {
 protected:
  std::string plain(const std::string& character, int n) const {
    return world.logFile(character + "-" + std::to_string(n) + ".ascension-log.sqlite3");
  }
  LogWorld world;
  CountedPauses paused;
};

TEST_F(Compression, NothingHappensBeforeASecondAscension) {
  test::writeFile(plain("Bob", 1), "one");
  const std::vector<std::string> before = namesIn(world.file("logs/raw"));
  for (std::int64_t current : {1, 0, -3}) {
    ConsoleCapture console;
    compress_old_logs("Bob", current, paused.hooks());
    EXPECT_TRUE(console.lines().empty()) << current;
  }
  EXPECT_EQ(namesIn(world.file("logs/raw")), before);
  EXPECT_EQ(test::readFile(plain("Bob", 1)), "one");
}

TEST_F(Compression, EarlierLogsAreCompressedVerifiedAndRemoved) {
  const std::string big = randomBytes(1 << 20, 7);  // 1 MB that does not compress
  test::writeFile(plain("Bob", 1), "");
  test::writeFile(plain("Bob", 3), big);
  test::writeFile(plain("Bob", 4), "current");
  test::writeFile(plain("Bobby", 1), "another character");
  ConsoleCapture console;
  compress_old_logs("Bob", 4, paused.hooks());

  const std::vector<std::string> expectedLines = {
      "INFO: compressing " + plain("Bob", 1), "INFO: compressed " + plain("Bob", 1),
      "INFO: compression ok, removing file " + plain("Bob", 1),
      "INFO: compressing " + plain("Bob", 3), "INFO: compressed " + plain("Bob", 3),
      "INFO: compression ok, removing file " + plain("Bob", 3),
  };
  EXPECT_EQ(console.lines(), expectedLines);
  EXPECT_EQ(namesIn(world.file("logs/raw")),
            (std::vector<std::string>{"Bob-1.ascension-log.sqlite3.bz2", "Bob-3.ascension-log.sqlite3.bz2",
                                      "Bob-4.ascension-log.sqlite3", "Bob.compress-lock",
                                      "Bobby-1.ascension-log.sqlite3"}));
  EXPECT_EQ(test::bunzip2(test::readFile(plain("Bob", 1) + ".bz2"), 0), "");
  const std::string packed = test::readFile(plain("Bob", 3) + ".bz2");
  EXPECT_EQ(test::bunzip2(packed, big.size()), big);
  EXPECT_EQ(packed.substr(0, 4), "BZh9");  // 900 k blocks
  // A pause before each compressed piece (at most 16376 bytes each) and each piece read back.
  EXPECT_GT(*paused.count, static_cast<int>((packed.size() + 16375) / 16376));
  EXPECT_EQ(test::readFile(plain("Bob", 4)), "current");
}

TEST_F(Compression, AnExistingCompressedFileIsReportedAndBothFilesStay) {
  // The path is shown in its quoted form, escapes and all.
  const std::string base = world.file("odd \"dir\\");
  test::ScopedEnv odd("TAVIX_DIRECTORY", base);
  std::filesystem::create_directories(base + "/logs/raw");
  const std::string one = base + "/logs/raw/Bob-1.ascension-log.sqlite3";
  const std::string two = base + "/logs/raw/Bob-2.ascension-log.sqlite3";
  test::writeFile(one, "one");
  test::writeFile(one + ".bz2", "whatever was there");
  test::writeFile(two, "two");
  ConsoleCapture console;
  compress_old_logs("Bob", 3, paused.hooks());
  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 4u) << console.joined();
  EXPECT_EQ(lines[0], "Error: \"" + world.file("odd \\\"dir\\\\") + "/logs/raw/Bob-1.ascension-log.sqlite3.bz2\" already exists.");
  EXPECT_EQ(lines[1], "INFO: compressing " + two);
  EXPECT_EQ(test::readFile(one), "one");
  EXPECT_EQ(test::readFile(one + ".bz2"), "whatever was there");
  EXPECT_FALSE(std::filesystem::exists(two));
}

TEST_F(Compression, ACompressedFileThatDiffersKeepsBothAndTheRunGoesOn) {
  // Larger than the pieces the verification reads at a time: a difference in an early piece counts
  // as much as one in the last.
  const std::string big = randomBytes(300000, 11);
  const auto changedAt = [&](std::size_t at) {
    std::string bytes = big;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    return bytes;
  };
  struct Case {
    std::string name;
    std::string plain;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"other bytes", "original", {test::bzip2("originaX")}},
      {"shorter", "original", {test::bzip2("origina")}},
      {"longer", "original", {test::bzip2("original!")}},
      {"data after the stream", "original", {test::bzip2("original"), "x"}},
      {"first byte differs, the end matches", big, {test::bzip2(changedAt(0))}},
      {"a middle byte differs, the end matches", big, {test::bzip2(changedAt(100000))}},
      {"shorter by its first bytes", big, {test::bzip2(big.substr(0, 70000) + big.substr(70001))}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(plain("Bob", 1) + ".bz2");
    std::filesystem::remove(plain("Bob", 2) + ".bz2");
    test::writeFile(plain("Bob", 1), c.plain);
    test::writeFile(plain("Bob", 2), "second");
    CompressionHooks hooks = paused.hooks();
    hooks.compressor = [&](const std::string& path) {
      return path == plain("Bob", 1) ? pieces(c.pieces) : pieces({test::bzip2("second")});
    };
    ConsoleCapture console;
    compress_old_logs("Bob", 3, hooks);
    const std::vector<std::string> lines = console.lines();
    ASSERT_GE(lines.size(), 3u) << c.name;
    EXPECT_EQ(lines[2], "ERROR: compressed file is different from the original.") << c.name;
    EXPECT_EQ(test::readFile(plain("Bob", 1)), c.plain) << c.name;
    EXPECT_TRUE(std::filesystem::exists(plain("Bob", 1) + ".bz2")) << c.name;
    // The next log is handled all the same.
    EXPECT_EQ(lines.back(), "INFO: compression ok, removing file " + plain("Bob", 2)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(plain("Bob", 2))) << c.name;
  }
}

TEST_F(Compression, ACompressedStreamThatEndsEarlyFailsTheRun) {
  const std::string bytes = randomBytes(200000, 5);
  const std::string whole = test::bzip2(bytes);
  struct Case {
    std::string name;
    std::string compressed;
  };
  const std::vector<Case> cases = {
      {"cut in its middle", whole.substr(0, whole.size() / 2)},
      {"without its last byte", whole.substr(0, whole.size() - 1)},
      {"header only", whole.substr(0, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(plain("Bob", 1) + ".bz2");
    test::writeFile(plain("Bob", 1), bytes);
    test::writeFile(plain("Bob", 2), "two");
    CompressionHooks hooks;
    hooks.pause = [] {};
    hooks.compressor = [compressed = c.compressed](const std::string&) { return pieces({compressed}); };
    // A verification that waits for the rest of the stream would never end: the run is given a deadline.
    const auto run = [hooks] { compress_old_logs("Bob", 3, hooks); };
    EXPECT_THROW(test::withDeadline("the run over a cut compressed stream", run), std::runtime_error);
    EXPECT_EQ(test::readFile(plain("Bob", 1)), bytes);
    EXPECT_EQ(test::readFile(plain("Bob", 2)), "two");
    EXPECT_FALSE(std::filesystem::exists(plain("Bob", 2) + ".bz2"));
  }
}

// A page-load log as the program's log writer opens and keeps it (persistent journal).
qel::util::Database openPageLog(const std::string& fileName) {
  qel::util::Database db = qel::util::openDbForKind("sqlite3 log", fileName);
  qel::util::runDbCommand(db, test::kPageLoadsTable, {});
  return db;
}

void addPages(qel::util::Database& db, const std::vector<std::string>& pages) {
  qel::util::runDbCommand(db, "BEGIN;", {});
  for (const std::string& page : pages)
    qel::util::runDbCommand(
        db, "INSERT INTO pageloads(time, sessionid, requestedurl, pagetext) VALUES ('t', 's', '/main.php', ?1);",
        {page});
  qel::util::runDbCommand(db, "COMMIT;", {});
}

// Pages large enough to spread the table over many database pages.
std::vector<std::string> committedPages() {
  std::vector<std::string> pages;
  for (int i = 0; i < 40; ++i) pages.push_back("page " + std::to_string(i) + " " + std::string(1500, 'p'));
  return pages;
}

// Begins a batch that changes and adds pages and leaves it open: a cache this small spills it into the
// file before any commit, so the file alone is not the log, and its journal holds the pages replaced.
void beginSpilledBatch(qel::util::Database& db) {
  qel::util::runDbCommand(db, "PRAGMA cache_size=8;", {});
  qel::util::runDbCommand(db, "BEGIN;", {});
  qel::util::runDbCommand(db, "UPDATE pageloads SET pagetext = 'torn' WHERE idx <= 20;", {});
  for (int i = 0; i < 200; ++i)
    qel::util::runDbCommand(
        db, "INSERT INTO pageloads(time, sessionid, requestedurl, pagetext) VALUES ('t', 's', '/main.php', ?1);",
        {std::string(4000, static_cast<char>('a' + i % 26))});
}

// What one sees opening the database file alone: its pages and SQLite's own verdict on it.
struct LogContents {
  std::vector<std::string> pages;
  std::string integrity;
  friend bool operator==(const LogContents&, const LogContents&) = default;
};
LogContents contentsOf(const std::string& path) {
  LogContents out;
  try {
    qel::util::Database db = qel::util::Database::open(path);
    out.integrity = qel::util::runDbQuery(db, "PRAGMA integrity_check;", {}).at(0).at(0).valueOr("NULL");
    for (const auto& row : qel::util::runDbQuery(db, "SELECT pagetext FROM pageloads ORDER BY idx;", {}))
      out.pages.push_back(row.at(0).valueOr("NULL"));
  } catch (const std::exception& e) {
    out.integrity = e.what();
  }
  return out;
}

TEST_F(Compression, APageLogIsCompressedWholeAndItsJournalGoesWithIt) {
  const std::vector<std::string> committed = committedPages();
  const LogContents whole{committed, "ok"};

  // Ascension 1: a log at rest after ordinary use, its persistent journal beside it.
  {
    qel::util::Database db = openPageLog("Bob-1.ascension-log.sqlite3");
    addPages(db, committed);
  }
  ASSERT_TRUE(std::filesystem::exists(plain("Bob", 1) + "-journal"));

  // Ascension 2: the program was killed in the middle of a large batch. The database file already
  // holds part of the batch, the journal the pages they replaced: only a rollback makes it whole.
  const std::string crash = world.file("crash");
  std::filesystem::create_directories(crash);
  {
    qel::util::Database db = openPageLog("Bob-2.ascension-log.sqlite3");
    addPages(db, committed);
    beginSpilledBatch(db);
    std::filesystem::copy_file(plain("Bob", 2), crash + "/log");
    std::filesystem::copy_file(plain("Bob", 2) + "-journal", crash + "/journal");
    qel::util::runDbCommand(db, "ROLLBACK;", {});
  }
  std::filesystem::copy_file(crash + "/log", crash + "/log-alone");
  ASSERT_NE(contentsOf(crash + "/log-alone"), whole) << "the batch never reached the database file";
  const auto overwrite = std::filesystem::copy_options::overwrite_existing;
  std::filesystem::copy_file(crash + "/log", plain("Bob", 2), overwrite);
  std::filesystem::copy_file(crash + "/journal", plain("Bob", 2) + "-journal", overwrite);

  ConsoleCapture console;
  compress_old_logs("Bob", 3, paused.hooks());
  EXPECT_EQ(console.lines().back(), "INFO: compression ok, removing file " + plain("Bob", 2)) << console.joined();
  EXPECT_EQ(namesIn(world.file("logs/raw")),
            (std::vector<std::string>{"Bob-1.ascension-log.sqlite3.bz2", "Bob-2.ascension-log.sqlite3.bz2",
                                      "Bob.compress-lock"}));
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    // Decompressed where no journal can help it.
    const std::string unpacked = crash + "/unpacked-" + std::to_string(n);
    test::writeFile(unpacked, test::bunzip2(test::readFile(plain("Bob", n) + ".bz2"), 1 << 24));
    const LogContents contents = contentsOf(unpacked);
    EXPECT_EQ(contents.integrity, "ok");
    EXPECT_EQ(contents.pages, committed);
  }
}

TEST_F(Compression, ALogAnotherConnectionIsWritingEndsTheRunAndStays) {
  test::ScopedBusyTimeout shortBusyTimeout(std::chrono::milliseconds(200));
  const std::vector<std::string> committed = committedPages();
  qel::util::Database writer = openPageLog("Bob-1.ascension-log.sqlite3");
  addPages(writer, committed);
  beginSpilledBatch(writer);

  CompressionHooks hooks;
  hooks.pause = [] {};
  const auto run = [hooks] { compress_old_logs("Bob", 2, hooks); };
  EXPECT_THROW(test::withDeadline("the run over a log being written", run), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(plain("Bob", 1) + ".bz2"));
  qel::util::runDbCommand(writer, "ROLLBACK;", {});
  EXPECT_EQ(contentsOf(plain("Bob", 1)), (LogContents{committed, "ok"}));
}

TEST_F(Compression, AFailureEndsTheRunAndKeepsWhatWasWritten) {
  test::writeFile(plain("Bob", 1), "one");
  test::writeFile(plain("Bob", 2), "two");
  CompressionHooks hooks = paused.hooks();
  hooks.compressor = [](const std::string&) { return pieces({"not bzip2 at all"}); };
  ConsoleCapture console;
  EXPECT_THROW(compress_old_logs("Bob", 3, hooks), std::exception);
  EXPECT_EQ(console.lines().back(), "INFO: compressed " + plain("Bob", 1));
  EXPECT_EQ(test::readFile(plain("Bob", 1)), "one");
  EXPECT_EQ(test::readFile(plain("Bob", 1) + ".bz2"), "not bzip2 at all");
  EXPECT_EQ(test::readFile(plain("Bob", 2)), "two");
  EXPECT_FALSE(std::filesystem::exists(plain("Bob", 2) + ".bz2"));
}

TEST_F(Compression, ACrashBetweenWriteAndRenameLeavesNoCompressedFile) {
  const std::string bytes = randomBytes(100000, 3);
  test::writeFile(plain("Bob", 1), bytes);
  CompressionHooks hooks = paused.hooks();
  bool reached = false;
  // Its own type: a check in the hook that fails by raising must not pass for the crash.
  struct Crash : std::exception {};
  hooks.beforeRename = [&](const std::string& temp, const std::string& target) {
    reached = true;
    EXPECT_EQ(target, plain("Bob", 1) + ".bz2");
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(std::filesystem::path(temp).parent_path(), std::filesystem::path(target).parent_path());
    EXPECT_EQ(test::bunzip2(test::readFile(temp), bytes.size()), bytes);  // complete before it gets the name
    throw Crash();
  };
  EXPECT_THROW(compress_old_logs("Bob", 2, hooks), Crash);
  EXPECT_TRUE(reached);
  EXPECT_EQ(namesIn(world.file("logs/raw")),
            (std::vector<std::string>{"Bob-1.ascension-log.sqlite3", "Bob.compress-lock"}));
  EXPECT_EQ(test::readFile(plain("Bob", 1)), bytes);

  // The next login's run finds the plain log alone and compresses it.
  compress_old_logs("Bob", 2, paused.hooks());
  EXPECT_EQ(test::bunzip2(test::readFile(plain("Bob", 1) + ".bz2"), bytes.size()), bytes);
  EXPECT_FALSE(std::filesystem::exists(plain("Bob", 1)));
}

TEST_F(Compression, ACharacterNameThatCannotBeAFileNameIsRefused) {
  for (const std::string& name : std::vector<std::string>{"", "..", ".", "../Bob", "a/b", "a\\b", std::string("a\0b", 3), "a\nb"}) {
    ConsoleCapture console;
    try {
      compress_old_logs(name, 5, paused.hooks());
      ADD_FAILURE() << "accepted: " << name;
    } catch (const TavixException& e) {
      EXPECT_EQ(e.kind(), TavixException::Kind::InternalError);
    }
    EXPECT_TRUE(console.lines().empty());
  }
  EXPECT_TRUE(namesIn(world.file("logs/raw")).empty());
  EXPECT_EQ(*paused.count, 0);
}

TEST_F(Compression, TwoRunsForOneCharacterTakeTurnsAndLoseNothing) {
  const std::string one = randomBytes(200000, 1);
  const std::string two = randomBytes(50000, 2);
  test::writeFile(plain("Bob", 1), one);
  test::writeFile(plain("Bob", 2), two);
  test::writeFile(plain("Al", 1), "al");

  Mailbox<bool> secondWaits;
  std::optional<test::Pending<void>> second;
  CompressionHooks first = paused.hooks();
  first.pause = [&, count = paused.count] {
    if (++*count != 1) return;
    // In the middle of the first run: a second login starts another run for Bob.
    CompressionHooks hooks;
    hooks.pause = [] {};
    hooks.waitingForLock = [secondWaits] { secondWaits.tryPut(true); };
    second = test::startDetached([hooks] { compress_old_logs("Bob", 3, hooks); });
    test::awaitMailbox("the second run to wait for the first", secondWaits);
    // Another character's run does not wait.
    CompressionHooks other;
    other.pause = [] {};
    other.waitingForLock = [] { ADD_FAILURE() << "Al's run waited for Bob's"; };
    test::startDetached([other] { compress_old_logs("Al", 2, other); }).await("Al's run beside Bob's");
  };
  ConsoleCapture console;
  compress_old_logs("Bob", 3, first);
  second->await("the second run");

  std::size_t compressing = 0;
  for (const std::string& line : console.lines()) {
    EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;
    if (line.rfind("INFO: compressing ", 0) == 0) ++compressing;
  }
  EXPECT_EQ(compressing, 3u) << console.joined();  // Bob-1, Bob-2 and Al-1, each once
  EXPECT_EQ(test::bunzip2(test::readFile(plain("Bob", 1) + ".bz2"), one.size()), one);
  EXPECT_EQ(test::bunzip2(test::readFile(plain("Bob", 2) + ".bz2"), two.size()), two);
  EXPECT_EQ(test::bunzip2(test::readFile(plain("Al", 1) + ".bz2"), 2), "al");
  EXPECT_EQ(namesIn(world.file("logs/raw")),
            (std::vector<std::string>{"Al-1.ascension-log.sqlite3.bz2", "Al.compress-lock",
                                      "Bob-1.ascension-log.sqlite3.bz2", "Bob-2.ascension-log.sqlite3.bz2",
                                      "Bob.compress-lock"}));
}

TEST(ForcePaced, PausesOnceBeforeEachPiece) {
  struct Case {
    std::vector<std::string> pieces;
    std::string joined;
  };
  for (const Case& c : std::vector<Case>{{{}, ""}, {{"ab"}, "ab"}, {{"ab", "", "cd", "e"}, "abcde"}}) {
    int pauses = 0;
    EXPECT_EQ(forcePaced(pieces(c.pieces), [&] { ++pauses; }), c.joined);
    EXPECT_EQ(pauses, static_cast<int>(c.pieces.size()));
  }
}

TEST_F(Compression, TheRealPauseSpreadsTheWork) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  EXPECT_EQ(forcePaced(pieces({"a", "b", "c"})), "abc");
  EXPECT_GE(Clock::now() - start, 3 * kPiecePause);

  test::writeFile(plain("Bob", 1), "small");
  const auto runStart = Clock::now();
  compress_old_logs("Bob", 2);
  // One compressed piece and one piece read back.
  EXPECT_GE(Clock::now() - runStart, 2 * kPiecePause);
  EXPECT_EQ(test::bunzip2(test::readFile(plain("Bob", 1) + ".bz2"), 5), "small");
}

}  // namespace
}  // namespace tavix::ascension_log
