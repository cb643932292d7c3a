// The cookbook of docs/scripting.md end to end: every recipe, exactly as the document shows it, installed
// in place of its example script and run through the tavix program in front of the fake game server, doing
// what its prose promises. A recipe without a case here, or a case without a recipe, fails.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qel/util/sqlite.hpp"
#include "support/game_world.hpp"

namespace tavix::test {
namespace {

// ---- The recipes as the document shows them

struct Recipe {
  std::string name;
  std::string file;  // "scripts/<name>.lua"
  std::string code;
};

struct Extracted {
  std::vector<Recipe> recipes;
  std::vector<std::string> problems;  // what keeps a recipe from being read; each names its line
};

std::string trimmed(std::string_view text) {
  const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Each "<!-- cookbook: NAME scripts/FILE.lua -->" line, then (after blank lines only) a ```lua block. A
// ```lua block of the Cookbook section without a marker is a problem too: it would go untested.
Extracted extractRecipes(const std::string& doc) {
  constexpr std::string_view kLead = "<!-- cookbook:", kTail = "-->";
  const std::vector<std::string> lines = linesOf(doc);
  Extracted out;
  std::set<std::string> names;
  std::set<std::size_t> claimedFences;
  const auto where = [](std::size_t i) { return "line " + std::to_string(i + 1) + ": "; };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = trimmed(lines[i]);
    if (!line.starts_with(kLead)) continue;
    if (!line.ends_with(kTail)) {
      out.problems.push_back(where(i) + "the marker does not end with -->");
      continue;
    }
    std::istringstream words(line.substr(kLead.size(), line.size() - kLead.size() - kTail.size()));
    std::vector<std::string> parts;
    for (std::string word; words >> word;) parts.push_back(word);
    if (parts.size() != 2 || !parts[1].starts_with("scripts/") || !parts[1].ends_with(".lua")) {
      out.problems.push_back(where(i) + "the marker is not \"cookbook: NAME scripts/FILE.lua\"");
      continue;
    }
    if (!names.insert(parts[0]).second) out.problems.push_back(where(i) + "a second recipe " + parts[0]);
    std::size_t fence = i + 1;
    while (fence < lines.size() && trimmed(lines[fence]).empty()) ++fence;
    if (fence == lines.size() || trimmed(lines[fence]) != "```lua") {
      out.problems.push_back(where(i) + "no ```lua block after the marker of " + parts[0]);
      continue;
    }
    std::size_t end = fence + 1;
    while (end < lines.size() && trimmed(lines[end]) != "```") ++end;
    if (end == lines.size()) {
      out.problems.push_back(where(fence) + "the lua block of " + parts[0] + " never ends");
      continue;
    }
    claimedFences.insert(fence);
    std::string code;
    for (std::size_t k = fence + 1; k < end; ++k) code += lines[k] + "\n";
    out.recipes.push_back({parts[0], parts[1], code});
  }
  bool inCookbook = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with("## ")) inCookbook = trimmed(lines[i]) == "## Cookbook";
    if (inCookbook && trimmed(lines[i]) == "```lua" && !claimedFences.contains(i))
      out.problems.push_back(where(i) + "a lua block of the Cookbook without a cookbook marker");
  }
  return out;
}

const Extracted& documentRecipes() {
  static const Extracted extracted = extractRecipes(readFile(sourceDir() + "/docs/scripting.md"));
  return extracted;
}

// ---- What a player does, and what the browser and the game see

