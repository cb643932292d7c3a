// The data-file update end to end: the tavix program with the example scripts, its download source
// a loopback file server; the example update script turns the downloads into the files the scripts'
// data-file functions read.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/game_world.hpp"
#include "qel/util/addresses.hpp"

namespace tavix::test {
namespace {

const std::vector<std::string> kDataFileNames = {
    "classskills.txt", "concoctions.txt", "equipment.txt", "familiars.txt",     "foldgroups.txt",
    "fullness.txt",    "inebriety.txt",   "items.txt",     "modifiers.txt",     "monsters.txt",
    "npcstores.txt",   "outfits.txt",     "spleenhit.txt", "statuseffects.txt", "zapgroups.txt"};

std::vector<std::string> downloadPaths() {
  std::vector<std::string> paths(qel::util::kDatafileSidePaths.begin(), qel::util::kDatafileSidePaths.end());
  for (const std::string& name : kDataFileNames) paths.push_back(std::string(qel::util::kDatafileDataDirectory) + name);
  return paths;
}

// What the example update script reads: spoiler lines in the user script, item groups, recipes.
const std::string kUserScript = "var spoilers = {\n  5: [\"Take the key\", \"Leave\"],\n  12: [],\n};\n";
const std::string kZapGroups = "# groups\nwands\t1, 2, 3\nBig \"hammer\"\t4\n";
const std::string kConcoctions = "recipe text\n";

// A printer that shows what the data-file functions return.
const std::string kDataPrinter = R"(
return function(input)
  local spoilers = get_fallback_choicespoilers()
  local parts = {"choice 5: " .. table.concat(spoilers[5], "/") .. ", choice 12: " .. #spoilers[12]}
  for _, group in ipairs(get_pulverize_groups()) do
    local items = {}
    for item in pairs(group.items) do items[#items + 1] = item end
    table.sort(items)
    parts[#parts + 1] = group.label .. "=" .. table.concat(items, ",")
  end
  parts[#parts + 1] = "recipes: " .. get_recipes()
  return input.text .. "<!-- " .. table.concat(parts, " | ") .. " -->"
end
)";

std::size_t countLines(const std::string& text, const std::string& line) {
  std::vector<std::string> lines = linesOf(text);
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Every download, with the files the example update script reads.
void routeDownloads(FakeGameServer& files) {
  for (const std::string& path : downloadPaths()) {
    std::string body = "contents of " + path;
    if (path.ends_with("/67792.user.js")) body = kUserScript;
    if (path.ends_with("/zapgroups.txt")) body = kZapGroups;
    if (path.ends_with("/concoctions.txt")) body = kConcoctions;
    files.route(path, FakeResponse::html(body));
  }
}

TEST(DataFilesE2e, TheProxyUpdatesAtStartAndAgainAtAPageOnlyOnceTheStampsAreGone) {
  GameWorld world;
  FakeGameServer files;
  routeDownloads(files);
  world.datafileSource = files.baseUri();
  world.writeScript("printer.lua", kDataPrinter);
  TavixProcess& proxy = world.start();

  ASSERT_TRUE(proxy.waitForLine("  Data files updated.")) << proxy.standardOutput();
  std::vector<std::string> requested;
  for (const auto& request : files.requests()) requested.push_back(request.path);
  EXPECT_EQ(requested, downloadPaths());

  const std::string data = world.work() + "/cache/data/";
  EXPECT_EQ(readFile(data + "recipes"), kConcoctions);
  EXPECT_EQ(readFile(data + "choice-spoilers"),
            R"([[("choice number","5"),("spoilers","[\"Take the key\",\"Leave\"]")],)"
            R"([("choice number","12"),("spoilers","[]")]])");
  EXPECT_EQ(readFile(data + "pulverize-groups"), R"([("wands",[1,2,3]),("Big \"hammer\"",[4])])");
  const std::string stamp = readFile(data + "last_update");
  EXPECT_TRUE(stamp.starts_with("(\"tavix/3.9-2-devidevo\",") && stamp.ends_with(" UTC)")) << stamp;
  EXPECT_EQ(readFile(data + "last_attempt"), stamp);

  // The check of a page request decides before the page is answered.
  auto answer = world.get("/main.php");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->body().find("<!-- choice 5: Take the key/Leave, choice 12: 0 | wands=1,2,3 | Big \"hammer\"=4 | "
                                "recipes: recipe text\n -->"),
            std::string::npos)
      << answer->body();
  EXPECT_EQ(files.requests().size(), downloadPaths().size());
  EXPECT_EQ(countLines(proxy.standardOutput(), "INFO: Updating data files..."), 1u) << proxy.standardOutput();
  EXPECT_EQ(readFile(data + "last_attempt"), stamp);

