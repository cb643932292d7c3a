// Compression of the logs of earlier ascensions over real files: which logs are handled, the console
// lines, the round trip, the verification before removal, the temporary file renamed into place, the
// pacing, the character-name check, and two runs for one character at once.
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
  test::writeFile(plain("Bob", 1), "original");
  test::writeFile(plain("Bob", 2), "second");
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      {"other bytes", {test::bzip2("originaX")}},
      {"shorter", {test::bzip2("origina")}},
      {"longer", {test::bzip2("original!")}},
      {"data after the stream", {test::bzip2("original"), "x"}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(plain("Bob", 1) + ".bz2");
    std::filesystem::remove(plain("Bob", 2) + ".bz2");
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
    EXPECT_EQ(test::readFile(plain("Bob", 1)), "original") << c.name;
    EXPECT_TRUE(std::filesystem::exists(plain("Bob", 1) + ".bz2")) << c.name;
    // The next log is handled all the same.
    EXPECT_EQ(lines.back(), "INFO: compression ok, removing file " + plain("Bob", 2)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(plain("Bob", 2))) << c.name;
  }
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
  hooks.beforeRename = [&](const std::string& temp, const std::string& target) {
    reached = true;
    EXPECT_EQ(target, plain("Bob", 1) + ".bz2");
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_EQ(std::filesystem::path(temp).parent_path(), std::filesystem::path(target).parent_path());
    EXPECT_EQ(test::bunzip2(test::readFile(temp), bytes.size()), bytes);  // complete before it gets the name
    throw std::runtime_error("crash");
  };
  EXPECT_THROW(compress_old_logs("Bob", 2, hooks), std::runtime_error);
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
    compress_old_logs("Al", 2, other);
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
