// The scripts' data-file functions over fixture files in cache/data: what get_recipes,
// get_fallback_choicespoilers and get_pulverize_groups return, and how they fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lua/runners.hpp"
#include "lua_fixture.hpp"

namespace tavix::lua {
namespace {

using test::ConsoleCapture;
using test::LuaTestContext;

// A Lua expression's value as text, tables with their keys sorted: {1=a,2={x=true}}.
const std::string kDump = R"(
local function dump(v)
  if type(v) ~= "table" then return type(v) == "string" and ("'" .. v .. "'") or tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b)
    if type(a) == type(b) then return a < b end
    return type(a) < type(b)
  end)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. "=" .. dump(v[k]) end
  return "{" .. table.concat(parts, ",") .. "}"
end
)";

// Every TEST_F builds a new object, and so a new working directory and state cache. The cases
// looped over inside one test share both.
class DataFileFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    context.useFixture("eval.lua", "scripts/eval.lua");
    std::filesystem::create_directories(context.dir() + "/cache/data");
  }

  // "true|<dump of the call's result>" or "false|<error>".
  std::string call(const std::string& function) {
    // kDump has to come first, since the appended return statement calls its local function dump.
    // dump takes one value, so further results would not show. If the function raises an error,
    // dump is not reached and the text starts with false.
    std::string code = kDump + "return dump(" + function + "())";
    RunOutcome out = runLuaScript(ScriptMode::PRINTER, "scripts/eval.lua", context.ref,
                                  [&](lua_State* L) { pushInputTable({}, code, {}, L); });
    // An error that gets past the script's own pcall arrives as an ErrorPair. The separate lead-in
    // keeps it from matching an expected text that starts with true or false.
    if (auto* error = std::get_if<ErrorPair>(&out)) return "RUN ERROR: " + error->message;
    return std::get<ScriptResults>(out).at(0).value_or("?");
  }
  void writeData(const std::string& name, const std::optional<std::string>& text) const {
    const std::string path = context.dir() + "/cache/data/" + name;
    // Removing first lets nullopt leave no file behind; remove does not fail when the path is
    // already absent.
    std::filesystem::remove(path);
    if (text) test::writeFile(path, *text);
  }

  LuaTestContext context;
};

struct Case {
  std::string name;
  std::optional<std::string> file;  // none: no file
  std::string result;
};

// The file is a list of entries, each a list of name and value pairs whose values are texts that
// are read in turn: "5" becomes the key 5 and the spoilers text becomes a list. A later entry
// replaces an earlier one with the same number, but within an entry the first pair of a name
// counts. 4294967301 is 4294967296 + 5, so its key is 5. One bad entry fails the whole call, and
// the message quotes that entry.
TEST_F(DataFileFunctions, ChoiceSpoilersAreKeyedByChoiceNumber) {
  const std::vector<Case> cases = {
      {"the empty list", "[]", "true|{}"},
      {"one entry", R"([[("choice number","5"),("spoilers","[\"A\",\"B\"]")]])", "true|{5={1='A',2='B'}}"},
      {"an empty spoiler list", R"([[("choice number","5"),("spoilers","[]")]])", "true|{5={}}"},
      {"other pairs and their order",
       R"([[("spoilers","[\"X\"]"),("title","t"),("choice number","7")]]
)",
       "true|{7={1='X'}}"},
      {"the same number twice: the later entry",
       R"([[("choice number","5"),("spoilers","[\"old\"]")],[("choice number","6"),("spoilers","[]")],)"
       R"([("choice number","5"),("spoilers","[\"new\"]")]])",
       "true|{5={1='new'},6={}}"},
      {"a name twice: the first pair",
       R"([[("choice number","5"),("spoilers","[\"first\"]"),("choice number","6"),("spoilers","[\"second\"]")]])",
       "true|{5={1='first'}}"},
      {"a negative number", R"([[("choice number","-3"),("spoilers","[\"A\"]")]])", "true|{-3={1='A'}}"},
      {"a number beyond 32 bits: its low 32 bits", R"([[("choice number","4294967301"),("spoilers","[]")]])",
       "true|{5={}}"},
      {"a number written as a word", R"([[("choice number","five"),("spoilers","[]")]])",
       "false|Tavix host exception in get_fallback_choicespoilers: Internal error: Invalid choice spoiler, id: "
       R"([("choice number","five"),("spoilers","[]")])"},
      {"spoilers that are not a list of texts", R"([[("choice number","5"),("spoilers","A")]])",
       "false|Tavix host exception in get_fallback_choicespoilers: Internal error: Invalid choice spoiler, id: "
       R"([("choice number","5"),("spoilers","A")])"},
      {"no spoilers", R"([[("choice number","5")]])",
       "false|Tavix host exception in get_fallback_choicespoilers: Internal error: Invalid choice spoiler, id: "
       R"([("choice number","5")])"},
      {"no choice number, after a good entry", R"([[("choice number","1"),("spoilers","[]")],[("spoilers","[]")]])",
       "false|Tavix host exception in get_fallback_choicespoilers: Internal error: Invalid choice spoiler, id: "
       R"([("spoilers","[]")])"},
  };
  for (const Case& c : cases) {
    writeData("choice-spoilers", c.file);
    EXPECT_EQ(call("get_fallback_choicespoilers"), c.result) << c.name;
  }
}

