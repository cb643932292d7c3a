// The data-file update check against a loopback file server, in a temporary working directory, with
// the check's clock fixed: the decision from the two stamps, the downloads in their order, the script
// run, the stamps written, the failure road, and checks that meet while one is under way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "hardcoded_game_stuff/data_files.hpp"
#include "qel/util/addresses.hpp"
#include "support/deadline.hpp"
#include "support/fake_game_server.hpp"
#include "support/local_client.hpp"
#include "support/temp_dir.hpp"

namespace tavix::hardcoded_game_stuff {
namespace {

using namespace std::chrono;
using test::ConsoleCapture;
using test::FakeGameServer;
using test::FakeResponse;
using test::readFile;
using test::writeFile;

const std::string kVersionTag = "tavix/3.9-2-devidevo";
// The check's clock: 2026-12-17 04:05:06.25 UTC.
const UtcTime kNow = sys_days{2026y / December / 17} + hours(4) + minutes(5) + seconds(6) + milliseconds(250);
const std::string kNowStamp = "(\"tavix/3.9-2-devidevo\",2026-12-17 04:05:06.25 UTC)";

const std::vector<std::string> kDataFileNames = {
    "classskills.txt", "concoctions.txt", "equipment.txt", "familiars.txt",     "foldgroups.txt",
    "fullness.txt",    "inebriety.txt",   "items.txt",     "modifiers.txt",     "monsters.txt",
    "npcstores.txt",   "outfits.txt",     "spleenhit.txt", "statuseffects.txt", "zapgroups.txt"};

// The stamp text of a version tag and a time.
std::string stamp(const std::string& tag, UtcTime time) { return qel::util::showValue(Stamp{tag, stampTimeOf(time)}); }

std::string lastSegment(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Every download path, in the order the files are fetched: the side files, then the data files.
std::vector<std::string> downloadPaths() {
  std::vector<std::string> paths(qel::util::kDatafileSidePaths.begin(), qel::util::kDatafileSidePaths.end());
  for (const std::string& name : kDataFileNames) paths.push_back(std::string(qel::util::kDatafileDataDirectory) + name);
  return paths;
}

// A script that records its run by copying concoctions.txt to cache/data/recipes.
const std::string kRecordingScript = R"(
local f = assert(io.open("cache/files/concoctions.txt", "rb"))
local text = f:read("*a")
f:close()
local out = assert(io.open("cache/data/recipes", "wb"))
out:write(text)
out:close()
)";

// The lines that are not the atomic write's progress lines.
std::vector<std::string> checkLines(const ConsoleCapture& console) {
  std::vector<std::string> out;
  for (const std::string& line : console.lines()) {
    if (line.rfind("DEBUG: writing file ", 0) == 0 || line.rfind("  encoding: ", 0) == 0 ||
        line.rfind("  wrote file data: ", 0) == 0 || line.rfind("  closed file: ", 0) == 0) {
      continue;
    }
    out.push_back(line);
  }
  return out;
}

// The first or the last line, "" when there is none: a check that printed nothing fails the test
// instead of ending the run.
std::string firstOf(const std::vector<std::string>& lines) { return lines.empty() ? "" : lines.front(); }
std::string lastOf(const std::vector<std::string>& lines) { return lines.empty() ? "" : lines.back(); }

class DataFileCheck : public ::testing::Test {
 protected:
  DataFileCheck() {
    std::filesystem::create_directories(dir.file("cache/data"));
    std::filesystem::create_directories(dir.file("cache/files"));
    std::filesystem::create_directories(dir.file("scripts"));
    writeFile(dir.file("scripts/update-datafiles.lua"), kRecordingScript);
    for (const std::string& path : downloadPaths()) files.route(path, FakeResponse::html("contents of " + path));
  }

  // A new updater on the fixed clock (or another one).
  static std::shared_ptr<DataFileUpdater> updater(UtcTime now = kNow) {
    return std::make_shared<DataFileUpdater>([now] { return now; });
  }
  // Runs one whole check, failing the test when it hangs.
  static void check(const std::shared_ptr<DataFileUpdater>& u) {
    test::withDeadline("the update check", [u] { u->check(); });
  }

