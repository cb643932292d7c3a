// The data-file download and update policy: the two stamp files under cache/data that say when the
// game data files were last refreshed and last tried, the downloads into cache/files, and the check
// that runs scripts/update-datafiles.lua over them at most once a day. Uses qel/http for the
// downloads, the platform's atomic write and module lua for the script run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/directory_watch.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util_types.hpp"

namespace tavix::hardcoded_game_stuff {

// A UTC time to the picosecond, the precision a stamp may carry.
struct StampTime {
  std::chrono::sys_seconds seconds;  // whole seconds since the epoch
  std::int64_t picoseconds = 0;      // 0 .. 10^12 - 1
  friend bool operator==(const StampTime&, const StampTime&) = default;
};
StampTime stampTimeOf(UtcTime time);

// A difference of two stamp times, exact: whole seconds rounded down, plus 0 .. 10^12 - 1 ps.
struct StampAge {
  std::int64_t seconds = 0;
  std::int64_t picoseconds = 0;
  friend bool operator==(const StampAge&, const StampAge&) = default;
};
StampAge operator-(const StampTime& later, const StampTime& earlier);
// Seconds with up to 12 fraction digits, no trailing zeros nor bare point, then "s": "90061.25s",
// "-0.5s", "7200s".
std::string showAge(const StampAge& age);

// What a stamp file holds: the program's version tag and a time. Its text is the printed pair,
// ("tavix/3.9-2-devidevo",2013-05-30 08:15:02.4530731 UTC), with no line feed after it.
using Stamp = std::pair<std::string, StampTime>;

inline constexpr const char* kLastUpdatePath = "cache/data/last_update";
inline constexpr const char* kLastAttemptPath = "cache/data/last_attempt";
// What last_update holds after an attempt that failed.
inline constexpr std::string_view kFailedStamp = "failed";
// A refresh is due once the last one is this old, or at once for another program version.
inline constexpr std::int64_t kUpdateIntervalSeconds = 86400;
// A new attempt waits this long after the start of the last one.
inline constexpr std::int64_t kAttemptIntervalSeconds = 7200;

// Whether last_update (its text, absent when there is no file) calls for an update at `now`, and the
// age it gives when it holds a stamp.
struct UpdateNeed {
  bool needed = true;
  std::optional<StampAge> age;
};
UpdateNeed updateNeed(const std::optional<std::string>& lastUpdate, const StampTime& now);
// Whether last_attempt (absent when there is no file) lets an attempt start at `now`.
bool attemptMayStart(const std::optional<std::string>& lastAttempt, const StampTime& now);

// The download addresses: TAVIX_DATAFILE_SOURCE (or the placeholder source) followed by each path,
// side files first, then the game data files, in download order.
std::vector<std::string> sideFileUrls();
std::vector<std::string> dataFileUrls();

// Fetches the URL (no cookie, the version tag as user agent) and writes the body atomically to
// cache/files/<the URL's last path segment>, the temporary file in the working directory. An answer
// that is not a success fails, and so does a URL ending in "/" (after the fetch).
void download_cached_file(const std::string& url);
// Each group one file after another; the first failure ends the group.
void download_side_files();
void download_data_files();
void download_all_files();

// The update check. Two checks of one updater never run at once: a check that finds another one
// under way (deciding or in its attempt) does nothing.
class DataFileUpdater {
 public:
  using Clock = std::function<UtcTime()>;
  explicit DataFileUpdater(Clock clock);

  // The whole check in the calling thread: the decision from the stamps and, when due, the attempt.
  // Failures outside the attempt (a stamp that cannot be read or written) are raised.
  void check();
  // The decision in the calling thread (no thread, and only last_update read, when nothing is due; not
  // even that while the stamp files stay as they were when a check last found nothing due before now);
  // a due attempt runs in a new thread labelled `label`. A failure is printed as the labelled
  // threads print theirs, "WARNING: <label> exception: <text>"; nothing is raised.
  void checkAndStartAttempt(const std::string& label);

 private:
  class Busy;
  // What a stamp file was like when it was read: a write changes it.
  struct FileMark {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    friend bool operator==(const FileMark&, const FileMark&) = default;
  };
  // A decision that nothing is due before `until`, which holds while the stamp files it was made from
  // stay as they were (this process or another one may write them).
  struct Quiet {
    StampTime until;
    FileMark lastUpdate;
    std::optional<FileMark> lastAttempt;  // read only when last_update called for an update
  };
  static std::optional<FileMark> markOf(const char* path);
  // The steps before the downloads; true when an attempt is to follow. Runs with the updater busy.
  bool decideAndStamp(UtcTime now);
  bool stillQuiet(const StampTime& at);
  void rememberQuiet(const StampTime& until, const std::optional<FileMark>& lastUpdate,
                     const std::optional<std::optional<FileMark>>& lastAttempt);

  Clock clock_;
  // Touched only with the updater busy: every page's check would otherwise read both stamp files.
  std::optional<Quiet> quiet_;
  // Set up before the marks of a decision are taken, so that any later write to a stamp file shows;
  // while it has seen nothing, a check needs no look at the files (but for one a second).
  std::optional<platform::DirectoryWatch> watch_;
  std::chrono::steady_clock::time_point lastLook_;
  // Shared with a running attempt's thread, which may outlive a check.
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
};

// The run's updater, on the system clock.
DataFileUpdater& runUpdater();

// The run's check, whole, in the calling thread (the server starts it in its own thread).
void update_data_files();
// The run's check for a page request: see checkAndStartAttempt.
void start_update_data_files(const std::string& label);

}  // namespace tavix::hardcoded_game_stuff

namespace tavix::qel::util {

// "2013-05-30 08:15:02.4530731 UTC": the fraction's digits (up to 12) without trailing zeros, none
// when zero. Reads exactly that form.
template <>
struct PrintedForm<hardcoded_game_stuff::StampTime> {
  static void print(std::string& out, const hardcoded_game_stuff::StampTime& value);
  static bool read(PrintedReader& in, hardcoded_game_stuff::StampTime& value);
  static std::string typeName() { return "UTCTime"; }
};

}  // namespace tavix::qel::util
