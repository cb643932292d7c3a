// The log writer on real files: the lines it formats itself, one write per file for what it takes at
// once, each file's lines in queue order, and a line the system refuses costing only itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "logging/logging.hpp"
#include "support/temp_dir.hpp"

namespace tavix::logging {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using test::ConsoleCapture;
using test::readFile;
using test::TempDir;

UtcTime at(year_month_day date, nanoseconds sinceMidnight) { return UtcTime(sys_days(date) + sinceMidnight); }

// The write calls this process has made so far (all its threads).
long writeCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value = 0;
  while (io >> key >> value)
    if (key == "syscw:") return value;
  ADD_FAILURE() << "no syscw in /proc/self/io";
  return -1;
}

class LogWriterTest : public testing::Test {
 protected:
  std::shared_ptr<AppendFile> open(const std::string& name) { return std::make_shared<AppendFile>(dir.file(name)); }
  std::string content(const std::string& name) const { return readFile(dir.file(name)); }

  TempDir dir;
  LogChannel queue;
};

TEST_F(LogWriterTest, LinesFormattedByTheWriterHaveTheirFixedShapes) {
  const auto timing = open("timing-log.txt");
  const auto http = open("http-log.txt");
  const auto lua = open("lua-log.txt");
  const UtcTime start = at(2013y / 5 / 29, 12h + 34min + 56s + 123456700ns);
  const UtcTime end = at(2013y / 5 / 29, 12h + 34min + 56s + 234567800ns);
  const UtcTime whole = at(2013y / 5 / 29, 12h + 34min + 56s);
  const UtcTime early = at(1700y / 1 / 2, 3h + 4min + 5s + 600ms);
  const std::string longMessage(100, 'm');
  struct Case {
    LogEntry entry;
    std::string expected;  // in the entry's file, in queue order
  };
  std::vector<Case> cases;
  cases.push_back({timingStartEntry(timing, start, 0, "creating response for: /main.php"),
                   "  [2013-05-29 12:34:56.1234567 UTC     >] creating response for: /main.php"});
  cases.push_back({timingStartEntry(timing, start, 1, "make ref for: /main.php"),
                   "  [2013-05-29 12:34:56.1234567 UTC     :>] make ref for: /main.php"});
  cases.push_back({timingEndEntry(timing, end, 1, "make ref for: /main.php", 111.1),
                   "  [2013-05-29 12:34:56.2345678 UTC     :<] make ref for: /main.php (  111.1ms)"});
  cases.push_back({timingStartEntry(timing, whole, 3, "deep"), "  [2013-05-29 12:34:56 UTC             :::>] deep"});
  cases.push_back({timingEndEntry(timing, whole, 0, "fast", 0.04),
                   "  [2013-05-29 12:34:56 UTC             <] fast (    0.0ms)"});
  cases.push_back({timingEndEntry(timing, whole, 0, "slow", 99999.94),
                   "  [2013-05-29 12:34:56 UTC             <] slow (99999.9ms)"});
  cases.push_back({timingEndEntry(timing, whole, 0, "slower", 100000),
                   "  [2013-05-29 12:34:56 UTC             <] slower (100000.0ms)"});
  cases.push_back({timingEndEntry(timing, whole, 2, "clock stepped back", -12.25),
                   "  [2013-05-29 12:34:56 UTC             ::<] clock stepped back (  -12.2ms)"});
  cases.push_back({timingStartEntry(timing, whole, 0, longMessage),
                   "  [2013-05-29 12:34:56 UTC             >] " + longMessage});
  cases.push_back({timingEndEntry(timing, early, 0, "", 1e12),
                   "  [1700-01-02 03:04:05.6 UTC           <]  (1000000000000.0ms)"});
  cases.push_back({httpLogEntry(http, end, "s", 842.3, "text of the request layer"),
                   "[2013-05-29 12:34:56.2345678 UTC    ] s [   842.3ms] text of the request layer"});
  cases.push_back({httpLogEntry(http, whole, "w", 123456789.25, "x"),
                   "[2013-05-29 12:34:56 UTC            ] w [123456789.2ms] x"});
  cases.push_back({httpLogEntry(http, whole, "b", 99999.99, ""), "[2013-05-29 12:34:56 UTC            ] b [100000.0ms] "});
  cases.push_back({luaLogEntry(lua, 12.5, "text of the script host"), "[    12.5ms] text of the script host"});
  cases.push_back({luaLogEntry(lua, 0, ""), "[     0.0ms] "});
  cases.push_back({luaLogEntry(lua, 100000000, longMessage), "[100000000.0ms] " + longMessage});
  cases.push_back({luaLogEntry(lua, 1, std::string("a\0b", 3)), std::string("[     1.0ms] a\0b", 16)});
  cases.push_back({LogEntry::ofLine(lua, "a ready line"), "a ready line"});

  std::map<const AppendFile*, std::string> expected;
  for (Case& c : cases) {
    expected[c.entry.file.get()] += c.expected + "\n";
    queue.push(std::move(c.entry));
  }
  EXPECT_EQ(write_queued_entries(queue), cases.size());
  EXPECT_EQ(content("timing-log.txt"), expected[timing.get()]);
  EXPECT_EQ(content("http-log.txt"), expected[http.get()]);
  EXPECT_EQ(content("lua-log.txt"), expected[lua.get()]);
}

