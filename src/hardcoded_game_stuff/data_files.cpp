#include "hardcoded_game_stuff/data_files.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>

#include "logging/logging.hpp"
#include "lua/update_datafiles.hpp"
#include "platform/console.hpp"
#include "platform/platform.hpp"
#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/util/addresses.hpp"
#include "qel/util/threads.hpp"
#include "qel/util/util.hpp"

namespace tavix::hardcoded_game_stuff {

using platform::consoleLine;

namespace {

constexpr std::int64_t kPicosPerSecond = 1'000'000'000'000;
constexpr std::int64_t kPicosPerNano = 1000;
constexpr std::size_t kFractionDigits = 12;

// The game data files, fetched from the client's data directory in this order.
constexpr std::array<std::string_view, 15> kDataFileNames = {
    "classskills.txt", "concoctions.txt", "equipment.txt", "familiars.txt",     "foldgroups.txt",
    "fullness.txt",    "inebriety.txt",   "items.txt",     "modifiers.txt",     "monsters.txt",
    "npcstores.txt",   "outfits.txt",     "spleenhit.txt", "statuseffects.txt", "zapgroups.txt"};

constexpr const char* kDownloadDirectory = "cache/files/";

// The source with any trailing "/" removed, so that each path adds exactly one.
std::string sourceBase() {
  std::string base = qel::util::datafileSourceBase();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string stampText(UtcTime now) {
  return qel::util::showValue(Stamp{std::string(qel::util::versionTag), stampTimeOf(now)});
}

// The stamp's age when it is this version's, else absent (another version, or not a stamp).
std::optional<StampAge> ageOfOwnStamp(const std::optional<Stamp>& stamp, const StampTime& now) {
  if (!stamp || stamp->first != qel::util::versionTag) return std::nullopt;
  return now - stamp->second;
}

std::optional<Stamp> parsedStamp(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return qel::util::readMaybe<Stamp>(*text);
}

// The downloads, the script and the new last_update; any failure among them ends the attempt as
// failed. Runs with the updater busy.
void runAttempt(UtcTime now) {
  try {
    download_all_files();
    consoleLine("  Parsing data files.");
    lua::runUpdateDatafilesScript();
    platform::writeWholeFile(kLastUpdatePath, stampText(now));
    consoleLine("  Data files updated.");
  } catch (...) {
    consoleLine("WARNING: Failed to update data files: " + displayText(std::current_exception()));
    platform::writeWholeFile(kLastUpdatePath, kFailedStamp);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stamp times

StampTime stampTimeOf(UtcTime time) {
  using namespace std::chrono;
  auto ns = time_point_cast<nanoseconds>(time);
  auto whole = floor<seconds>(ns);
  return StampTime{whole, (ns - whole).count() * kPicosPerNano};
}

StampAge operator-(const StampTime& later, const StampTime& earlier) {
  StampAge age{(later.seconds - earlier.seconds).count(), later.picoseconds - earlier.picoseconds};
  if (age.picoseconds < 0) {
    age.picoseconds += kPicosPerSecond;
    age.seconds -= 1;
  }
  return age;
}

namespace {
// "." and the 12 fraction digits without trailing zeros; nothing for 0.
std::string fractionText(std::int64_t picoseconds) {
  if (picoseconds == 0) return "";
  char digits[kFractionDigits + 2];
  std::snprintf(digits, sizeof digits, "%012lld", static_cast<long long>(picoseconds));
  std::string text = digits;
  text.erase(text.find_last_not_of('0') + 1);
  return "." + text;
}
}  // namespace

std::string showAge(const StampAge& age) {
  if (age.seconds >= 0) return std::to_string(age.seconds) + fractionText(age.picoseconds) + "s";
  // The magnitude of seconds + picoseconds / 10^12 when that is negative.
  std::int64_t seconds = -age.seconds;
  std::int64_t picoseconds = age.picoseconds;
  if (picoseconds != 0) {
    seconds -= 1;
    picoseconds = kPicosPerSecond - picoseconds;
  }
  return "-" + std::to_string(seconds) + fractionText(picoseconds) + "s";
}

// ---------------------------------------------------------------------------------------------
// The decision

UpdateNeed updateNeed(const std::optional<std::string>& lastUpdate, const StampTime& now) {
  std::optional<Stamp> stamp = parsedStamp(lastUpdate);
  if (!stamp) return UpdateNeed{true, std::nullopt};
  StampAge age = now - stamp->second;
  bool fresh = stamp->first == qel::util::versionTag && age.seconds < kUpdateIntervalSeconds;
  return UpdateNeed{!fresh, age};
}

bool attemptMayStart(const std::optional<std::string>& lastAttempt, const StampTime& now) {
  std::optional<StampAge> age = ageOfOwnStamp(parsedStamp(lastAttempt), now);
  return !age || age->seconds >= kAttemptIntervalSeconds;
}

// ---------------------------------------------------------------------------------------------
// Downloads

std::vector<std::string> sideFileUrls() {
  std::string base = sourceBase();
  std::vector<std::string> urls;
  for (std::string_view path : qel::util::kDatafileSidePaths) urls.push_back(base + std::string(path));
  return urls;
}

std::vector<std::string> dataFileUrls() {
  std::string directory = sourceBase() + std::string(qel::util::kDatafileDataDirectory);
  std::vector<std::string> urls;
  for (std::string_view name : kDataFileNames) urls.push_back(directory + std::string(name));
  return urls;
}

void download_cached_file(const std::string& url) {
  namespace hl = qel::http_lowlevel;
  Uri uri = qel::util::mkUri(url);
  hl::HttpReply reply =
      hl::httpDispatch(hl::buildRequest(qel::util::versionTag, std::nullopt, uri, std::nullopt, true));
  // An error page saved under a data file's name would replace its good copy and pass for a
  // successful update.
  int status = reply.code.number();
  if (status < 200 || status > 299) throw NetworkError("download of " + url + " answered " + reply.code.text());
  qel::util::RegexMatches name = qel::util::regexGroups(".*/([^/]+)$", url);
  if (name.empty()) throw InternalError("no file name at the end of the download address " + url);
  platform::writeFileAtomically(kDownloadDirectory + name[0][0], ".", reply.body);
}

void download_side_files() {
  for (const std::string& url : sideFileUrls()) download_cached_file(url);
}

void download_data_files() {
  for (const std::string& url : dataFileUrls()) download_cached_file(url);
}

void download_all_files() {
  download_side_files();
  download_data_files();
}

// ---------------------------------------------------------------------------------------------
// The check

// Holds the updater's busy flag for as long as it lives, when it was free on construction.
class DataFileUpdater::Busy {
 public:
  explicit Busy(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)), held_(!flag_->exchange(true)) {}
  ~Busy() {
    if (held_) flag_->store(false);
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  bool held() const { return held_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  bool held_;
};

DataFileUpdater::DataFileUpdater(Clock clock) : clock_(std::move(clock)) {}

namespace {

bool isBefore(const StampTime& a, const StampTime& b) {
  return a.seconds != b.seconds ? a.seconds < b.seconds : a.picoseconds < b.picoseconds;
}

StampTime plusSeconds(StampTime time, std::int64_t seconds) {
  time.seconds += std::chrono::seconds(seconds);
  return time;
}

// A file changed less than this before it was read may be written again within the file system's
// time granularity without its modification time showing it; its content is not relied on afterwards.
constexpr std::chrono::seconds kSettledAfter{1};

// How long the watch alone may vouch for the stamp files. It does not see every change: a stamp file
// that is a link to a file elsewhere, a directory above cache/data renamed, a network file system.
constexpr std::chrono::seconds kLookAtLeastEvery{1};

// The directory that holds both stamp files, and their names in it.
constexpr std::size_t kStampDirectoryLength = std::string_view(kLastUpdatePath).rfind('/');
static_assert(std::string_view(kLastAttemptPath).rfind('/') == kStampDirectoryLength &&
                  std::string_view(kLastAttemptPath).substr(0, kStampDirectoryLength) ==
                      std::string_view(kLastUpdatePath).substr(0, kStampDirectoryLength),
              "one watch covers both stamp files");
std::pair<std::string, std::vector<std::string>> stampEntries() {
  const std::string_view update(kLastUpdatePath), attempt(kLastAttemptPath);
  const std::size_t name = kStampDirectoryLength + 1;
  return {std::string(update.substr(0, kStampDirectoryLength)),
          {std::string(update.substr(name)), std::string(attempt.substr(name))}};
}

}  // namespace

std::optional<DataFileUpdater::FileMark> DataFileUpdater::markOf(const char* path) {
  struct stat info {};
  if (::stat(path, &info) != 0) {
    if (errno == ENOENT) return FileMark{};
    return std::nullopt;  // unknown: the read tells what is wrong
  }
  const std::int64_t modifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
  const auto settled = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           (std::chrono::system_clock::now() - kSettledAfter).time_since_epoch())
                           .count();
  if (modifiedNs > settled) return std::nullopt;
  return FileMark{true, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                  static_cast<std::int64_t>(info.st_size), modifiedNs};
}

bool DataFileUpdater::stillQuiet(const StampTime& at) {
  if (!quiet_ || !isBefore(at, quiet_->until)) return false;
  // Something happened to a stamp file: decided anew from the files, with a new watch.
  if (watch_ && !watch_->unchanged()) return false;
  const auto now = std::chrono::steady_clock::now();
  if (watch_ && now - lastLook_ < kLookAtLeastEvery) return true;
  if (markOf(kLastUpdatePath) != quiet_->lastUpdate) return false;
  if (quiet_->lastAttempt && markOf(kLastAttemptPath) != quiet_->lastAttempt) return false;
  lastLook_ = now;
  return true;
}

void DataFileUpdater::rememberQuiet(const StampTime& until, const std::optional<FileMark>& lastUpdate,
                                    const std::optional<std::optional<FileMark>>& lastAttempt) {
  if (!lastUpdate || (lastAttempt && !*lastAttempt)) return;  // a file not to be relied on
  quiet_ = Quiet{until, *lastUpdate, lastAttempt ? std::optional<FileMark>(**lastAttempt) : std::nullopt};
}

bool DataFileUpdater::decideAndStamp(UtcTime now) {
  StampTime at = stampTimeOf(now);
  if (stillQuiet(at)) return false;
  quiet_.reset();
  // A watch that has seen nothing since it was set up covers the marks taken now as well.
  if (!watch_ || !watch_->unchanged()) {
    auto [directory, names] = stampEntries();
    watch_.emplace(directory, std::move(names));
    if (!watch_->working()) watch_.reset();  // every check then looks at the files
  }
  lastLook_ = std::chrono::steady_clock::now();
  // Marked before reading: a write in between shows as a changed file next time.
  const std::optional<FileMark> updateMark = markOf(kLastUpdatePath);
  const std::optional<std::string> lastUpdate = platform::readFileIfExists(kLastUpdatePath);
  UpdateNeed need = updateNeed(lastUpdate, at);
  if (!need.needed) {
    rememberQuiet(plusSeconds(parsedStamp(lastUpdate)->second, kUpdateIntervalSeconds), updateMark, std::nullopt);
    return false;
  }
  const std::optional<FileMark> attemptMark = markOf(kLastAttemptPath);
  const std::optional<std::string> lastAttempt = platform::readFileIfExists(kLastAttemptPath);
  if (!attemptMayStart(lastAttempt, at)) {
    rememberQuiet(plusSeconds(parsedStamp(lastAttempt)->second, kAttemptIntervalSeconds), updateMark, attemptMark);
    return false;
  }
  consoleLine(need.age ? "INFO: Updating data files... [" + showAge(*need.age) + " old]"
                       : std::string("INFO: Updating data files..."));
  platform::writeWholeFile(kLastAttemptPath, stampText(now));
  return true;
}

void DataFileUpdater::check() {
  Busy busy(busy_);
  if (!busy.held()) return;
  UtcTime now = clock_();
  if (decideAndStamp(now)) runAttempt(now);
}

void DataFileUpdater::checkAndStartAttempt(const std::string& label) {
  try {
    // Shared with the attempt's thread, which frees the updater when it ends.
    auto busy = std::make_shared<Busy>(busy_);
    if (!busy->held()) return;
    UtcTime now = clock_();
    if (!decideAndStamp(now)) return;
    qel::util::forkLabelled(label, [busy, now] { runAttempt(now); });
  } catch (...) {
    consoleLine("WARNING: " + label + " exception: " + displayText(std::current_exception()));
  }
}

DataFileUpdater& runUpdater() {
  static DataFileUpdater updater(logging::currentUtcTime);
  return updater;
}

void update_data_files() { runUpdater().check(); }

void start_update_data_files(const std::string& label) { runUpdater().checkAndStartAttempt(label); }

}  // namespace tavix::hardcoded_game_stuff

// ---------------------------------------------------------------------------------------------
// The printed form of stamp times

namespace tavix::qel::util {

using hardcoded_game_stuff::StampTime;

void PrintedForm<StampTime>::print(std::string& out, const StampTime& value) {
  using namespace std::chrono;
  auto day = floor<days>(value.seconds);
  year_month_day date{day};
  hh_mm_ss<seconds> clock{value.seconds - day};
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02lld:%02lld:%02lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long long>(clock.hours().count()), static_cast<long long>(clock.minutes().count()),
                static_cast<long long>(clock.seconds().count()));
  out += buffer;
  out += hardcoded_game_stuff::fractionText(value.picoseconds);
  out += " UTC";
}

namespace {

// A cursor over the time's text; each read consumes only what it accepts.
struct TimeText {
  std::string_view text;
  std::size_t pos = 0;

  bool literal(std::string_view word) {
    if (text.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  }
  // Between `least` and `most` decimal digits; `count` tells how many were read.
  bool digits(std::size_t least, std::size_t most, std::int64_t& value, std::size_t& count) {
    value = 0;
    count = 0;
    while (pos + count < text.size() && count < most && text[pos + count] >= '0' && text[pos + count] <= '9') {
      value = value * 10 + (text[pos + count] - '0');
      ++count;
    }
    if (count < least || (pos + count < text.size() && text[pos + count] >= '0' && text[pos + count] <= '9')) {
      return false;
    }
    pos += count;
    return true;
  }
  bool digits(std::size_t exactly, std::int64_t& value) {
    std::size_t count = 0;
    return digits(exactly, exactly, value, count);
  }
};

constexpr std::size_t kMaxYearDigits = 9;
constexpr std::int64_t kHoursPerDay = 24;
constexpr std::int64_t kMinutesPerHour = 60;
constexpr std::int64_t kSecondsPerMinute = 60;

}  // namespace

bool PrintedForm<StampTime>::read(PrintedReader& in, StampTime& value) {
  using namespace std::chrono;
  in.skipSpace();
  TimeText t{in.rest()};
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
  std::size_t yearDigits = 0, fractionDigits = 0;
  if (!t.digits(4, kMaxYearDigits, year, yearDigits) || !t.literal("-") || !t.digits(2, month) || !t.literal("-") ||
      !t.digits(2, day) || !t.literal(" ") || !t.digits(2, hour) || !t.literal(":") || !t.digits(2, minute) ||
      !t.literal(":") || !t.digits(2, second)) {
    return false;
  }
  if (t.literal(".") && !t.digits(1, hardcoded_game_stuff::kFractionDigits, fraction, fractionDigits)) return false;
  if (!t.literal(" UTC")) return false;
  // The calendar's year holds 16 bits: a later year would wrap round to another one.
  if (year > static_cast<int>(std::chrono::year::max())) return false;
  year_month_day date{std::chrono::year(static_cast<int>(year)), std::chrono::month(static_cast<unsigned>(month)),
                      std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour >= kHoursPerDay || minute >= kMinutesPerHour || second >= kSecondsPerMinute) return false;
  for (std::size_t i = fractionDigits; i < hardcoded_game_stuff::kFractionDigits; ++i) {
    fraction *= 10;
  }
  value.seconds = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
  value.picoseconds = fraction;
  in.advance(t.pos);
  return true;
}

}  // namespace tavix::qel::util