  // With both stamps deleted, the next page starts an update.
  std::filesystem::remove(data + "last_update");
  std::filesystem::remove(data + "last_attempt");
  ASSERT_TRUE(world.get("/main.php"));
  using namespace std::chrono_literals;
  EXPECT_TRUE(eventually([&] { return countLines(proxy.standardOutput(), "  Data files updated.") == 2; }, 30s))
      << proxy.standardOutput();
  EXPECT_EQ(files.requests().size(), 2 * downloadPaths().size());
  EXPECT_TRUE(std::filesystem::exists(data + "last_update"));
}

// Holds the first download until released (or the holder is gone), so that a test can act while an
// attempt is under way.
class HeldFirstDownload {
 public:
  explicit HeldFirstDownload(FakeGameServer& files) : files_(files) {
    first_ = std::string(qel::util::kDatafileSidePaths[0]);
    files.route(first_, [state = state_, first = first_](const RecordedRequest&) {
      std::unique_lock lock(state->mutex);
      state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state->released; });
      return FakeResponse::html("contents of " + first);
    });
  }
  ~HeldFirstDownload() {
    release();
    files_.route(first_, FakeResponse::html("contents of " + first_));
  }
  HeldFirstDownload(const HeldFirstDownload&) = delete;
  HeldFirstDownload& operator=(const HeldFirstDownload&) = delete;
  void release() {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
  };
  FakeGameServer& files_;
  std::string first_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A proxy left running checks the stamps with every page, not only at start: once they call for an
// update (made old, or deleted as the README says), the next page starts the downloads in the
// background and is answered without waiting for them.
TEST(DataFilesE2e, APageStartsTheUpdateThatStampsChangedWhileTheProxyRunsCallFor) {
  GameWorld world;
  FakeGameServer files;
  routeDownloads(files);
  world.datafileSource = files.baseUri();
  TavixProcess& proxy = world.start();
  ASSERT_TRUE(proxy.waitForLine("  Data files updated.")) << proxy.standardOutput();
  const std::string data = world.work() + "/cache/data/";

  const std::string longAgo = "(\"tavix/3.9-2-devidevo\",2020-01-01 00:00:00 UTC)";
  struct Round {
    std::string name;
    std::function<void()> makeDue;
    std::string line;  // the attempt's first line starts so
  };
  const std::vector<Round> rounds = {
      {"both stamps made two days and more old",
       [&] {
         writeFile(data + "last_update", longAgo);
         writeFile(data + "last_attempt", longAgo);
       },
       "INFO: Updating data files... ["},
      {"both stamps deleted",
       [&] {
         std::filesystem::remove(data + "last_update");
         std::filesystem::remove(data + "last_attempt");
       },
       "INFO: Updating data files..."},
  };
  std::size_t updates = 1;
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    const std::string before = readFile(data + "last_update");
    const std::size_t downloads = files.requests().size();
    // Pages while the stamps are fresh start nothing.
    ASSERT_TRUE(world.get("/main.php"));
    EXPECT_EQ(files.requests().size(), downloads);

    round.makeDue();
    {
      HeldFirstDownload held(files);
      auto answer = world.get("/main.php");
      ASSERT_TRUE(answer) << "the page waited for the downloads";
      EXPECT_EQ(answer->status, 200);
      ASSERT_TRUE(files.waitForRequests(downloads + 1, std::chrono::seconds(20))) << "no download started";
      held.release();
      ASSERT_TRUE(eventually([&] { return countLines(proxy.standardOutput(), "  Data files updated.") == updates + 1; },
                             std::chrono::seconds(20)))
          << proxy.standardOutput();
    }
    ++updates;
    const std::vector<RecordedRequest> all = files.requests();
    std::vector<std::string> requested;
    for (std::size_t i = downloads; i < all.size(); ++i) requested.push_back(all[i].path);
    EXPECT_EQ(requested, downloadPaths());

    std::vector<std::string> lines = linesOf(proxy.standardOutput());
    auto attemptLine = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
      return line.starts_with("INFO: Updating data files...");
    });
    ASSERT_NE(attemptLine, lines.rend());
    EXPECT_TRUE(attemptLine->starts_with(round.line)) << *attemptLine;
    const std::string after = readFile(data + "last_update");
    EXPECT_TRUE(after.starts_with("(\"tavix/3.9-2-devidevo\",") && after.ends_with(" UTC)")) << after;
    EXPECT_NE(after, before);
    EXPECT_EQ(readFile(data + "last_attempt"), after);
  }
}

}  // namespace
}  // namespace tavix::test