  std::optional<std::string> stampFile(const char* path) const {
    if (!std::filesystem::exists(dir.file(path))) return std::nullopt;
    return readFile(dir.file(path));
  }
  std::vector<std::string> requestedPaths() const {
    std::vector<std::string> paths;
    for (const auto& request : files.requests()) paths.push_back(request.path);
    return paths;
  }
  bool scriptRan() const { return std::filesystem::exists(dir.file("cache/data/recipes")); }

  test::TempDir dir;
  test::ScopedCwd cwd{dir.path()};
  FakeGameServer files;
  test::ScopedEnv source{"TAVIX_DATAFILE_SOURCE", files.baseUri()};
};

TEST_F(DataFileCheck, TheStampsDecideWhetherAnAttemptStarts) {
  const std::string ownAgo86399 = stamp(kVersionTag, kNow - seconds(86399));
  struct Case {
    std::string name;
    std::optional<std::string> lastUpdate;
    std::optional<std::string> lastAttempt;
    std::optional<std::string> line;  // the check's first line; none when it does nothing
  };
  const std::vector<Case> cases = {
      {"no stamps", std::nullopt, std::nullopt, "INFO: Updating data files..."},
      {"failed", "failed", std::nullopt, "INFO: Updating data files..."},
      {"an empty last_update", "", std::nullopt, "INFO: Updating data files..."},
      {"an unparsable last_update", "(\"tavix/3.9-2-devidevo\",yesterday)", std::nullopt,
       "INFO: Updating data files..."},
      {"this version, 86399 s old", ownAgo86399, std::nullopt, std::nullopt},
      {"this version, 86399 s old, with a line feed", ownAgo86399 + "\n", std::nullopt, std::nullopt},
      {"this version, 86399 s old, after a recent attempt", ownAgo86399, stamp(kVersionTag, kNow), std::nullopt},
      {"this version, 86400 s old", stamp(kVersionTag, kNow - seconds(86400)), std::nullopt,
       "INFO: Updating data files... [86400s old]"},
      {"another version, 10 s old", stamp("tavix/3.9-1", kNow - seconds(10)), std::nullopt,
       "INFO: Updating data files... [10s old]"},
      {"another version, its age with a fraction", stamp("tavix/3.9-1", kNow - seconds(90061) - milliseconds(250)),
       std::nullopt, "INFO: Updating data files... [90061.25s old]"},
      {"this version, in the future", stamp(kVersionTag, kNow + hours(1)), std::nullopt, std::nullopt},
      {"another version, in the future", stamp("tavix/3.9-1", kNow + hours(1)), std::nullopt,
       "INFO: Updating data files... [-3600s old]"},
      {"failed, last attempt 7199 s ago", "failed", stamp(kVersionTag, kNow - seconds(7199)), std::nullopt},
      {"failed, last attempt 7200 s ago", "failed", stamp(kVersionTag, kNow - seconds(7200)),
       "INFO: Updating data files..."},
      {"old, last attempt 7199 s ago", stamp(kVersionTag, kNow - hours(48)), stamp(kVersionTag, kNow - seconds(7199)),
       std::nullopt},
      {"failed, last attempt in the future", "failed", stamp(kVersionTag, kNow + hours(1)), std::nullopt},
      {"failed, last attempt of another version 1 s ago", "failed", stamp("tavix/3.9-1", kNow - seconds(1)),
       "INFO: Updating data files..."},
      {"failed, an unparsable last attempt", "failed", "failed", "INFO: Updating data files..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file(kLastUpdatePath));
    std::filesystem::remove(dir.file(kLastAttemptPath));
    std::filesystem::remove(dir.file("cache/data/recipes"));
    files.clearRequests();
    if (c.lastUpdate) writeFile(dir.file(kLastUpdatePath), *c.lastUpdate);
    if (c.lastAttempt) writeFile(dir.file(kLastAttemptPath), *c.lastAttempt);

    ConsoleCapture console;
    check(updater());
    std::vector<std::string> lines = checkLines(console);
    if (!c.line) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      EXPECT_TRUE(files.requests().empty());
      EXPECT_EQ(stampFile(kLastUpdatePath), c.lastUpdate);
      EXPECT_EQ(stampFile(kLastAttemptPath), c.lastAttempt);
      continue;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), *c.line);
    EXPECT_EQ(requestedPaths(), downloadPaths());
    EXPECT_EQ(stampFile(kLastAttemptPath), kNowStamp);
    EXPECT_EQ(stampFile(kLastUpdatePath), kNowStamp);
  }
}

TEST_F(DataFileCheck, TheFirstRunDownloadsEverythingInOrderRunsTheScriptAndStampsItsStart) {
  ConsoleCapture console;
  check(updater());

  // The side files keep the names the file server's paths end with; the fixed ones are these.
  std::vector<std::string> sideNames;
  for (std::string_view path : qel::util::kDatafileSidePaths) sideNames.push_back(lastSegment(std::string(path)));
  EXPECT_EQ(std::vector<std::string>(sideNames.begin() + 2, sideNames.end()),
            (std::vector<std::string>{"67792.user.js", "68727.user.js", "mallprices.json", "consumable-advgain.json",
                                      "zones.json"}));

  EXPECT_EQ(requestedPaths(), downloadPaths());
  for (const auto& request : files.requests()) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("User-Agent"), kVersionTag);
    EXPECT_EQ(request.header("Cookie"), std::nullopt);
  }
  for (const std::string& path : downloadPaths()) {
    EXPECT_EQ(readFile(dir.file("cache/files/" + lastSegment(path))), "contents of " + path);
  }
  EXPECT_EQ(readFile(dir.file("cache/data/recipes")), "contents of /client/data/concoctions.txt");
  EXPECT_EQ(stampFile(kLastAttemptPath), kNowStamp);
  EXPECT_EQ(stampFile(kLastUpdatePath), kNowStamp);
  EXPECT_EQ(checkLines(console), (std::vector<std::string>{"INFO: Updating data files...", "  Parsing data files.",
                                                           "  Data files updated."}));
  // Each download went through the atomic write, its temporary file in the working directory.
  std::vector<std::string> all = console.lines();
  EXPECT_EQ(std::count(all.begin(), all.end(), "DEBUG: writing file cache/files/zones.json (30 chars)"), 1);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind("temp-file", 0), std::string::npos) << entry.path();
  }

  // A day less a second later nothing is due; a day later all of it again, with the age.
  files.clearRequests();
  check(updater(kNow + seconds(86399)));
  EXPECT_TRUE(files.requests().empty());
  ConsoleCapture again;
  check(updater(kNow + seconds(86400)));
  EXPECT_EQ(firstOf(checkLines(again)), "INFO: Updating data files... [86400s old]");
  EXPECT_EQ(requestedPaths(), downloadPaths());
}