bool holds(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

const std::string kMainPage = gamePage("Main", "Welcome to the game.");

// The character's state database, read from a copy (the program's writer holds the live file): the value
// of `name` in the one table of the session's stateset, once `done` holds for it.
std::optional<std::string> sessionStateValue(const GameWorld& world, const std::string& name,
                                             const std::function<bool(const std::optional<std::string>&)>& done) {
  const std::string path = world.base() + "/state/character-" + std::string(kCharacter) + ".state.sqlite3";
  const std::string copy = world.base() + "/state-copy.sqlite3";
  // The session of ascension 3, day 5; the rest of the name is the game session's hash.
  const std::string prefix = "session_" + std::to_string(kAscension) + "_5_";
  std::optional<std::string> value;
  std::string seen = "(no state database)";
  const bool reached = eventually([&] {
    if (!std::filesystem::exists(path)) return false;
    try {
      std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
      qel::util::Database db = qel::util::Database::open(copy);
      std::vector<std::string> sessionTables;
      seen.clear();
      for (const auto& row : qel::util::runDbQuery(db, "SELECT name FROM sqlite_master WHERE type = 'table'", {})) {
        const std::string table = row.at(0).valueOr("");
        seen += table + " ";
        if (table.starts_with("session_")) sessionTables.push_back(table);
      }
      if (sessionTables.size() != 1 || !sessionTables[0].starts_with(prefix)) return false;
      value.reset();
      for (const auto& row :
           qel::util::runDbQuery(db, "SELECT value FROM " + sessionTables[0] + " WHERE name = ?", {name}))
        value = row.at(0).value();
    } catch (const std::exception&) {
      return false;  // the writer may hold the file a moment
    }
    return done(value);
  });
  EXPECT_TRUE(reached) << "tables: " << seen;
  return value;
}

// The game's answer to a sent chat line.
const std::string kChatAck = R"({"output":"sent","msgs":[{"type":"event","time":"100","msg":"line received"}]})";

// A poll answer: one message naming the character, one not.
const std::string kChatPoll =
    R"({"msgs":[{"type":"public","mid":"501","time":"900","channel":"clan","who":{"id":"7","name":"Bob"},)"
    R"("msg":"Tester, are you coming?"},)"
    R"({"type":"public","mid":"502","time":"901","channel":"clan","who":{"id":"8","name":"Ann"},"msg":"hello all"}],)"
    R"("last":"901"})";
// Answers to a poll that are not the usual message list, chosen by the poll's query.
const std::map<std::string, std::string> kOtherPollAnswers = {
    {"html=1", "<html><body>The chat is down for Tester.</body></html>"},
    {"output=1", R"({"output":"Tester: no such command","last":"902"})"},
};

void routeChat(GameWorld& world) {
  world.game.route("/newchatmessages.php", [](const RecordedRequest& request) {
    const auto other = kOtherPollAnswers.find(request.query);
    if (other != kOtherPollAnswers.end())
      return other->first == "html=1" ? FakeResponse::html(other->second) : FakeResponse::json(other->second);
    return FakeResponse::json(kChatPoll);
  });
  world.game.route("/submitnewchat.php", FakeResponse::json(kChatAck));
}

// A player first opens the game (the chat pane lives in its page): the session's status is loaded.
void openTheGame(const GameWorld& world) {
  const RawAnswer main = world.ask("/main.php");
  ASSERT_TRUE(holds(main.body(), "Welcome to the game.")) << main.raw;
}

struct Case {
  std::string name;
  std::string file;
  std::function<void(GameWorld&)> route;  // the game's pages beyond GameWorld's own
  std::function<void(GameWorld&)> play;   // the player's clicks, and what they must show
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"status-line", "scripts/printer.lua",
       [](GameWorld& world) {
         world.game.route("/lib.js", FakeResponse::html("var a = 1;"));
         world.game.route("/data.php", FakeResponse::json(R"({"html":"<body>x</body>"})"));
       },
       [](GameWorld& world) {
         // Name, day and turns in an element right after the body tag; the rest of the page as it came.
         const std::string body = world.ask("/main.php").body();
         const std::string bodyTag = "<body>";
         const std::size_t tagEnd = kMainPage.find(bodyTag) + bodyTag.size();
         ASSERT_TRUE(body.starts_with(kMainPage.substr(0, tagEnd) + "<")) << body;
         const std::size_t lineStart = body.find('>', tagEnd) + 1;
         const std::string line = "Tester, day 5, 1234 turns played</div>";
         EXPECT_EQ(body.substr(lineStart, line.size()), line) << body;
         EXPECT_EQ(body.substr(std::min(body.size(), lineStart + line.size())), kMainPage.substr(tagEnd)) << body;
         // Not pages: unchanged, a body tag in JSON included.
         EXPECT_EQ(world.ask("/lib.js").body(), "var a = 1;");
         EXPECT_EQ(world.ask("/data.php").body(), R"({"html":"<body>x</body>"})");
       }},

      {"page-count", "scripts/process-page.lua", [](GameWorld&) {},
       [](GameWorld& world) {
         for (int load = 1; load <= 3; ++load) {
           SCOPED_TRACE("load " + std::to_string(load));
           EXPECT_TRUE(holds(world.ask("/main.php").body(), "Welcome to the game."));
         }
         const auto count = sessionStateValue(world, "pages loaded", [](const auto& v) { return v == "3"; });
         EXPECT_EQ(count, std::optional<std::string>("3"));
       }},

      {"confirm-ascend", "scripts/intercept.lua", [](GameWorld&) {},
       [](GameWorld& world) {
         // The question, made by the script: the game hears nothing of /ascend.php.
         const std::string question = world.ask("/ascend.php").body();
         EXPECT_TRUE(holds(question, "Really ascend?")) << question;
         EXPECT_TRUE(holds(question, "<a href=\"/ascend.php?confirm=yes\">")) << question;
         EXPECT_TRUE(world.game.requestsTo("/ascend.php").empty());
         // Other spellings of the address that a server runs the same page for: asked about too.
         const std::size_t sentBefore = world.game.requests().size();
         for (const char* spelling : {"/ASCEND.PHP", "/%61scend.php", "/ascend.php/", "/ascend.php/x?y=1"}) {
           const std::string asked = world.ask(spelling).body();
           EXPECT_TRUE(holds(asked, "Really ascend?")) << spelling << ": " << asked;
         }
         EXPECT_EQ(world.game.requests().size(), sentBefore);

         // The link loads the page (the game sends it on to the afterlife).
         const std::string confirmed = world.ask("/ascend.php?confirm=yes").body();
         EXPECT_TRUE(holds(confirmed, "Valhalla.")) << confirmed;
         const auto ascends = world.game.requestsTo("/ascend.php");
         ASSERT_EQ(ascends.size(), 1u);
         EXPECT_EQ(ascends[0].method, "GET");
         EXPECT_EQ(ascends[0].query, "confirm=yes");

         // Everything else passes as the example intercept.lua passes it.
         EXPECT_TRUE(holds(world.ask("/main.php").body(), "Welcome to the game."));
         EXPECT_TRUE(holds(world.ask("/second.php?which=2").body(), "The second page."));
         const auto seconds = world.game.requestsTo("/second.php");
         ASSERT_EQ(seconds.size(), 1u);
         EXPECT_EQ(seconds[0].query, "which=2");
         const auto posted = world.post("/second.php", "a=1");
         ASSERT_TRUE(posted);
         EXPECT_TRUE(holds(posted->body(), "The second page.")) << posted->raw;
         ASSERT_EQ(world.game.requestsTo("/second.php").size(), 2u);
         EXPECT_EQ(world.game.requestsTo("/second.php")[1].method, "POST");
         EXPECT_EQ(world.game.requestsTo("/second.php")[1].body, "a=1");
         EXPECT_EQ(world.game.requestsTo("/ascend.php").size(), 1u);
       }},

      {"other-page", "scripts/automate.lua",
       [](GameWorld& world) { world.game.route("/messages.php", FakeResponse::html(gamePage("Messages", "None."))); },
       [](GameWorld& world) {
         const std::string main = world.ask("/main.php").body();
         EXPECT_TRUE(holds(main, "Welcome to the game.")) << main;
         EXPECT_TRUE(holds(main, "<p>Messages: Messages</p></body>")) << main;
         const auto loads = world.game.requestsTo("/messages.php");
         ASSERT_EQ(loads.size(), 1u);
         EXPECT_EQ(loads[0].method, "GET");
         // Recorded like a page clicked.
         const auto logged = loggedColumn(world, "requestedurl", 2);
         EXPECT_NE(std::find(logged.begin(), logged.end(), "/messages.php"), logged.end())
             << ::testing::PrintToString(logged);
         // Only the main page.
         const std::string second = world.ask("/second.php").body();
         EXPECT_TRUE(holds(second, "The second page.")) << second;
         EXPECT_FALSE(holds(second, "<p>Messages:")) << second;
         EXPECT_EQ(world.game.requestsTo("/messages.php").size(), 1u);
       }},

      {"chat-command", "scripts/sendchat.lua", routeChat,
       [](GameWorld& world) {
         openTheGame(world);
         const RawAnswer turns = world.ask("/submitnewchat.php?playerid=7&pwd=0f1e2d3c&graf=%2Fturns&j=1");
         EXPECT_EQ(turns.status, 200) << turns.raw;
         nlohmann::json shown;
         ASSERT_NO_THROW(shown = nlohmann::json::parse(turns.body())) << turns.body();
         EXPECT_EQ(shown, nlohmann::json::parse(R"({"output":"<i>1234 turns played</i>","msgs":[]})")) << turns.body();
         EXPECT_TRUE(world.game.requestsTo("/submitnewchat.php").empty());

         // Any other line goes to the game as typed.
         EXPECT_EQ(world.ask("/submitnewchat.php?playerid=7&pwd=0f1e2d3c&graf=hello&j=1").body(), kChatAck);
         const auto sent = world.game.requestsTo("/submitnewchat.php");
         ASSERT_EQ(sent.size(), 1u);
         EXPECT_EQ(sent[0].query, "playerid=7&pwd=0f1e2d3c&graf=hello&j=1");
       }},

      {"chat-highlight", "scripts/chat.lua", routeChat,
       [](GameWorld& world) {
         openTheGame(world);
         const RawAnswer poll = world.ask("/newchatmessages.php?lasttime=0");
         nlohmann::json shown;
         ASSERT_NO_THROW(shown = nlohmann::json::parse(poll.body())) << poll.body();
         nlohmann::json expected = nlohmann::json::parse(kChatPoll);
         expected["msgs"][0]["msg"] = "<b>Tester, are you coming?</b>";
         EXPECT_EQ(shown, expected) << poll.body();
         // Not the usual message list: as the game sent it.
         for (const auto& [query, answer] : kOtherPollAnswers) {
           SCOPED_TRACE(query);
           EXPECT_EQ(world.ask("/newchatmessages.php?" + query).body(), answer);
         }
       }},

      {"emergency-stop", "scripts/automate.lua",
       [](GameWorld& world) {
         world.game.route("/fight.php", FakeResponse::html(gamePage("Fight", "You have been beaten up.")));
       },
       [](GameWorld& world) {
         EXPECT_TRUE(holds(world.ask("/main.php").body(), "Welcome to the game."));
         EXPECT_TRUE(holds(world.ask("/fight.php").body(), "You have been beaten up."));

         // The next click is stopped before the game hears of it.
         const std::size_t mainLoads = world.game.requestsTo("/main.php").size();
         const std::string blocked = world.ask("/main.php").body();
         EXPECT_TRUE(holds(blocked, "Page loading blocked.")) << blocked;
         EXPECT_FALSE(holds(blocked, "Welcome to the game.")) << blocked;
         EXPECT_EQ(world.game.requestsTo("/main.php").size(), mainLoads);

         // The Reset link opens the reset page, which lifts the block.
         const std::string hrefLead = "<a href=\"";
         const std::size_t href = blocked.find(hrefLead);
         ASSERT_NE(href, std::string::npos) << blocked;
         const std::size_t hrefStart = href + hrefLead.size();
         const std::string reset = blocked.substr(hrefStart, blocked.find('"', hrefStart) - hrefStart);
         EXPECT_EQ(reset, "/custom-clear-lua-script-cache?pwd=" + std::string(kPwd));
         EXPECT_TRUE(holds(blocked.substr(hrefStart), ">Reset</a>")) << blocked;
         EXPECT_EQ(world.ask(reset).body(), "Cleared Lua script cache.");

         EXPECT_TRUE(holds(world.ask("/main.php").body(), "Welcome to the game."));
         EXPECT_EQ(world.game.requestsTo("/main.php").size(), mainLoads + 1);
       }},
  };
  return table;
}

