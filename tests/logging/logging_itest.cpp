/*
 * Checks that timed steps, script calls, HTTP requests and plain lines arrive in the right log
 * file with the right shape. The logging calls only put entries on one of two queues held in the
 * context, and nothing reaches a file until the queue is drained. Each test that reads a file
 * therefore logs first, drains next and reads last. Nested steps share one depth counter in the
 * context, which must be back at its old value however a step ends. Failure messages go straight
 * to the console, so they can be checked without draining.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "logging/logging.hpp"
#include "support/temp_dir.hpp"

namespace tavix::logging {
namespace {

using namespace std::chrono_literals;
using test::ConsoleCapture;
using test::readFile;
using test::TempDir;

// A context with the four logs in a temporary directory; logChannel and mainLogChannel are
// separate queues, as for a request on a chat path.
class LogFixture : public testing::Test {
 protected:
  // The four files are opened before any test logs, so a log without lines reads as empty text.
  LogFixture() {
    ref.refGlobal.filesDownloadedLog = std::make_shared<AppendFile>(dir.file("files-downloaded.txt"));
    ref.refGlobal.timingLog = std::make_shared<AppendFile>(dir.file("timing-log.txt"));
    ref.refGlobal.luaLog = std::make_shared<AppendFile>(dir.file("lua-log.txt"));
    ref.refGlobal.httpLog = std::make_shared<AppendFile>(dir.file("http-log.txt"));
    // This tag is printed after the time in an HTTP line. The HTTP test sets another one to show
    // that it is taken from the context.
    ref.refOther.connection.connTag = "s";
  }

  // Runs, in order, every task queued so far (what the writer thread does).
  static std::size_t runQueued(const LogChannel& channel) { return write_queued_entries(channel); }

  // Splits a log at its line ends and leaves them out of the result. An empty file gives no lines,
  // and an empty line gives an empty string.
  std::vector<std::string> lines(const std::string& name) const {
    std::string text = readFile(dir.file(name));
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t nl = text.find('\n', start);
      // A value-returning function cannot use the ASSERT macros, so a missing line end is recorded
      // as a failure here and the function carries on.
      EXPECT_NE(nl, std::string::npos) << "last line of " << name << " has no line end";
      // Needed for the loop to end: npos + 1 wraps round to 0, and the scan would start again from
      // the beginning for ever.
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }

  std::int64_t depth() const { return ref.refGlobal.timingDepth.get(); }

  // Declared before ref, so it is destroyed after it, and the directory outlasts the context that
  // holds the log files.
  TempDir dir;
  RefType ref;
};

// The part of a timing line after the 35-wide time column, checking the column on the way.
std::string afterTimeColumn(const std::string& line) {
  // A fraction must end in a digit other than 0, so .50 would not match and .5 does. The blanks
  // after UTC fill the column to its width.
  static const std::regex time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d*[1-9])? UTC *)");
  EXPECT_EQ(line.substr(0, 3), "  [") << line;
  EXPECT_TRUE(std::regex_match(line.substr(3, 35), time)) << line;
  // Skips the two blanks and the bracket, 3 characters, and then the 35 of the time column.
  return line.substr(38);
}

// The inner step runs while the outer one is open, so its two lines lie between the outer start
// and end lines.
TEST_F(LogFixture, NestedStepsWriteStartAndEndLinesWithTheirDepth) {
  ConsoleCapture console;
  int result = log_time_interval(ref, "outer", [&] {
    // The counter goes up before the step's action runs, so inside the outer action it is already
    // 1.
    EXPECT_EQ(depth(), 1);
    return log_time_interval(ref, "make ref for: /main.php", [&] {
      EXPECT_EQ(depth(), 2);
      return 7;
    });
  });
  // The inner result passes through both calls unchanged.
  EXPECT_EQ(result, 7);
  EXPECT_EQ(depth(), 0);
  // Timing lines belong to the queue of the request, so the main one stays empty.
  EXPECT_EQ(ref.refLog.mainLogChannel.size(), 0u);
  // Two steps with a start and an end line each make four entries.
  EXPECT_EQ(runQueued(ref.refLog.logChannel), 4u);

  auto timing = lines("timing-log.txt");
  ASSERT_EQ(timing.size(), 4u);
  EXPECT_EQ(afterTimeColumn(timing[0]), " >] outer");
  // One colon for each step that is already open: none for the outer step, one for this. The depth
  // printed is the one from before the step raised the counter.
  EXPECT_EQ(afterTimeColumn(timing[1]), " :>] make ref for: /main.php");
  EXPECT_THAT(afterTimeColumn(timing[2]),
              testing::MatchesRegex(R"( :<\] make ref for: /main\.php \( *[0-9]+\.[0-9]ms\))"));
  EXPECT_THAT(afterTimeColumn(timing[3]), testing::MatchesRegex(R"( <\] outer \( *[0-9]+\.[0-9]ms\))"));
  // Durations below 100 s fill exactly the 7-wide field.
  EXPECT_EQ(timing[3].size(), std::string("  [").size() + 35 + std::string(" <] outer (").size() + 7 + 3);
  EXPECT_THAT(console.lines(), testing::IsEmpty());
}

struct StepFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(LogFixture, FailingStepKeepsItsStartLinePrintsOneLineAndPassesTheErrorOnUnchanged) {
  ConsoleCapture console;
  // The exception is made beforehand, so the test holds a pointer to that very object to compare
  // with later.
  const std::exception_ptr thrown = std::make_exception_ptr(InternalError("boom"));
  log_time_interval(ref, "outer", [&] {
    try {
      // The return type has to be written out, since the body has no return statement to deduce it
      // from.
      log_time_interval(ref, "failing step", [&]() -> int { std::rethrow_exception(thrown); });
      ADD_FAILURE() << "the failure did not reach the caller";
    } catch (const TavixException&) {
      // Compares the identity of the exception object, not its text. A step that caught the error
      // and threw a copy would fail here.
      EXPECT_EQ(std::current_exception(), thrown);
    }
    // The failed step has taken back its own increment, while the outer step is still open and
    // keeps its 1.
    EXPECT_EQ(depth(), 1);
    log_time_interval(ref, "next step", [] {});
  });
  EXPECT_EQ(depth(), 0);
  // Just one line, though two steps were open: the error is caught inside the outer action, so the
  // outer step ends normally.
  EXPECT_THAT(console.lines(), testing::ElementsAre("log:failing step exception: Internal error: boom"));

  runQueued(ref.refLog.logChannel);
  auto timing = lines("timing-log.txt");
  // Three start lines but only two end lines, because the failed step writes none.
  ASSERT_EQ(timing.size(), 5u);
  EXPECT_EQ(afterTimeColumn(timing[0]), " >] outer");
  EXPECT_EQ(afterTimeColumn(timing[1]), " :>] failing step");
  // Again one colon. Had the failure left the counter raised, this line would show two.
  EXPECT_EQ(afterTimeColumn(timing[2]), " :>] next step");
  EXPECT_THAT(afterTimeColumn(timing[3]), testing::StartsWith(" :<] next step ("));
  EXPECT_THAT(afterTimeColumn(timing[4]), testing::StartsWith(" <] outer ("));
}

TEST_F(LogFixture, FailuresOfEveryKindRestoreTheDepth) {
  ConsoleCapture console;
  EXPECT_THROW(log_time_interval(ref, "library failure", [] { throw StepFailure("disk full"); }), StepFailure);
  // Not a std::exception (as the interpreter's own unwinding): passes on without a console line.
  EXPECT_THROW(log_time_interval(ref, "foreign", [] { throw 42; }), int);
  EXPECT_EQ(depth(), 0);
  // The int has no message to print, so only the failure derived from std::exception appears on
  // the console.
  EXPECT_THAT(console.lines(), testing::ElementsAre("log:library failure exception: disk full"));
  // Just the start lines of the two steps; neither gets an end line.
  EXPECT_EQ(runQueued(ref.refLog.logChannel), 2u);
}

TEST_F(LogFixture, StepResultsAreMovedThrough) {
  // A unique_ptr cannot be copied, so this compiles only if the result is moved or passed straight
  // through.
  auto owned = log_time_interval(ref, "make", [] { return std::make_unique<int>(5); });
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, 5);
  int target = 1;
  int& same = log_time_interval(ref, "ref", [&]() -> int& { return target; });
  // The address must be the same, so a step that returns a reference gives back that reference and
  // not one to a copy.
  EXPECT_EQ(&same, &target);
  auto lua = log_lua_timed(ref, "lua", [] { return std::make_unique<int>(6); });
  EXPECT_EQ(*lua, 6);
}

TEST_F(LogFixture, HttpLineGoesToTheMainQueueEvenWhenTheRequestQueueDiscards) {
  ref.refOther.connection.connTag = "w";
  const UtcTime start = currentUtcTime();
  // Both times are passed in, so the printed duration does not depend on the speed of the test:
  // 842300 microseconds are 842.3 ms.
  log_http_request(ref, "text of the request layer", start, start + 842300us);
  log_time_interval(ref, "timed chat step", [] {});

  EXPECT_EQ(ref.refLog.logChannel.size(), 2u);  // the timing lines: dropped unrun by the discarding reader
  // Only the HTTP line is on the main queue, and draining that queue leaves the two timing entries
  // where they are.
  ASSERT_EQ(runQueued(ref.refLog.mainLogChannel), 1u);
  auto http = lines("http-log.txt");
  ASSERT_EQ(http.size(), 1u);
  EXPECT_EQ(http[0].substr(0, 1), "[");
  // The bracket and the 35-wide time column take up positions 0 to 35. The duration is padded to 8
  // characters, here with three blanks.
  EXPECT_EQ(http[0].substr(36), "] w [   842.3ms] text of the request layer");
  // The queue of the request was never drained in this test, so the file must still be empty.
  EXPECT_THAT(lines("timing-log.txt"), testing::IsEmpty());
}

TEST_F(LogFixture, LuaLineAfterTheActionAndNoneOnFailure) {
  EXPECT_EQ(log_lua_timed(ref, "> submit_page_func", [] { return 3; }), 3);
  log_lua_timed(ref, "tavix_debug_print: hello", [] {});
  // The error reaches the caller as it does with timed steps, but as the line is written only
  // after the action, a failure leaves nothing in the file.
  EXPECT_THROW(log_lua_timed(ref, "failing", [] { throw LuaError("bad"); }), TavixException);
  runQueued(ref.refLog.logChannel);
  auto lua = lines("lua-log.txt");
  ASSERT_EQ(lua.size(), 2u);
  EXPECT_THAT(lua[0], testing::MatchesRegex(R"(\[ *[0-9]+\.[0-9]ms\] > submit_page_func)"));
  // Position 0 is the bracket and 1 to 8 the duration, so the unit starts at 9. This holds for
  // durations below 1000000.0 ms, which fit the field.
  EXPECT_EQ(lua[0].find("ms]"), 9u);  // the 8-wide field after "["
  EXPECT_THAT(lua[1], testing::EndsWith("ms] tavix_debug_print: hello"));
}

TEST_F(LogFixture, FilesDownloadedAndTaggedLinesUseThePrintedForms) {
  using Fields = std::optional<FormFields>;
  // An absent set of fields prints as Nothing and a present one as Just with its list. The last
  // download below passes plain FormFields, so its list has no Just in front.
  log_downloaded_file(ref, std::string("proxy:") + "/main.php", Fields{});
  log_downloaded_file(ref, Uri::parse("/fight.php"), Fields{{{"pwd", "x"}}});
  // A byte beyond ASCII is printed as a decimal escape: E9 is 233. Quotes and backslashes get a
  // backslash in front.
  log_downloaded_file(ref, Uri::parse("/chat.php"), Fields{{{"msg", "\xe9"}, {"q", "say \"hi\"\\"}}});
  // The address is a string here and not a Uri, so it is printed with quotes. The values of
  // password and response are replaced by eight asterisks whatever their length: the first has 7
  // characters and the second 4.
  log_downloaded_file(ref, std::string("proxy:/login.php"),
                      Fields{{{"loginname", "bob"}, {"password", "hunter2"}, {"response", "abcd"}}});
  log_downloaded_file(ref, Uri::parse("/login.php"), FormFields{{"password", "hunter2"}, {"secure", "1"}});
  // A tagged value goes to the timing log, as its tag, a colon and the printed value, without a
  // time column.
  log_tagged_value(ref, "request", Uri::parse("/main.php"));
  runQueued(ref.refLog.logChannel);

  EXPECT_THAT(lines("files-downloaded.txt"),
              testing::ElementsAre(R"("proxy:/main.php"  Nothing)", R"(/fight.php  Just [("pwd","x")])",
                                   R"(/chat.php  Just [("msg","\233"),("q","say \"hi\"\\")])",
                                   R"("proxy:/login.php"  Just [("loginname","bob"),("password","********"),)"
                                   R"(("response","********")])",
                                   R"(/login.php  [("password","********"),("secure","1")])"));
  EXPECT_THAT(lines("timing-log.txt"), testing::ElementsAre("request: /main.php"));
}

TEST_F(LogFixture, EachSelectorWritesItsOwnFileAndEmptyLinesKeepTheirLineEnd) {
  write_log_line(ref, LogFile::filesDownloadedLog, "f");
  write_log_line(ref, LogFile::timingLog, "t");
  write_log_line(ref, LogFile::luaLog, "");
  write_log_line(ref, LogFile::httpLog, "h");
  // Even the line for the HTTP log is on the queue of the request. Choosing a file does not choose
  // the queue, unlike log_http_request, which uses the main one.
  EXPECT_EQ(ref.refLog.mainLogChannel.size(), 0u);
  runQueued(ref.refLog.logChannel);
  EXPECT_EQ(readFile(dir.file("files-downloaded.txt")), "f\n");
  EXPECT_EQ(readFile(dir.file("timing-log.txt")), "t\n");
  // An empty text still takes up a line, so the file holds a single line end.
  EXPECT_EQ(readFile(dir.file("lua-log.txt")), "\n");
  EXPECT_EQ(readFile(dir.file("http-log.txt")), "h\n");
}

// One thread writes while four others queue their lines, so taking and pushing overlap.
TEST_F(LogFixture, LinesOfConcurrentThreadsReachTheFileInQueueOrder) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 500;
  std::atomic<bool> producersDone{false};
  std::atomic<bool> timedOut{false};
  std::thread writer([&] {
    // Limits the run to 30 seconds, so a queue that never runs dry fails the test instead of
    // blocking it.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The writer and the vector are created once and used again for each batch taken from the
    // queue.
    LogWriter logWriter;
    std::vector<LogEntry> entries;
    for (;;) {
      // Waits up to 10 ms for entries, so the thread neither spins on an empty queue nor sleeps
      // through the end of the producers.
      if (ref.refLog.logChannel.takeAllFor(entries, 10ms)) {
        logWriter.write(ref.refLog.logChannel, entries);
      } else if (producersDone) {
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        timedOut = true;
        return;
      }
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i)
        write_log_line(ref, LogFile::timingLog, "thread " + std::to_string(t) + " line " + std::to_string(i));
    });
  // The producers are joined before the flag is set, so once the writer thread sees the flag, no
  // further line will be queued.
  for (auto& p : producers) p.join();
  producersDone = true;
  // The file may be read only after this join, when no thread writes to it any more.
  writer.join();
  ASSERT_FALSE(timedOut);

  auto timing = lines("timing-log.txt");
  ASSERT_EQ(timing.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  // The next line number expected from each thread. Lines of different threads may mix in any way,
  // but each thread's own must count up from 0 without a gap.
  std::vector<int> next(kThreads, 0);
  // The thread number is matched as a single digit, which is enough for up to ten threads.
  static const std::regex shape(R"(thread (\d) line (\d+))");
  for (const auto& line : timing) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "lines of thread " << t << " out of order";
  }
}

}  // namespace
}  // namespace tavix::logging