// Groups form a Lua array, while a group's items become the keys of a set: [3,3,-1] gives -1=true
// and 3=true, the repeat folding into one key. dump sorts number keys by value, which puts -1
// before 3.
TEST_F(DataFileFunctions, PulverizeGroupsComeInFileOrder) {
  const std::vector<Case> cases = {
      {"the empty list", "[]", "true|{}"},
      {"two groups", R"([("L",[3,7]),("M",[])])", "true|{1={items={3=true,7=true},label='L'},2={items={},label='M'}}"},
      {"an item twice", R"([("L",[3,3,-1])])", "true|{1={items={-1=true,3=true},label='L'}}"},
      {"white space and one line feed", " [ ( \"L\" , [ 4 ] ) ]\n", "true|{1={items={4=true},label='L'}}"},
  };
  for (const Case& c : cases) {
    writeData("pulverize-groups", c.file);
    EXPECT_EQ(call("get_pulverize_groups"), c.result) << c.name;
  }
}

// No format is applied, so text that is no list passes and an empty file yields an empty string,
// not an error. dump adds quotes without escaping, so tabs and line feeds stand raw in the
// expected text.
TEST_F(DataFileFunctions, RecipesAreTheFileUnchanged) {
  const std::vector<Case> cases = {
      {"empty", "", "true|''"},
      {"any text", "a\tb\n\nnot [a list", "true|'a\tb\n\nnot [a list'"},
  };
  for (const Case& c : cases) {
    writeData("recipes", c.file);
    EXPECT_EQ(call("get_recipes"), c.result) << c.name;
  }
}

// The whole text must read as one value of the expected type. One closing line feed is accepted in
// the tests above, but two are not; a quoted "3" is no item number, and a second list after the
// first fails the read.
TEST_F(DataFileFunctions, AFileThatDoesNotReadPrintsItAndFails) {
  struct FailCase {
    std::string function;
    std::string file;
    std::string text;
  };
  const std::vector<FailCase> cases = {
      {"get_fallback_choicespoilers", "choice-spoilers", "[]\n\n"},
      {"get_pulverize_groups", "pulverize-groups", "[(\"L\",[\"3\"])]"},
      {"get_pulverize_groups", "pulverize-groups", "[] []"},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.text);
    writeData(c.file, c.text);
    ConsoleCapture console;
    const std::string path = "cache/data/" + c.file;
    EXPECT_EQ(call(c.function),
              "false|Tavix host exception in " + c.function + ": Internal error: Failed to read data file: " + path);
    // The file's text is one entry between the marker lines, line feeds included, and the guard's
    // line comes last.
    EXPECT_EQ(console.lines(),
              (std::vector<std::string>{
                  "=== ERROR ===", "Error reading data file: " + path, c.text, "=== ERROR ===",
                  "ERROR: Lua error in " + c.function + ": Internal error: Failed to read data file: " + path}));
  }
}

TEST_F(DataFileFunctions, AMissingFileFailsEachFunction) {
  for (const std::string name : {"recipes", "choice-spoilers", "pulverize-groups"}) writeData(name, std::nullopt);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"get_recipes", "cache/data/recipes"},
      {"get_fallback_choicespoilers", "cache/data/choice-spoilers"},
      {"get_pulverize_groups", "cache/data/pulverize-groups"},
  };
  for (const auto& [function, path] : cases) {
    ConsoleCapture console;
    // Opening fails before there is text to print, so the console gets the guard's line alone,
    // without the marker lines.
    const std::string failure = "cannot open " + path + ": No such file or directory";
    EXPECT_EQ(call(function), "false|Tavix host exception in " + function + ": " + failure);
    EXPECT_EQ(console.lines(), std::vector<std::string>{"ERROR: Lua error in " + function + ": " + failure});
  }
}

// Both calls use the same context and its cache of Lua states, so a result kept from the first
// call would show up as label L in the second.
TEST_F(DataFileFunctions, EachCallReadsTheFileAgain) {
  writeData("pulverize-groups", "[(\"L\",[1])]");
  EXPECT_EQ(call("get_pulverize_groups"), "true|{1={items={1=true},label='L'}}");
  writeData("pulverize-groups", "[(\"M\",[2])]");
  EXPECT_EQ(call("get_pulverize_groups"), "true|{1={items={2=true},label='M'}}");
}

}  // namespace
}  // namespace tavix::lua
