/*
 * Turns log data into text lines and carries out queued entries. An entry holds either a finished
 * line or the parts of one (time, depth, duration, message); LogWriter builds the text from the
 * parts with the same append functions that the plain line functions use, so both ways give the
 * same shape. LogWriter gathers lines per file, writes them out before each action and at the end,
 * and tells the queue how many entries are done. TimedStep queues the start and end entries of a
 * step and keeps the context's nesting depth in step with them.
 */
#include "logging/logging.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "platform/console.hpp"

namespace tavix::logging {
namespace {

// Width of the time column of timing and HTTP lines ("%-35s"): padded, never cut.
constexpr std::size_t kTimeColumnWidth = 35;

// "%<width>.1f": one decimal, right-aligned, a wider number takes the room it needs.
void appendFixedMs(std::string& out, double ms, int width) {
  // Ordinary durations fit here. snprintf returns the length it needed even when it had to cut, so
  // n tells whether a second pass is required: 1e300 needs 303 characters and takes the path
  // below.
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%*.1f", width, ms);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof buffer) {
    out.append(buffer, static_cast<std::size_t>(n));
    return;
  }
  // The extra byte is for the terminating null that snprintf writes; the last resize drops it
  // again, so it never becomes part of the line.
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n) + 1);
  std::snprintf(out.data() + at, static_cast<std::size_t>(n) + 1, "%*.1f", width, ms);
  out.resize(at + static_cast<std::size_t>(n));
}

void appendUtcTime(std::string& out, UtcTime time) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(time);
  // Rounds down rather than toward zero, so the clock part stays non-negative before 1970 too: one
  // second before the epoch gives 1969-12-31 23:59:59.
  auto day = floor<days>(ns);
  year_month_day date{day};
  hh_mm_ss<nanoseconds> clock{ns - day};
  char buffer[96];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02lld:%02lld:%02lld", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                        static_cast<long long>(clock.hours().count()),
                        static_cast<long long>(clock.minutes().count()),
                        static_cast<long long>(clock.seconds().count()));
  // n is the length wanted, not the length written, so it is capped at what the buffer can hold
  // without its null.
  if (n > 0) out.append(buffer, std::min(static_cast<std::size_t>(n), sizeof buffer - 1));
  long long fraction = clock.subseconds().count();
  if (fraction != 0) {
    char digits[16];
    // The leading zeros carry the value and must be kept: 5000000 ns becomes "005000000" and
    // prints as ".005". As the fraction is not zero here, at least one digit survives the
    // trimming.
    std::snprintf(digits, sizeof digits, "%09lld", fraction);
    std::string_view frac = digits;
    frac = frac.substr(0, frac.find_last_not_of('0') + 1);
    out += '.';
    out.append(frac);
  }
  out += " UTC";
}

// The time padded to the time column.
void appendTimeColumn(std::string& out, UtcTime time) {
  // out may already hold earlier lines of the same file, so the width is measured from here and
  // not from the start. "2013-05-29 12:34:56 UTC" has 23 characters and gets 12 blanks.
  const std::size_t at = out.size();
  appendUtcTime(out, time);
  const std::size_t width = out.size() - at;
  if (width < kTimeColumnWidth) out.append(kTimeColumnWidth - width, ' ');
}

void appendColons(std::string& out, std::int64_t depth) {
  // The test also keeps a negative depth from turning into a huge count in the unsigned cast.
  if (depth > 0) out.append(static_cast<std::size_t>(depth), ':');
}

// A timing line up to its message; the arrow tells a step's start ('>') from its end ('<').
void appendTiming(std::string& out, UtcTime time, std::int64_t depth, char arrow, std::string_view message) {
  out += "  [";
  appendTimeColumn(out, time);
  out += ' ';
  appendColons(out, depth);
  out += arrow;
  out += "] ";
  out.append(message);
}

void appendTimingStart(std::string& out, UtcTime time, std::int64_t depth, std::string_view message) {
  appendTiming(out, time, depth, '>', message);
}

void appendTimingEnd(std::string& out, UtcTime time, std::int64_t depth, std::string_view message, double ms) {
  appendTiming(out, time, depth, '<', message);
  out += " (";
  // Width 7 covers the number alone, without the unit: 12.34 prints as "(   12.3ms)".
  appendFixedMs(out, ms, 7);
  out += "ms)";
}

void appendHttpLine(std::string& out, UtcTime time, std::string_view connTag, double ms, std::string_view message) {
  out += '[';
  appendTimeColumn(out, time);
  out += "] ";
  out.append(connTag);
  out += " [";
  appendFixedMs(out, ms, 8);
  out += "ms] ";
  out.append(message);
}

void appendLuaLine(std::string& out, double ms, std::string_view message) {
  out += '[';
  appendFixedMs(out, ms, 8);
  out += "ms] ";
  out.append(message);
}

