#include "logging/logging.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "platform/console.hpp"

namespace tavix::logging {
namespace {

// Width of the time column of timing and HTTP lines ("%-35s"): padded, never cut.
constexpr std::size_t kTimeColumnWidth = 35;

std::string padRight(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// "%<width>.1f": one decimal, right-aligned, a wider number takes the room it needs.
std::string fixedMs(double ms, int width) {
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%*.1f", width, ms);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%*.1f", width, ms);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

std::string colons(std::int64_t depth) { return std::string(depth > 0 ? static_cast<std::size_t>(depth) : 0, ':'); }

}  // namespace

const std::shared_ptr<AppendFile>& logFileOf(const GlobalRefStuff& global, LogFile file) {
  switch (file) {
    case LogFile::filesDownloadedLog: return global.filesDownloadedLog;
    case LogFile::timingLog: return global.timingLog;
    case LogFile::luaLog: return global.luaLog;
    case LogFile::httpLog: return global.httpLog;
  }
  throw std::invalid_argument("unknown log file");
}

namespace {
LogTask appendTask(std::shared_ptr<AppendFile> file, std::string line) {
  return [file = std::move(file), line = std::move(line)] {
    if (!file) throw std::logic_error("log file is not open");
    file->appendLine(line);
  };
}
}  // namespace

void write_log_line(const RefType& ref, LogFile file, std::string line) {
  ref.refLog.logChannel.push(appendTask(logFileOf(ref.refGlobal, file), std::move(line)));
}

FormFields maskSecretFields(FormFields fields) {
  for (auto& [name, value] : fields)
    if (name == "password" || name == "response") value = kSecretMask;
  return fields;
}

UtcTime currentUtcTime() { return std::chrono::system_clock::now(); }

std::string showUtcTime(UtcTime time) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(time);
  auto day = floor<days>(ns);
  year_month_day date{day};
  hh_mm_ss<nanoseconds> clock{ns - day};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02lld:%02lld:%02lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(clock.hours().count()), static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  std::string text = buffer;
  long long fraction = clock.subseconds().count();
  if (fraction != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", fraction);
    std::string frac = digits;
    frac.erase(frac.find_last_not_of('0') + 1);
    text += "." + frac;
  }
  return text + " UTC";
}

double elapsed_ms(UtcTime start, UtcTime end) { return std::chrono::duration<double, std::milli>(end - start).count(); }

std::string timingStartLine(UtcTime time, std::int64_t depth, std::string_view message) {
  std::string line = "  [" + padRight(showUtcTime(time), kTimeColumnWidth) + " " + colons(depth) + ">] ";
  line.append(message);
  return line;
}

std::string timingEndLine(UtcTime time, std::int64_t depth, std::string_view message, double ms) {
  std::string line = "  [" + padRight(showUtcTime(time), kTimeColumnWidth) + " " + colons(depth) + "<] ";
  line.append(message);
  line += " (" + fixedMs(ms, 7) + "ms)";
  return line;
}

std::string httpLogLine(UtcTime time, std::string_view connTag, double ms, std::string_view message) {
  std::string line = "[" + padRight(showUtcTime(time), kTimeColumnWidth) + "] ";
  line.append(connTag);
  line += " [" + fixedMs(ms, 8) + "ms] ";
  line.append(message);
  return line;
}

std::string luaLogLine(double ms, std::string_view message) {
  std::string line = "[" + fixedMs(ms, 8) + "ms] ";
  line.append(message);
  return line;
}

void log_http_request(const RefType& ref, std::string_view message, UtcTime start, UtcTime end) {
  std::string line = httpLogLine(currentUtcTime(), refConnection(ref).connTag, elapsed_ms(start, end), message);
  ref.refLog.mainLogChannel.push(appendTask(ref.refGlobal.httpLog, std::move(line)));
}

namespace detail {

TimedStep::TimedStep(const RefType& ref, std::string_view message)
    : ref_(ref), message_(message), start_(currentUtcTime()), depth_(refTimingDepth(ref).get()) {
  write_log_line(ref_, LogFile::timingLog, timingStartLine(start_, depth_, message_));
  refTimingDepth(ref_).modify([](std::int64_t& d) { ++d; });
}

TimedStep::~TimedStep() {
  if (open_) refTimingDepth(ref_).modify([](std::int64_t& d) { --d; });
}

void TimedStep::failed(const std::exception& error) const {
  std::string line = "log:";
  line.append(message_);
  line += " exception: ";
  line += error.what();
  platform::consoleLine(line);
}

void TimedStep::finished() {
  open_ = false;
  refTimingDepth(ref_).modify([](std::int64_t& d) { --d; });
  UtcTime end = currentUtcTime();
  write_log_line(ref_, LogFile::timingLog, timingEndLine(end, depth_, message_, elapsed_ms(start_, end)));
}

}  // namespace detail
}  // namespace tavix::logging
