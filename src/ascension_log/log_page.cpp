// The /custom-logs page: the list of logs in the log directory and the choice of one to parse.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "ascension_log/ascension_log.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util/sqlite.hpp"
#include "qel/util/util.hpp"
#include "qel/util_types.hpp"

namespace tavix::ascension_log {

using platform::consoleLine;

namespace {

constexpr const char* kLogKind = "sqlite3 log";
constexpr const char* kPlainSuffix = ".ascension-log.sqlite3";
constexpr const char* kCompressedSuffix = ".ascension-log.sqlite3.bz2";
// The dots are the log format's own (any character); the third group is compared exactly below.
constexpr const char* kLogNamePattern = "^(.+)-([0-9]+)(.ascension-log.sqlite3|.ascension-log.sqlite3.bz2)$";

struct LogEntry {
  std::string character;
  std::string number;  // decimal digits without leading zeros: any length reads as a number
  bool compressed = false;
  std::string key() const { return character + "-" + number; }
};

std::string withoutLeadingZeros(const std::string& digits) {
  const auto first = digits.find_first_not_of('0');
  return first == std::string::npos ? "0" : digits.substr(first);
}

// a > b as decimal numbers (both without leading zeros).
bool numberGreater(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() > b.size();
  return a > b;
}

// The log entries of the log directory, in the order the directory lists them.
std::vector<LogEntry> listLogEntries() {
  // Plain mode: a line feed in a file name is part of the name, never the start or end of one.
  const qel::util::Regex pattern(kLogNamePattern);
  std::vector<LogEntry> entries;
  for (const auto& item : std::filesystem::directory_iterator(qel::util::directoryForKind(kLogKind))) {
    const std::string name = item.path().filename().string();
    const qel::util::RegexMatches matches = pattern.allGroups(name);
    if (matches.empty()) continue;
    const std::vector<std::string>& groups = matches.front();
    if (groups[2] != kPlainSuffix && groups[2] != kCompressedSuffix) continue;
    entries.push_back(LogEntry{groups[0], withoutLeadingZeros(groups[1]), groups[2] == kCompressedSuffix});
  }
  return entries;
}

std::string logLink(const LogEntry& entry, const std::string& pwd) {
  std::string link = "<a href=\"custom-logs?which=" + entry.key() + "&pwd=" + pwd + "\">" + entry.number + "</a>";
  return entry.compressed ? "<small>" + link + "</small>" : link;
}

std::string listPage(const std::string& pwd) {
  std::vector<LogEntry> entries = listLogEntries();
  std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
    if (a.character != b.character) return a.character < b.character;  // by unsigned character codes
    return numberGreater(a.number, b.number);
  });
  std::string page =
      "<html><body>Click on a log to parse it. Parsing a log takes several minutes, and the format and features "
      "are still being developed.<table>\n";
  for (std::size_t i = 0; i < entries.size();) {
    const std::string& character = entries[i].character;
    page += "<tr><td>" + character + "</td><td>";
    for (std::size_t first = i; i < entries.size() && entries[i].character == character; ++i) {
      if (i != first) page += ", ";
      page += logLink(entries[i], pwd);
    }
    page += "</td></tr>\n";
  }
  page += "</table></body></html>";
  return page;
}

}  // namespace

std::string ascension_logs_page(const std::optional<std::string>& which, const std::string& pwd,
                                const LogParser& parser) {
  if (!which) return listPage(pwd);
  // Only a key the list offers names a file: nothing the browser sends becomes part of a path.
  const std::vector<LogEntry> entries = listLogEntries();
  const bool listed =
      std::any_of(entries.begin(), entries.end(), [&](const LogEntry& entry) { return entry.key() == *which; });
  if (!listed) throw InternalError("no such ascension log: " + qel::util::showText(*which));

  const std::string compressedPath = qel::util::pathForKind(kLogKind, *which + kCompressedSuffix);
  std::string copy;
  if (std::filesystem::exists(compressedPath)) {
    consoleLine("processing compressed " + compressedPath);
    copy = platform::copyLogDbToTemp(compressedPath, true);
  } else {
    const std::string plainPath = qel::util::pathForKind(kLogKind, *which + kPlainSuffix);
    consoleLine("processing " + plainPath);
    copy = platform::copyLogDbToTemp(plainPath, false);
  }
  consoleLine("  parsing log");
  std::string page = parseAndUploadLog(copy, *which, parser);
  consoleLine("log parsing done!");
  return page;
}

}  // namespace tavix::ascension_log