TEST_F(DataFileCheck, ADownloadIsSavedUnderTheLastSegmentOfItsAddress) {
  // The path and query a request asked for.
  auto asked = [](const test::RecordedRequest& request) {
    return request.path + (request.query.empty() ? "" : "?" + request.query);
  };
  files.setFallback(
      [asked](const test::RecordedRequest& request) { return FakeResponse::html("body of " + asked(request)); });
  struct Case {
    std::string target;
    std::optional<std::string> savedAs;  // none: the download fails after the fetch
  };
  const std::vector<Case> cases = {
      {"/a/b/items.txt", "items.txt"},
      {"/list.xml?version=2&x=y", "list.xml?version=2&x=y"},
      {"/dir/", std::nullopt},
  };
  ConsoleCapture console;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    files.clearRequests();
    std::optional<std::string> failure;
    try {
      download_cached_file(files.baseUri() + c.target);
    } catch (const TavixException& e) {
      failure = e.displayText();
    }
    ASSERT_EQ(files.requests().size(), 1u);
    EXPECT_EQ(asked(files.requests()[0]), c.target);
    if (c.savedAs) {
      EXPECT_EQ(failure, std::nullopt);
      EXPECT_EQ(readFile(dir.file("cache/files/" + *c.savedAs)), "body of " + c.target);
    } else {
      EXPECT_TRUE(failure && failure->starts_with("Internal error: ")) << failure.value_or("no failure");
    }
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("cache/files")),
                          std::filesystem::directory_iterator()),
            2);
}

