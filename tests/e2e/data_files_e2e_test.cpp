// The data-file update end to end: the tavix program with the example scripts, its download source
// a loopback file server; the example update script turns the downloads into the files the scripts'
// data-file functions read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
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

TEST(DataFilesE2e, TheProxyUpdatesAtStartAndAgainAtAPageOnlyOnceTheStampsAreGone) {
  GameWorld world;
  FakeGameServer files;
  for (const std::string& path : downloadPaths()) {
    std::string body = "contents of " + path;
    if (path.ends_with("/67792.user.js")) body = kUserScript;
    if (path.ends_with("/zapgroups.txt")) body = kZapGroups;
    if (path.ends_with("/concoctions.txt")) body = kConcoctions;
    files.route(path, FakeResponse::html(body));
  }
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

}  // namespace
}  // namespace tavix::test
