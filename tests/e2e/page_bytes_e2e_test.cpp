// A page's bytes on their way through the proxy: from the game server through every script to the
// browser and into the page-load row, byte for byte, whatever the scripts return or however they fail.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/game_world.hpp"

namespace tavix::test {
namespace {

constexpr const char* kPassThrough = "return function(input) return input.text end\n";
constexpr const char* kBrokenScript = "return function(input) error(\"broken on purpose\") end\n";
// Lets go of the text it was given and returns another one of the same length, made after a full
// collection in one piece: the memory the given text held is handed to the new one if nothing keeps it.
constexpr const char* kSameLengthOther =
    "return function(input)\n"
    "  local n = #input.text\n"
    "  local longer = string.rep('z', n + 1)\n"
    "  input.text = nil\n"
    "  collectgarbage('collect')\n"
    "  return string.sub(longer, 1, n)\n"
    "end\n";

constexpr std::string_view kBoxStart = "<center><table width=95%><tr><td><pre style=\"color: red\">";
constexpr std::string_view kBoxEnd = "</pre></td></tr></table></center><br>";

// A game page of a few hundred kB whose content holds every byte value, NUL included.
std::string binaryPage() {
  std::string content(300001, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return gamePage("Binary", content);
}

TEST(PageBytesE2e, ThePageCrossesEveryScriptByteForByte) {
  const std::string page = binaryPage();
  struct Case {
    std::string name;
    std::map<std::string, std::string> scripts;  // in place of the pass-through ones
    std::string message;                         // the red box's start; empty: no box
    std::string shown;                           // what the browser gets, the box taken out
  };
  const std::vector<Case> cases = {
      {"every script passes the page on", {}, "", page},
      {"automation returns another text of the same length", {{"automate.lua", kSameLengthOther}}, "",
       std::string(page.size(), 'z')},
      {"process-page fails", {{"process-page.lua", kBrokenScript}}, "process-page.lua error: ", page},
      {"automation fails", {{"automate.lua", kBrokenScript}}, "automate.lua error: ", page},
      {"printer fails", {{"printer.lua", kBrokenScript}}, "printer.lua error: ", page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameWorld world;
    world.game.route("/binary.php", FakeResponse::html(page));
    for (const char* name : {"process-page.lua", "automate.lua", "printer.lua"}) {
      const auto replaced = c.scripts.find(name);
      world.writeScript(name, replaced != c.scripts.end() ? replaced->second : kPassThrough);
    }
    world.start();
    auto answer = world.get("/binary.php");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    std::string body = answer->body();
    if (!c.message.empty()) {
      const std::size_t box = body.find(std::string(kBoxStart) + c.message);
      ASSERT_NE(box, std::string::npos);
      const std::size_t boxEnd = body.find(kBoxEnd, box);
      ASSERT_NE(boxEnd, std::string::npos);
      EXPECT_NE(body.substr(box, boxEnd - box).find("broken on purpose"), std::string::npos);
      body.erase(box, boxEnd + kBoxEnd.size() - box);
    }
    EXPECT_EQ(body.size(), c.shown.size());
    EXPECT_TRUE(body == c.shown);  // not printed: hundreds of kB
    // The row keeps the page as the game sent it.
    const std::vector<std::string> logged = loggedColumn(world, "pagetext", 1);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0] == page);
  }
}

// The example scripts as shipped, over every kind of answer the game's host gives, with the character's
// state (intercept.lua fetches) and without it (a plain fetch): the game gets the request the browser
// sent; a page gets the banner right after its body tag and is otherwise unchanged; anything else comes
// as the game sent it.
TEST(PageBytesE2e, TheExampleScriptsMarkPagesAndLeaveEverythingElseAsItCame) {
  std::string allBytes;
  for (int i = 0; i < 512; ++i) allBytes += static_cast<char>(i % 256);
  struct Case {
    std::string name;
    std::string path;
    std::string sent;
    std::string bodyTag;  // the page's body tag, after which the banner goes; empty: not a page
  };
  const std::vector<Case> cases = {
      {"a page whose body tag is in capitals and holds a '>' in a quoted value", "/capitals.php",
       "<HTML><HEAD><TITLE>T</TITLE></HEAD><BODY class='main' onload=\"if (1 > 0) document.title = 'x'\">Hi</BODY>"
       "</HTML>",
       "<BODY class='main' onload=\"if (1 > 0) document.title = 'x'\">"},
      {"a page after a byte-order mark and a line break, with a doctype", "/bom.php",
       "\xEF\xBB\xBF\r\n<!DOCTYPE html>\n<html><head></head>\n<body>\nHello</body></html>", "<body>"},
      {"a page whose body tag spans lines and holds the other quote", "/lines.php",
       "<html><head></head><body\n\tclass=\"it's\" data-x='say \"hi\" >'>Hello</body></html>",
       "<body\n\tclass=\"it's\" data-x='say \"hi\" >'>"},
      {"a script holding a body tag in a string", "/lib.js",
       "/*! lib */\n(function () { var d = \"<html><body>\"; })();\n", ""},
      {"JSON holding markup", "/data.php?tag=%231+a&n=2", "  {\"html\":\"<body onload='f()'>x</body>\"}", ""},
      {"a fragment", "/fragment.php", "<div class=\"panel\"><b>Gold:</b> 100</div>", ""},
      {"a page cut off inside its body tag", "/cut.php", "<html><head></head><body class=\"a", ""},
      {"bytes of every value", "/file.bin", allBytes, ""},
      {"an empty answer", "/empty.php", "", ""},
  };
  GameWorld world;
  for (const Case& c : cases) world.game.route(c.path.substr(0, c.path.find('?')), FakeResponse::html(c.sent));
  world.start();
  for (const bool loggedIn : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (loggedIn ? ", logged in" : ", logged out"));
      const auto answer = world.get(c.path, loggedIn);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 200);
      const std::string body = answer->body();
      if (c.bodyTag.empty()) {
        EXPECT_EQ(body, c.sent);
        continue;
      }
      const std::size_t tagEnd = c.sent.find(c.bodyTag) + c.bodyTag.size();
      ASSERT_TRUE(body.starts_with(c.sent.substr(0, tagEnd) + std::string(kPrinterMark))) << body;
      const std::size_t markEnd = body.find("</div>", tagEnd) + std::string("</div>").size();
      EXPECT_EQ(body.substr(markEnd), c.sent.substr(tagEnd)) << body;
    }
  }
  EXPECT_EQ(world.game.requestsTo("/lib.js").size(), 2u);
  // The query reaches the game as the browser sent it, a "#" in a value included.
  const auto data = world.game.requestsTo("/data.php");
  ASSERT_EQ(data.size(), 2u);
  for (const auto& request : data) EXPECT_EQ(request.target, world.game.baseUri() + "/data.php?tag=%231+a&n=2");
  const auto timing = world.logLinesOnceWritten("timing-log.txt", "printing: /empty.php");
  EXPECT_TRUE(anyLineContains(timing, "] intercepting: /lib.js"));
}

}  // namespace
}  // namespace tavix::test