TEST_F(DataFileCheck, AFailingDownloadEndsTheGroupSkipsTheScriptAndWritesFailed) {
  const std::vector<std::string> paths = downloadPaths();
  struct Case {
    std::string name;
    std::size_t failing;  // index into the download order
    FakeResponse answer;
  };
  FakeResponse notFound;
  notFound.status = 404;
  notFound.reason = "Not Found";
  notFound.body = "no such file";
  FakeResponse cut;
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort";
  const std::vector<Case> cases = {
      {"the first side file is missing", 0, notFound},
      {"the first side file's answer breaks off", 0, cut},
      {"the fifth data file is missing", 11, notFound},
      {"a redirect", 3, FakeResponse::redirect(302, "/elsewhere")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& path : paths) {
      std::filesystem::remove(dir.file("cache/files/" + lastSegment(path)));
      files.route(path, FakeResponse::html("contents of " + path));
    }
    files.route(paths[c.failing], c.answer);
    // An older copy of the failing file stays as it was.
    writeFile(dir.file("cache/files/" + lastSegment(paths[c.failing])), "older copy");
    std::filesystem::remove(dir.file(kLastUpdatePath));
    std::filesystem::remove(dir.file(kLastAttemptPath));
    files.clearRequests();

    ConsoleCapture console;
    check(updater());
    EXPECT_EQ(requestedPaths(), std::vector<std::string>(paths.begin(), paths.begin() + c.failing + 1));
    for (std::size_t i = 0; i < c.failing; ++i) {
      EXPECT_EQ(readFile(dir.file("cache/files/" + lastSegment(paths[i]))), "contents of " + paths[i]);
    }
    EXPECT_EQ(readFile(dir.file("cache/files/" + lastSegment(paths[c.failing]))), "older copy");
    EXPECT_FALSE(std::filesystem::exists(dir.file("cache/files/" + lastSegment(paths[c.failing + 1]))));
    EXPECT_FALSE(scriptRan());
    EXPECT_EQ(stampFile(kLastUpdatePath), "failed");
    EXPECT_EQ(stampFile(kLastAttemptPath), kNowStamp);
    std::vector<std::string> lines = checkLines(console);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "INFO: Updating data files...");
    EXPECT_EQ(lines.back().rfind("WARNING: Failed to update data files: ", 0), 0u) << lines.back();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  Parsing data files."), 0);
  }
}

// The source is a base of scheme and host: written with a trailing "/" it gives the same addresses.
TEST_F(DataFileCheck, ASourceEndingInASlashGivesTheSameDownloadAddresses) {
  test::ScopedEnv slash("TAVIX_DATAFILE_SOURCE", files.baseUri() + "/");
  check(updater());
  // The request line carries the whole address.
  std::vector<std::string> targets, expected;
  for (const auto& request : files.requests()) targets.push_back(request.target);
  for (const std::string& path : downloadPaths()) expected.push_back(files.baseUri() + path);
  EXPECT_EQ(targets, expected);
  EXPECT_EQ(stampFile(kLastUpdatePath), kNowStamp);
}

TEST_F(DataFileCheck, ASourceThatCannotBeReachedFailsTheAttempt) {
  const test::ReservedPort closedPort;
  test::ScopedEnv closed("TAVIX_DATAFILE_SOURCE", "http://127.0.0.1:" + std::to_string(closedPort.number()));
  ConsoleCapture console;
  check(updater());
  EXPECT_FALSE(scriptRan());
  EXPECT_EQ(stampFile(kLastUpdatePath), "failed");
  EXPECT_EQ(stampFile(kLastAttemptPath), kNowStamp);
  EXPECT_EQ(lastOf(checkLines(console)).rfind("WARNING: Failed to update data files: ", 0), 0u);
}

TEST_F(DataFileCheck, AFailingOrMissingScriptFailsTheAttempt) {
  struct Case {
    std::string name;
    std::optional<std::string> script;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"an error", "error('no recipes here', 0)",
       "WARNING: Failed to update data files: Internal error: no recipes here"},
      {"a syntax error", "local = 1",
       "WARNING: Failed to update data files: Internal error: attempt to call a string value"},
      {"no script", std::nullopt,
       "WARNING: Failed to update data files: scripts/update-datafiles.lua: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file(kLastUpdatePath));
    std::filesystem::remove(dir.file(kLastAttemptPath));
    std::filesystem::remove(dir.file("scripts/update-datafiles.lua"));
    if (c.script) writeFile(dir.file("scripts/update-datafiles.lua"), *c.script);
    files.clearRequests();

    ConsoleCapture console;
    check(updater());
    EXPECT_EQ(requestedPaths(), downloadPaths());
    EXPECT_EQ(stampFile(kLastUpdatePath), "failed");
    EXPECT_EQ(stampFile(kLastAttemptPath), kNowStamp);
    std::vector<std::string> lines = checkLines(console);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "  Parsing data files.");
    EXPECT_EQ(lines.back(), c.warning);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  Data files updated."), 0);
  }
}