// The entry's line, formatted now when the pusher left that to the writer.
void appendEntryLine(std::string& out, const LogEntry& entry) {
  switch (entry.kind) {
    case LogEntry::Kind::line: out.append(entry.text); return;
    case LogEntry::Kind::timingStart: appendTimingStart(out, entry.time, entry.depth, entry.text); return;
    case LogEntry::Kind::timingEnd: appendTimingEnd(out, entry.time, entry.depth, entry.text, entry.ms); return;
    case LogEntry::Kind::httpLine: appendHttpLine(out, entry.time, entry.connTag, entry.ms, entry.text); return;
    case LogEntry::Kind::luaLine: appendLuaLine(out, entry.ms, entry.text); return;
    // An action has no text. LogWriter::write runs actions itself, so one that arrives here is a
    // caller's mistake and ends in the throw below, as does a value outside the enum.
    case LogEntry::Kind::action: break;
  }
  throw std::logic_error("not a line entry");
}

void reportWriteError(const std::string& what) { platform::consoleLine("writelog error: " + what); }

// A buffer that once held a very long line gives its memory back rather than keep it for the run.
constexpr std::size_t kKeptBufferBytes = 1 << 20;

}  // namespace

// The result refers to the pointer inside global, so it may be used only while global lives; copy
// it to keep the file longer, as the entries do.
const std::shared_ptr<AppendFile>& logFileOf(const GlobalRefStuff& global, LogFile file) {
  switch (file) {
    case LogFile::filesDownloadedLog: return global.filesDownloadedLog;
    case LogFile::timingLog: return global.timingLog;
    case LogFile::luaLog: return global.luaLog;
    case LogFile::httpLog: return global.httpLog;
  }
  throw std::invalid_argument("unknown log file");
}

void write_log_line(const RefType& ref, LogFile file, std::string line) {
  ref.refLog.logChannel.push(LogEntry::ofLine(logFileOf(ref.refGlobal, file), std::move(line)));
}

// Works on its own copy, so the caller's fields keep their real values. Names are compared
// exactly, and repeated fields of the same name are all masked. The mask has a fixed length, so it
// does not show how long the value was.
FormFields maskSecretFields(FormFields fields) {
  for (auto& [name, value] : fields)
    if (name == "password" || name == "response") value = kSecretMask;
  return fields;
}

UtcTime currentUtcTime() { return std::chrono::system_clock::now(); }

std::string showUtcTime(UtcTime time) {
  std::string text;
  appendUtcTime(text, time);
  return text;
}

double elapsed_ms(UtcTime start, UtcTime end) { return std::chrono::duration<double, std::milli>(end - start).count(); }

std::string timingStartLine(UtcTime time, std::int64_t depth, std::string_view message) {
  std::string line;
  appendTimingStart(line, time, depth, message);
  return line;
}

std::string timingEndLine(UtcTime time, std::int64_t depth, std::string_view message, double ms) {
  std::string line;
  appendTimingEnd(line, time, depth, message, ms);
  return line;
}

std::string httpLogLine(UtcTime time, std::string_view connTag, double ms, std::string_view message) {
  std::string line;
  appendHttpLine(line, time, connTag, ms, message);
  return line;
}

std::string luaLogLine(double ms, std::string_view message) {
  std::string line;
  appendLuaLine(line, ms, message);
  return line;
}

// ofLine is used here just to fill in file and text. The text is the bare message, and it is the
// changed kind that makes appendEntryLine build the line around it; the same holds for the three
// functions that follow.
LogEntry timingStartEntry(std::shared_ptr<AppendFile> file, UtcTime time, std::int64_t depth, std::string message) {
  LogEntry entry = LogEntry::ofLine(std::move(file), std::move(message));
  entry.kind = LogEntry::Kind::timingStart;
  entry.time = time;
  entry.depth = depth;
  return entry;
}

LogEntry timingEndEntry(std::shared_ptr<AppendFile> file, UtcTime time, std::int64_t depth, std::string message,
                        double ms) {
  LogEntry entry = LogEntry::ofLine(std::move(file), std::move(message));
  entry.kind = LogEntry::Kind::timingEnd;
  entry.time = time;
  entry.depth = depth;
  entry.ms = ms;
  return entry;
}

LogEntry httpLogEntry(std::shared_ptr<AppendFile> file, UtcTime time, std::string connTag, double ms,
                      std::string message) {
  LogEntry entry = LogEntry::ofLine(std::move(file), std::move(message));
  entry.kind = LogEntry::Kind::httpLine;
  entry.time = time;
  entry.connTag = std::move(connTag);
  entry.ms = ms;
  return entry;
}

// No time is set, because a Lua line has no time column.
LogEntry luaLogEntry(std::shared_ptr<AppendFile> file, double ms, std::string message) {
  LogEntry entry = LogEntry::ofLine(std::move(file), std::move(message));
  entry.kind = LogEntry::Kind::luaLine;
  entry.ms = ms;
  return entry;
}

// The time column shows when the line was queued, not when the request began; start and end serve
// only for the duration.
void log_http_request(const RefType& ref, std::string_view message, UtcTime start, UtcTime end) {
  ref.refLog.mainLogChannel.push(httpLogEntry(ref.refGlobal.httpLog, currentUtcTime(), refConnection(ref).connTag,
                                              elapsed_ms(start, end), std::string(message)));
}

