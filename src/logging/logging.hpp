// The text logs (logs/info/*.txt): line writes queued on the context's log queues, the
// files-downloaded and tagged lines, timed steps with the timing, HTTP and Lua log lines, and the
// printed form of UTC times. Uses the shared records and the printed value format of qel/util.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel/util/printed_value.hpp"
#include "qel/util_types.hpp"

namespace tavix::logging {

// The four run-wide text logs of GlobalRefStuff.
enum class LogFile { filesDownloadedLog, timingLog, luaLog, httpLog };

const std::shared_ptr<AppendFile>& logFileOf(const GlobalRefStuff& global, LogFile file);

// Queues, on the context's logChannel, an entry that appends the line and a line end to the selected
// file of ref.refGlobal. Returns at once.
void write_log_line(const RefType& ref, LogFile file, std::string line);

// Form fields with the values of "password" and "response" replaced by kSecretMask, so no log or
// console line shows them.
inline constexpr std::string_view kSecretMask = "********";
FormFields maskSecretFields(FormFields fields);

namespace detail {
// The printed form of a value for a log line; form fields have their secrets masked first.
template <class T>
std::string showForLog(const T& value) {
  if constexpr (std::is_same_v<T, FormFields>) {
    return qel::util::showValue(maskSecretFields(value));
  } else if constexpr (std::is_same_v<T, std::optional<FormFields>>) {
    if (!value) return qel::util::showValue(value);
    return qel::util::showValue(std::optional<FormFields>(maskSecretFields(*value)));
  } else {
    return qel::util::showValue(value);
  }
}
}  // namespace detail

// files-downloaded.txt: the printed first value, two blanks, the printed second value.
template <class A, class B>
void log_downloaded_file(const RefType& ref, const A& first, const B& second) {
  write_log_line(ref, LogFile::filesDownloadedLog, detail::showForLog(first) + "  " + detail::showForLog(second));
}

// timing-log.txt: "%s: %s" from the tag and the printed value.
template <class T>
void log_tagged_value(const RefType& ref, std::string_view tag, const T& value) {
  write_log_line(ref, LogFile::timingLog, std::string(tag) + ": " + detail::showForLog(value));
}

// "2013-05-29 12:34:56.1234567 UTC": the fraction's digits without trailing zeros, none when zero.
std::string showUtcTime(UtcTime time);
UtcTime currentUtcTime();

// end − start in milliseconds, computed exactly and converted to double once.
double elapsed_ms(UtcTime start, UtcTime end);

// The line formats, exposed so their exact shapes can be checked with fixed times.
// "  [%-35s %s>] %s"
std::string timingStartLine(UtcTime time, std::int64_t depth, std::string_view message);
// "  [%-35s %s<] %s (%7.1fms)"
std::string timingEndLine(UtcTime time, std::int64_t depth, std::string_view message, double ms);
// "[%-35s] %s [%8.1fms] %s"
std::string httpLogLine(UtcTime time, std::string_view connTag, double ms, std::string_view message);
// "[%8.1fms] %s"
std::string luaLogLine(double ms, std::string_view message);

// The entries of a timing, HTTP or Lua line, which the writer formats with the functions above.
LogEntry timingStartEntry(std::shared_ptr<AppendFile> file, UtcTime time, std::int64_t depth, std::string message);
LogEntry timingEndEntry(std::shared_ptr<AppendFile> file, UtcTime time, std::int64_t depth, std::string message,
                        double ms);
LogEntry httpLogEntry(std::shared_ptr<AppendFile> file, UtcTime time, std::string connTag, double ms,
                      std::string message);
LogEntry luaLogEntry(std::shared_ptr<AppendFile> file, double ms, std::string message);

// Carries out the entries of a log queue in queue order. The lines between two actions are gathered
// per file and each file's lines go out with one write; an action runs after every line queued before
// it is written. A line that cannot be produced or written, and an action that fails, print
// "writelog error: " and the failure on the console, and the next entries are still carried out.
// Holds its buffers between calls, so a steady writer allocates nothing per line.
class LogWriter {
 public:
  // Carries out and empties `entries`, telling the queue as each run of them is done.
  void write(const LogChannel& queue, std::vector<LogEntry>& entries);

 private:
  struct FileLines {
    std::shared_ptr<AppendFile> file;  // null: a free slot
    std::string text;
    std::vector<std::size_t> lineEnds;
  };
  void add(const LogEntry& entry);
  void flush();
  std::vector<FileLines> files_;
};

// What the writer thread of a queue does with what is queued now, done on the calling thread (for a
// context without a writer thread); returns the number of entries carried out.
std::size_t write_queued_entries(const LogChannel& queue);

// One line of http-log.txt for a request that went through a session worker, queued on the
// mainLogChannel whatever logChannel is, tagged with the context connection's connTag.
void log_http_request(const RefType& ref, std::string_view message, UtcTime start, UtcTime end);

namespace detail {
// The bookkeeping of one timed step: the start line and the depth increment on construction, the
// depth restored on every way out.
class TimedStep {
 public:
  TimedStep(const RefType& ref, std::string_view message);
  TimedStep(const TimedStep&) = delete;
  TimedStep& operator=(const TimedStep&) = delete;
  ~TimedStep();
  // The console line of a failed step.
  void failed(const std::exception& error) const;
  // Restores the depth and writes the end line.
  void finished();

 private:
  const RefType& ref_;
  std::string_view message_;
  UtcTime start_;
  std::int64_t depth_;
  bool open_ = true;
};
}  // namespace detail

// Runs the action as a timed step and returns its result. Writes a start line to timing-log.txt,
// runs the action one level deeper, then writes the end line with the duration. A failure prints
// "log:<message> exception: <text>" on the console and passes on unchanged, without an end line.
template <class Action>
std::invoke_result_t<Action&> log_time_interval(const RefType& ref, std::string_view message, Action&& action) {
  using Result = std::invoke_result_t<Action&>;
  detail::TimedStep step(ref, message);
  // Other exception types (the Lua interpreter's own unwinding) pass without a console line; the
  // step's destructor still restores the depth.
  auto run = [&]() -> Result {
    try {
      return std::invoke(action);
    } catch (const std::exception& error) {
      step.failed(error);
      throw;
    }
  };
  if constexpr (std::is_void_v<Result>) {
    run();
    step.finished();
  } else {
    Result result = run();
    step.finished();
    return result;
  }
}

// Runs the action, then writes one line to lua-log.txt with its duration; a failure passes on and
// writes nothing.
template <class Action>
std::invoke_result_t<Action&> log_lua_timed(const RefType& ref, std::string_view message, Action&& action) {
  using Result = std::invoke_result_t<Action&>;
  UtcTime start = currentUtcTime();
  auto writeLine = [&] {
    ref.refLog.logChannel.push(
        luaLogEntry(ref.refGlobal.luaLog, elapsed_ms(start, currentUtcTime()), std::string(message)));
  };
  if constexpr (std::is_void_v<Result>) {
    std::invoke(action);
    writeLine();
  } else {
    Result result = std::invoke(action);
    writeLine();
    return result;
  }
}

}  // namespace tavix::logging