TEST_F(DataFileCheck, FailuresOutsideTheAttemptEndTheCheck) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no cache/data", [this] { std::filesystem::remove_all(dir.file("cache/data")); },
       "cannot open cache/data/last_attempt: No such file or directory"},
      {"last_update cannot be read", [this] { std::filesystem::create_directories(dir.file(kLastUpdatePath)); },
       "cannot read cache/data/last_update: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.file("cache/data"));
    std::filesystem::create_directories(dir.file("cache/data"));
    c.arrange();
    files.clearRequests();

    ConsoleCapture console;
    auto u = updater();
    try {
      check(u);
      ADD_FAILURE() << "the check did not fail";
    } catch (const std::system_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // The form for page requests prints it as a failed labelled thread does.
    u->checkAndStartAttempt("proxy:updatedatafiles");
    EXPECT_TRUE(console.waitForLine("WARNING: proxy:updatedatafiles exception: " + c.error));
    EXPECT_TRUE(files.requests().empty());
    EXPECT_FALSE(scriptRan());
  }
}

TEST_F(DataFileCheck, AFreshUpdateIsDecidedFromLastUpdateAlone) {
  // A pipe as last_attempt: a check that opened it would wait for a writer that never comes.
  ASSERT_EQ(::mkfifo(dir.file(kLastAttemptPath).c_str(), 0600), 0);
  writeFile(dir.file(kLastUpdatePath), stamp(kVersionTag, kNow - hours(23)));
  auto u = updater();
  ConsoleCapture console;
  check(u);
  test::withDeadline("the page request's check", [u] { u->checkAndStartAttempt("proxy:updatedatafiles"); });
  EXPECT_TRUE(console.lines().empty());
  EXPECT_TRUE(files.requests().empty());
}