TEST_F(LogWriterTest, WhatIsTakenAtOnceGoesOutWithOneWritePerFileInEachFilesOrder) {
  const std::vector<std::shared_ptr<AppendFile>> files = {open("a.txt"), open("b.txt"), open("c.txt"),
                                                          open("d.txt")};
  std::vector<std::string> expectedBefore(files.size()), expectedAll(files.size()), seenByAction(files.size());
  auto queueLines = [&](int first, int last) {
    for (int i = first; i < last; ++i) {
      // An irregular mix, so that no file's lines come in a run.
      const std::size_t f = static_cast<std::size_t>((i * 7 + i / 3) % 4);
      const std::string line = "line " + std::to_string(i);
      if (i % 5 == 0) {
        queue.push(luaLogEntry(files[f], i, line));
        expectedAll[f] += luaLogLine(i, line) + "\n";
      } else {
        queue.push(LogEntry::ofLine(files[f], line));
        expectedAll[f] += line + "\n";
      }
    }
  };
  queueLines(0, 120);
  expectedBefore = expectedAll;
  // An action sees every line queued before it in its file, and none queued after it.
  queue.push(LogEntry::ofAction([&] {
    for (std::size_t f = 0; f < files.size(); ++f) seenByAction[f] = readFile(files[f]->path());
  }));
  queueLines(120, 300);

  const long before = writeCalls();
  EXPECT_EQ(write_queued_entries(queue), 301u);
  const long writes = writeCalls() - before;
  for (std::size_t f = 0; f < files.size(); ++f) {
    EXPECT_EQ(seenByAction[f], expectedBefore[f]) << files[f]->path();
    EXPECT_EQ(readFile(files[f]->path()), expectedAll[f]) << files[f]->path();
  }
  // Each file once for the lines before the action and once for those after it. The address sanitizer
  // makes write calls of its own (it probes memory by writing it to a pipe), so only other builds count.
#if defined(__SANITIZE_ADDRESS__)
  (void)writes;
#else
  EXPECT_EQ(writes, 8);
#endif
  EXPECT_EQ(queue.waitUntilDone(steady_clock::now()), 0u);
}

// Lets this process write files up to `bytes` long only; a write beyond gives "File too large".
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

TEST_F(LogWriterTest, ALineTheSystemRefusesIsReportedAndTheLinesAfterItStillGoOut) {
  const auto timing = open("timing-log.txt");
  const auto lua = open("lua-log.txt");
  const auto full = std::make_shared<AppendFile>("/dev/full");
  const std::string t1(39, '1'), t2(39, '2'), t3(39, '3'), t4(39, '4');
  ConsoleCapture console;
  {
    // Room for the first timing line and half of the second.
    FileSizeLimit limit(60);
    queue.push(LogEntry::ofLine(timing, t1));
    queue.push(LogEntry::ofLine(lua, "a"));
    queue.push(LogEntry::ofLine(full, "refused 1"));
    queue.push(LogEntry::ofLine(timing, t2));
    queue.push(luaLogEntry(nullptr, 1, "no file"));
    queue.push(LogEntry::ofLine(lua, "b"));
    queue.push(LogEntry::ofLine(timing, t3));
    queue.push(LogEntry::ofLine(full, "refused 2"));
    queue.push(LogEntry::ofLine(lua, "c"));
    EXPECT_EQ(write_queued_entries(queue), 9u);
  }
  queue.push(LogEntry::ofLine(timing, t4));
  queue.push(LogEntry::ofLine(full, "refused 3"));
  queue.push(LogEntry::ofLine(lua, "d"));
  EXPECT_EQ(write_queued_entries(queue), 3u);

  const std::string tooLarge = "writelog error: cannot write " + timing->path() + ": File too large";
  const std::string noSpace = "writelog error: cannot write /dev/full: No space left on device";
  // One line for every line lost, none for those written.
  EXPECT_THAT(console.lines(), testing::UnorderedElementsAre("writelog error: log file is not open", tooLarge,
                                                             tooLarge, noSpace, noSpace, noSpace));
  // The line the limit cut keeps the part the system took, as a single write of it would.
  EXPECT_EQ(content("timing-log.txt"), t1 + "\n" + t2.substr(0, 20) + t4 + "\n");
  EXPECT_EQ(content("lua-log.txt"), "a\nb\nc\nd\n");
  EXPECT_EQ(queue.waitUntilDone(steady_clock::now()), 0u);
}

}  // namespace
}  // namespace tavix::logging