// Appends one entry to the buffer of its file. Files are matched by the identity of the AppendFile
// object. Without a match, a slot freed by flush is taken before a new one is added, so its
// buffers are used again.
void LogWriter::add(const LogEntry& entry) {
  if (!entry.file) throw std::logic_error("log file is not open");
  auto slot = std::find_if(files_.begin(), files_.end(), [&](const FileLines& f) { return f.file == entry.file; });
  if (slot == files_.end()) {
    slot = std::find_if(files_.begin(), files_.end(), [](const FileLines& f) { return !f.file; });
    if (slot == files_.end()) slot = files_.insert(files_.end(), FileLines{});
    slot->file = entry.file;
  }
  // Marks where this line begins, so that a failure in formatting or in push_back can cut it off
  // again and leave text and lineEnds in agreement.
  const std::size_t before = slot->text.size();
  try {
    appendEntryLine(slot->text, entry);
    slot->text += '\n';
    // Offsets lie just past each line end: the lines "ab" and "c" give 3 and 5.
    slot->lineEnds.push_back(slot->text.size());
  } catch (...) {
    slot->text.resize(before);  // a line goes out whole or not at all
    throw;
  }
}

void LogWriter::flush() {
  for (FileLines& lines : files_) {
    if (!lines.file) continue;
    lines.file->appendLines(lines.text, lines.lineEnds,
                            [](const std::system_error& error) { reportWriteError(error.what()); });
    // A null file marks the slot as free and gives up this writer's share in the file, so an idle
    // writer does not keep it alive.
    lines.file.reset();
    lines.lineEnds.clear();
    lines.text.clear();
    // clear() keeps the capacity; swapping with an empty string is what really releases the
    // memory.
    if (lines.text.capacity() > kKeptBufferBytes) std::string().swap(lines.text);
  }
}

// Entries are reported done only after their lines were handed to the files and their action has
// run. For line, line, action, line the queue is told 3 and then 1. Anyone adding an early exit
// must keep these counts adding up to the number of entries.
void LogWriter::write(const LogChannel& queue, std::vector<LogEntry>& entries) {
  std::size_t gathered = 0;
  for (LogEntry& entry : entries) {
    if (entry.kind != LogEntry::Kind::action) {
      try {
        add(entry);
      } catch (...) {
        reportWriteError(displayText(std::current_exception()));
      }
      // Lines that failed are counted as well, since they too were taken from the queue.
      ++gathered;
      continue;
    }
    // Must come before the action, which may rely on the earlier lines being written out.
    flush();
    try {
      if (entry.action) entry.action();
    } catch (...) {
      reportWriteError(displayText(std::current_exception()));
    }
    queue.done(gathered + 1);
    gathered = 0;
  }
  flush();
  if (gathered > 0) queue.done(gathered);
  entries.clear();
}

std::size_t write_queued_entries(const LogChannel& queue) {
  std::vector<LogEntry> entries;
  if (!queue.takeAllFor(entries, std::chrono::milliseconds(0))) return 0;
  // Read before write(), which empties the vector.
  const std::size_t count = entries.size();
  LogWriter().write(queue, entries);
  return count;
}

namespace detail {

// Keeps a reference to ref and a view of message, so both must outlive the step. depth_ is read
// before the increment, which gives the start and end lines the same depth: an outermost step at
// depth 0 shows ">", one nested in it ":>". The push comes before the increment because a
// constructor that throws gets no destructor call, and the depth would then stay raised.
TimedStep::TimedStep(const RefType& ref, std::string_view message)
    : ref_(ref), message_(message), start_(currentUtcTime()), depth_(refTimingDepth(ref).get()) {
  ref_.refLog.logChannel.push(timingStartEntry(ref_.refGlobal.timingLog, start_, depth_, std::string(message_)));
  refTimingDepth(ref_).modify([](std::int64_t& d) { ++d; });
}

TimedStep::~TimedStep() {
  // open_ is still true only when finished() was not reached, as when the action threw.
  if (open_) refTimingDepth(ref_).modify([](std::int64_t& d) { --d; });
}

// Leaves the depth alone; the destructor restores it while the exception passes on.
void TimedStep::failed(const std::exception& error) const {
  std::string line = "log:";
  line.append(message_);
  line += " exception: ";
  line += error.what();
  platform::consoleLine(line);
}

void TimedStep::finished() {
  // Cleared first, so the destructor does not lower the depth a second time, even if queuing the
  // end line throws.
  open_ = false;
  refTimingDepth(ref_).modify([](std::int64_t& d) { --d; });
  UtcTime end = currentUtcTime();
  ref_.refLog.logChannel.push(
      timingEndEntry(ref_.refGlobal.timingLog, end, depth_, std::string(message_), elapsed_ms(start_, end)));
}

}  // namespace detail
}  // namespace tavix::logging