// One updater checks again and again (as it does for every page): a check that found nothing due
// decides the same as a first check would while the stamps stay as they were, and sees at once what
// another program (a bot run) or the user wrote to them, however soon, and the clock reaching the
// moment an update or attempt is due.
TEST_F(DataFileCheck, RepeatedChecksSeeEveryChangeOfTheStampsAndOfTheClock) {
  const std::string fresh = stamp(kVersionTag, kNow - seconds(86399));
  const std::string recentAttempt = stamp(kVersionTag, kNow - seconds(7199));
  // Another version's stamp exactly as long as this version's, so that only its time shows the write.
  const std::string sameLengthOtherVersion = stamp("tavix/3.9-2-devidevX", kNow - seconds(10));
  ASSERT_EQ(sameLengthOtherVersion.size(), fresh.size());
  struct Case {
    std::string name;
    std::optional<std::string> lastUpdate;
    std::optional<std::string> lastAttempt;
    bool settled;                                  // the stamps were written well before the first check
    std::function<void()> change;                  // after the first check, which does nothing
    seconds later;                                 // the second check's clock after the first's
    std::optional<std::string> line;               // the second check's first line; none when it does nothing
  };
  const auto writeUpdate = [this](const std::string& text) {
    return [this, text] { writeFile(dir.file(kLastUpdatePath), text); };
  };
  const std::vector<Case> cases = {
      {"nothing changes", fresh, std::nullopt, true, [] {}, seconds(0), std::nullopt},
      {"the clock reaches the day's end", fresh, std::nullopt, true, [] {}, seconds(1),
       "INFO: Updating data files... [86400s old]"},
      {"last_update made failed", fresh, std::nullopt, true, writeUpdate("failed"), seconds(0),
       "INFO: Updating data files..."},
      {"last_update removed", fresh, std::nullopt, true,
       [this] { std::filesystem::remove(dir.file(kLastUpdatePath)); }, seconds(0), "INFO: Updating data files..."},
      {"another version stamps last_update", fresh, std::nullopt, true, writeUpdate(sameLengthOtherVersion),
       seconds(0), "INFO: Updating data files... [10s old]"},
      // A file system whose times are coarse gives a write soon after the last one the same time.
      {"the same, just after the stamp was written, within one tick of the file times", fresh, std::nullopt, false,
       [this, sameLengthOtherVersion] {
         const auto written = std::filesystem::last_write_time(dir.file(kLastUpdatePath));
         writeFile(dir.file(kLastUpdatePath), sameLengthOtherVersion);
         std::filesystem::last_write_time(dir.file(kLastUpdatePath), written);
       },
       seconds(0), "INFO: Updating data files... [10s old]"},
      {"a recent attempt, nothing changes", "failed", recentAttempt, true, [] {}, seconds(0), std::nullopt},
      {"a recent attempt, the clock reaches its end", "failed", recentAttempt, true, [] {}, seconds(1),
       "INFO: Updating data files..."},
      {"a recent attempt, last_attempt removed", "failed", recentAttempt, true,
       [this] { std::filesystem::remove(dir.file(kLastAttemptPath)); }, seconds(0), "INFO: Updating data files..."},
      {"a recent attempt, another version's attempt", "failed", recentAttempt, true,
       [this] { writeFile(dir.file(kLastAttemptPath), stamp("tavix/3.9-2-devidevX", kNow - seconds(7199))); },
       seconds(0), "INFO: Updating data files..."},
      {"a recent attempt, then a fresh update", "failed", recentAttempt, true,
       writeUpdate(fresh), seconds(0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file(kLastUpdatePath));
    std::filesystem::remove(dir.file(kLastAttemptPath));
    files.clearRequests();
    for (const auto& [path, text] : {std::pair{kLastUpdatePath, c.lastUpdate}, std::pair{kLastAttemptPath, c.lastAttempt}}) {
      if (!text) continue;
      writeFile(dir.file(path), *text);
      if (c.settled) {
        std::filesystem::last_write_time(dir.file(path), std::filesystem::file_time_type::clock::now() - minutes(1));
      }
    }
    auto at = std::make_shared<std::atomic<UtcTime::rep>>(kNow.time_since_epoch().count());
    auto u = std::make_shared<DataFileUpdater>([at] { return UtcTime(UtcTime::duration(at->load())); });

    ConsoleCapture console;
    check(u);
    ASSERT_TRUE(checkLines(console).empty()) << checkLines(console).front();
    c.change();
    at->store((kNow + c.later).time_since_epoch().count());
    check(u);
    const std::vector<std::string> lines = checkLines(console);
    if (!c.line) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      EXPECT_TRUE(files.requests().empty());
      continue;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), *c.line);
    EXPECT_EQ(requestedPaths(), downloadPaths());
  }
}

// A stamp file that is a link to a file elsewhere changes without anything happening in cache/data;
// a check still sees the change within a second.
TEST_F(DataFileCheck, AStampThatLinksElsewhereIsSeenWithinASecond) {
  struct Case {
    const char* linked;  // the stamp file that is a link
    std::string before;  // its content, which holds the first check back
    std::optional<std::string> lastUpdate;  // when last_attempt is the link
    std::string line;
  };
  const std::vector<Case> cases = {
      {kLastUpdatePath, stamp(kVersionTag, kNow - seconds(86399)), std::nullopt,
       "INFO: Updating data files... [10s old]"},
      {kLastAttemptPath, stamp(kVersionTag, kNow - seconds(7199)), "failed", "INFO: Updating data files..."},
  };
  std::filesystem::create_directories(dir.file("elsewhere"));
  const auto settle = [](const std::string& path) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - minutes(1));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linked);
    std::filesystem::remove(dir.file(kLastUpdatePath));
    std::filesystem::remove(dir.file(kLastAttemptPath));
    files.clearRequests();
    const std::string target = dir.file("elsewhere/stamp");
    writeFile(target, c.before);
    settle(target);
    std::filesystem::create_symlink("../../elsewhere/stamp", dir.file(c.linked));
    if (c.lastUpdate) {
      writeFile(dir.file(kLastUpdatePath), *c.lastUpdate);
      settle(dir.file(kLastUpdatePath));
    }
    auto u = updater();
    ConsoleCapture console;
    check(u);
    ASSERT_TRUE(checkLines(console).empty()) << checkLines(console).front();

    // Another version's stamp, written through the link.
    writeFile(target, stamp("tavix/3.9-2-devidevX", kNow - seconds(10)));
    std::this_thread::sleep_for(milliseconds(1100));
    check(u);
    const std::vector<std::string> lines = checkLines(console);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), c.line);
    EXPECT_EQ(requestedPaths(), downloadPaths());
  }
}