std::vector<std::string> caseNames() {
  std::vector<std::string> names;
  for (const Case& c : cases()) names.push_back(c.name);
  return names;
}

// ---- The tests

TEST(CookbookE2e, EveryRecipeHasACaseAndEveryCaseARecipe) {
  const Extracted& doc = documentRecipes();
  EXPECT_EQ(doc.problems, std::vector<std::string>{});
  std::set<std::string> recipes, tested;
  for (const Recipe& r : doc.recipes) recipes.insert(r.name);
  for (const Case& c : cases()) tested.insert(c.name);
  EXPECT_EQ(recipes, tested) << "each recipe of docs/scripting.md needs a case in this test, and each case a recipe";
}

TEST(CookbookE2e, ExtractionFindsEachRecipeAndRefusesABrokenOne) {
  const std::string good = "<!-- cookbook: a scripts/a.lua -->\n```lua\nreturn 1\n\nreturn 2\n```\n";
  const Extracted read = extractRecipes("## Cookbook\n\n" + good);
  EXPECT_EQ(read.problems, std::vector<std::string>{});
  ASSERT_EQ(read.recipes.size(), 1u);
  EXPECT_EQ(read.recipes[0].name, "a");
  EXPECT_EQ(read.recipes[0].file, "scripts/a.lua");
  EXPECT_EQ(read.recipes[0].code, "return 1\n\nreturn 2\n");

  struct Broken {
    std::string what;
    std::string doc;
  };
  const Broken broken[] = {
      {"a marker with prose before its block", "<!-- cookbook: a scripts/a.lua -->\nSome words.\n```lua\nx()\n```\n"},
      {"a marker with a block of another language", "<!-- cookbook: a scripts/a.lua -->\n```json\n{}\n```\n"},
      {"a marker at the end", "<!-- cookbook: a scripts/a.lua -->\n"},
      {"a block that never ends", "<!-- cookbook: a scripts/a.lua -->\n```lua\nx()\n"},
      {"a marker without its file", "<!-- cookbook: a -->\n```lua\nx()\n```\n"},
      {"the same name twice", good + good},
      {"a cookbook block without a marker", "## Cookbook\n\n```lua\nx()\n```\n"},
  };
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.what);
    EXPECT_FALSE(extractRecipes(b.doc).problems.empty());
  }
}

class CookbookRecipe : public ::testing::TestWithParam<std::string> {};

TEST_P(CookbookRecipe, DoesWhatItsProseSays) {
  const Case& c = *std::find_if(cases().begin(), cases().end(), [](const Case& k) { return k.name == GetParam(); });
  const auto& recipes = documentRecipes().recipes;
  const auto recipe = std::find_if(recipes.begin(), recipes.end(), [&](const Recipe& r) { return r.name == c.name; });
  ASSERT_TRUE(recipe != recipes.end()) << "docs/scripting.md has no recipe " << c.name;
  ASSERT_EQ(recipe->file, c.file) << "the recipe replaces another script than the one its case plays";

  GameWorld world;
  c.route(world);
  world.writeScript(recipe->file.substr(std::string_view("scripts/").size()), recipe->code);
  world.start();
  try {
    c.play(world);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  if (HasFailure()) std::cerr << "tavix's output:\n" << world.process().standardOutput();
}

INSTANTIATE_TEST_SUITE_P(Docs, CookbookRecipe, ::testing::ValuesIn(caseNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace tavix::test