// Holds the first download until released, so that a test can act while an attempt is under way.
class HeldDownload {
 public:
  explicit HeldDownload(FakeGameServer& files) {
    const std::string first(qel::util::kDatafileSidePaths[0]);
    files.route(first, [state = state_, first](const test::RecordedRequest&) {
      std::unique_lock lock(state->mutex);
      state->arrived = true;
      state->changed.notify_all();
      state->changed.wait_for(lock, test::kWaitDeadline, [&] { return state->released; });
      return FakeResponse::html("contents of " + first);
    });
  }
  ~HeldDownload() { release(); }
  bool waitUntilArrived() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, test::kWaitDeadline, [&] { return state_->arrived; });
  }
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool arrived = false;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST_F(DataFileCheck, TwoChecksAtOnceMakeOneAttempt) {
  // last_update is a pipe, so the first check stays in the middle of its decision until the test
  // writes the pipe's content; the second check comes meanwhile.
  ASSERT_EQ(::mkfifo(dir.file(kLastUpdatePath).c_str(), 0600), 0);
  auto u = updater();
  // The attempt waits at its first download until the pipe has made way.
  HeldDownload held(files);
  ConsoleCapture console;
  auto first = test::startDetached([u] { u->check(); });
  int writer = -1;
  ASSERT_TRUE(test::eventually([&] {
    // Opens only once the first check holds the reading end.
    writer = ::open(dir.file(kLastUpdatePath).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  }));
  test::withDeadline("the second check", [u] { u->check(); });
  ASSERT_EQ(::write(writer, "failed", 6), 6);
  ::close(writer);
  // Once the first check downloads, the pipe makes way for the last_update it will write: a pipe
  // still there would hold that write for good.
  ASSERT_TRUE(held.waitUntilArrived());
  std::filesystem::remove(dir.file(kLastUpdatePath));
  held.release();
  first.await("the first check");
  EXPECT_EQ(requestedPaths(), downloadPaths());
  EXPECT_EQ(checkLines(console), (std::vector<std::string>{"INFO: Updating data files...", "  Parsing data files.",
                                                           "  Data files updated."}));
}

TEST_F(DataFileCheck, ThePageRequestFormDecidesAtOnceAndLeavesTheAttemptToAThread) {
  auto daysLater = std::make_shared<std::atomic<int>>(0);
  auto u = std::make_shared<DataFileUpdater>([daysLater] { return kNow + days(daysLater->load()); });
  {
    HeldDownload held(files);
    ConsoleCapture console;
    u->checkAndStartAttempt("proxy:updatedatafiles");
    // It has returned while the attempt waits for its first file.
    ASSERT_TRUE(held.waitUntilArrived());
    EXPECT_EQ(checkLines(console), std::vector<std::string>{"INFO: Updating data files..."});
    EXPECT_EQ(stampFile(kLastAttemptPath), kNowStamp);
    // Stamps that call for an attempt do not start a second one while this one runs.
    std::filesystem::remove(dir.file(kLastAttemptPath));
    u->checkAndStartAttempt("proxy:updatedatafiles");
    check(u);
    EXPECT_EQ(checkLines(console), std::vector<std::string>{"INFO: Updating data files..."});
    held.release();
    EXPECT_TRUE(console.waitForLine("  Data files updated."));
  }
  EXPECT_EQ(requestedPaths(), downloadPaths());
  EXPECT_EQ(stampFile(kLastUpdatePath), kNowStamp);

  // Once the attempt has ended the updater is free again: a day later a check makes the next one.
  files.clearRequests();
  daysLater->store(1);
  ConsoleCapture console;
  EXPECT_TRUE(test::eventually([&] {
    u->checkAndStartAttempt("proxy:updatedatafiles");
    return !files.requests().empty();
  }));
  EXPECT_TRUE(console.waitForLine("  Data files updated."));
  EXPECT_EQ(firstOf(checkLines(console)), "INFO: Updating data files... [86400s old]");
}

}  // namespace
}  // namespace tavix::hardcoded_game_stuff
