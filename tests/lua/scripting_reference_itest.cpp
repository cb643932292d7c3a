// The players' scripting reference against the program: the table of functions by script kind in
// docs/scripting.md must list exactly the globals a real state of each kind holds beyond Lua's own
// and the program's own (the reference's second table).
#include <gtest/gtest.h>

#include <lua.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "lua/parse_log.hpp"
#include "lua/runners.hpp"
#include "lua/update_datafiles.hpp"
#include "lua_fixture.hpp"
#include "qel/util/sqlite.hpp"
#include "support/doc_table.hpp"

namespace tavix::lua {
namespace {

using Names = std::set<std::string>;
using test::LuaTestContext;
using test::tableAfter;

// The markers are searched for in the document, and the table must start on the line right after
// its marker. A blank line between them is an error, as the reader's test below shows.
constexpr const char* kFunctionsMarker = "<!-- table: functions by script kind -->";
constexpr const char* kOwnGlobalsMarker = "<!-- table: the program's own globals -->";

// ---------------------------------------------------------------------------------------------
// The reference's tables

// The name in a first cell: "[`name`](#anchor)", or "`name`" alone.
std::string nameInCell(const std::string& cell) {
  // The whole cell must match one of two forms, each with its own capture group, so only one group
  // is set. "[`a`](#a)" fills the first and "`a`" the second; a bare "a" matches neither and
  // throws.
  static const std::regex linked(R"(^\[`([^`]+)`\]\(#[^)]*\)$|^`([^`]+)`$)");
  std::smatch match;
  if (!std::regex_match(cell, match, linked)) throw std::runtime_error("no `name` in the first cell: " + cell);
  return match[1].matched ? match[1].str() : match[2].str();
}

// The vector keeps the document's column order, which the map would sort away. Each title in kinds
// also has an entry in yes, even if its column marks nothing.
struct FunctionTable {
  std::vector<std::string> kinds;     // the column titles, in the reference's order
  std::map<std::string, Names> yes;   // per column title, the functions marked yes
};

// Throws on the first malformed part, so a typing error in the document cannot pass as a missing
// mark. It rejects columns that are not in knownKinds but does not ask for all of them; the caller
// checks that.
FunctionTable readFunctionTable(const std::string& doc, const Names& knownKinds) {
  const auto rows = tableAfter(doc, kFunctionsMarker);
  // Row 0 holds the titles and row 1 is already the first function: the separator row is not among
  // the rows, or nameInCell would throw on it.
  const std::vector<std::string>& header = rows[0];
  FunctionTable table;
  for (std::size_t column = 1; column < header.size(); ++column) {
    const std::string& kind = header[column];
    if (!knownKinds.count(kind)) throw std::runtime_error("unknown column title \"" + kind + "\"");
    if (table.yes.count(kind)) throw std::runtime_error("column title \"" + kind + "\" appears twice");
    table.kinds.push_back(kind);
    // Indexing creates the empty set. Without it a column with only "-" would have no entry, later
    // lookups with at() would throw, and the check for a repeated title would find nothing.
    table.yes[kind];
  }
  Names seen;
  for (std::size_t r = 1; r < rows.size(); ++r) {
    const std::vector<std::string>& row = rows[r];
    const std::string name = nameInCell(row[0]);
    // Marks of a repeated name would otherwise merge, and a "yes" in one row would hide a "-" in
    // the other.
    if (!seen.insert(name).second) throw std::runtime_error("row " + name + " appears twice");
    // This must come before the cells are read, because the loop uses the row's column number to
    // index the header. A longer row would read past the header's end, and a shorter one would
    // silently leave functions unmarked.
    if (row.size() != header.size()) {
      throw std::runtime_error("row " + name + " has " + std::to_string(row.size()) + " cells, the header " +
                               std::to_string(header.size()));
    }
    for (std::size_t column = 1; column < row.size(); ++column) {
      if (row[column] == "yes") {
        table.yes[header[column]].insert(name);
      } else if (row[column] != "-") {
        throw std::runtime_error("row " + name + ", column " + header[column] + ": \"" + row[column] +
                                 "\" is neither yes nor -");
      }
    }
  }
  return table;
}

// Only the first cell of a row counts here; other columns are free text as far as this reader
// goes. A name listed twice collapses in the set.
Names readOwnGlobals(const std::string& doc) {
  Names names;
  const auto rows = tableAfter(doc, kOwnGlobalsMarker);
  for (std::size_t r = 1; r < rows.size(); ++r) names.insert(nameInCell(rows[r].at(0)));
  return names;
}

// ---------------------------------------------------------------------------------------------
// The globals of real states

// Collects the sorted global names into the local `names`; every other line of the scripts below
// keeps to locals too, so the scripts add no global of their own.
const std::string kCollectNames =
    "local names = {}\n"
    "for k in pairs(_G) do names[#names + 1] = tostring(k) end\n"
    "table.sort(names)\n";

Names linesAsNames(const std::string& text) {
  Names names;
  for (const std::string& line : test::linesOf(text)) names.insert(line);
  return names;
}

// Lua's own globals: those of a fresh state with the standard libraries.
Names luaOwnGlobals() {
  // The deleter closes the state on every way out of the function, including an exception from the
  // set.
  std::unique_ptr<lua_State, void (*)(lua_State*)> state(luaL_newstate(), &lua_close);
  lua_State* L = state.get();
  luaL_openlibs(L);
  Names names;
  // The nil key starts the traversal. Each lua_next call takes the key from the stack and pushes
  // the next key with its value; at the end it pushes nothing, so the stack is left as it was.
  lua_pushnil(L);
  while (lua_next(L, LUA_GLOBALSINDEX) != 0) {
    lua_pop(L, 1);  // the value; the key stays for the next step
    // Only a string key is read as text: converting a number key in place would break lua_next.
    names.insert(lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : luaL_typename(L, -1));
  }
  return names;
}

// Runs a script in a state of the given mode and reads the names back. They travel as one text
// joined with line feeds because script results arrive as optional texts, and a returned table
// would come back as no text.
Names mainStateGlobals(LuaTestContext& context, ScriptMode mode) {
  context.writeScript("scripts/globals.lua",
                      "return function()\n" + kCollectNames + "return table.concat(names, '\\n')\nend\n");
  // The script ignores its input, so an input table with empty fields is enough.
  RunOutcome out = runLuaScript(mode, "scripts/globals.lua", context.ref,
                                [](lua_State* L) { pushInputTable({}, "", {}, L); });
  if (auto* error = std::get_if<ErrorPair>(&out)) throw std::runtime_error("the script failed: " + error->message);
  // No result at all throws from at(), while a result that is not text becomes an empty string.
  // The caller would then report the column's functions as missing.
  return linesAsNames(std::get<ScriptResults>(out).at(0).value_or(""));
}

Names parseLogGlobals(LuaTestContext& context) {
  // The runner needs a database, and the pageloads table must exist. It can stay without rows
  // because the script only looks at its globals.
  qel::util::Database db = qel::util::Database::open(context.dir() + "/log.sqlite3");
  qel::util::runDbCommand(db,
                          "CREATE TABLE pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
                          "statusbefore TEXT, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT "
                          "NULL, requestedurl TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);",
                          {});
  // Here the chunk itself returns the names as a table, with no function around it as in
  // mainStateGlobals. The runner hands that table back as a JSON array.
  context.writeScript("scripts/parselog.lua", kCollectNames + "return names\n");
  test::ConsoleCapture console;  // the run prints the JSON text's length, or why it failed
  const std::string json = runParseLogScript(db).jsonText;
  // An empty text is the sign of failure, and the reason is only on the console. That is why the
  // capture must be in place before the run.
  if (json.empty()) throw std::runtime_error("the script failed:\n" + console.joined());
  Names names;
  for (const auto& name : nlohmann::json::parse(json)) names.insert(name.get<std::string>());
  return names;
}

// This runner gives no result to read, so the script writes the names to a file. The relative name
// has to resolve to the context's directory, where the file is read back.
Names updateDatafilesGlobals(LuaTestContext& context) {
  context.writeScript("scripts/update-datafiles.lua",
                      kCollectNames +
                          "local f = assert(io.open('globals.txt', 'w'))\n"
                          "f:write(table.concat(names, '\\n'))\n"
                          "f:close()\n");
  runUpdateDatafilesScript();
  return linesAsNames(test::readFile(context.dir() + "/globals.txt"));
}

using GlobalsOfKind = std::function<Names(LuaTestContext&)>;

// Binds the mode, so these kinds fit the same signature as the two that have runners of their own.
GlobalsOfKind mainKind(ScriptMode mode) {
  return [mode](LuaTestContext& context) { return mainStateGlobals(context, mode); };
}

// The reference's column titles and how to get a state of each kind.
const std::map<std::string, GlobalsOfKind>& kinds() {
  // The keys are compared with the column titles letter by letter; "intercept, bot" is one title
  // for one column. A new kind needs an entry here and a column in the document, or the test
  // fails.
  static const std::map<std::string, GlobalsOfKind> all = {
      {"process-page", mainKind(ScriptMode::PROCESS)},
      {"printer", mainKind(ScriptMode::PRINTER)},
      {"automate", mainKind(ScriptMode::AUTOMATE)},
      {"intercept, bot", mainKind(ScriptMode::INTERCEPT)},
      {"chat", mainKind(ScriptMode::WHENEVER)},
      {"parselog", parseLogGlobals},
      {"update-datafiles", updateDatafilesGlobals},
  };
  return all;
}

Names kindTitles() {
  Names titles;
  for (const auto& [title, globals] : kinds()) titles.insert(title);
  return titles;
}

// set_difference needs both ranges sorted the same way, which std::set provides. Taking {b} from
// {a, b, c} leaves {a, c}; names found only in the second set have no effect.
Names without(const Names& names, const Names& removed) {
  Names rest;
  std::set_difference(names.begin(), names.end(), removed.begin(), removed.end(), std::inserter(rest, rest.end()));
  return rest;
}

// The "(none)" for an empty set keeps failure messages readable and gives the checks a fixed text
// to compare with.
std::string joined(const Names& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : " ") + name;
  return out.empty() ? "(none)" : out;
}

// ---------------------------------------------------------------------------------------------

TEST(ScriptingReference, EachKindHoldsExactlyTheFunctionsItsColumnMarks) {
  const std::string doc = test::readFile(test::sourceDir() + "/docs/scripting.md");
  FunctionTable table;
  Names ownGlobals;
  // The catch adds the document's name to the reader's message. FAIL leaves the test, so the code
  // below can rely on a table that was read to its end.
  try {
    table = readFunctionTable(doc, kindTitles());
    ownGlobals = readOwnGlobals(doc);
  } catch (const std::exception& e) {
    FAIL() << "docs/scripting.md: " << e.what();
  }
  // With this table empty, the program's own globals would turn up as unexpected functions in the
  // report for the kinds that hold them. Stopping here names the cause instead.
  ASSERT_FALSE(ownGlobals.empty()) << "docs/scripting.md: no globals in the table after " << kOwnGlobalsMarker;
  // The reader already refused unknown titles; this is the other direction. Together they make the
  // columns equal to the kinds, and every missing column is reported before the test goes on.
  for (const std::string& title : kindTitles()) {
    EXPECT_TRUE(table.yes.count(title)) << "docs/scripting.md: the table has no column \"" << title << "\"";
  }

  const Names luaGlobals = luaOwnGlobals();
  // Guards the baseline: if the traversal had found too little, Lua's own names would be reported
  // as host functions for each kind.
  ASSERT_TRUE(luaGlobals.count("string") && luaGlobals.count("_G")) << joined(luaGlobals);
  LuaTestContext context;
  for (const std::string& kind : table.kinds) {
    Names held;
    try {
      // The lookup cannot miss, because the reader accepted only titles from this map. A kind
      // whose script fails is reported and skipped, so the others are still compared.
      held = kinds().at(kind)(context);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "kind \"" << kind << "\": " << e.what();
      continue;
    }
    // A state holding _G, string, get_state and one own global is reduced to get_state. Since own
    // globals are removed first, a name that stands in both tables of the document would be
    // reported as marked yes but missing.
    const Names hostFunctions = without(without(held, luaGlobals), ownGlobals);
    const Names missing = without(table.yes.at(kind), hostFunctions);
    const Names unexpected = without(hostFunctions, table.yes.at(kind));
    if (!missing.empty() || !unexpected.empty()) {
      ADD_FAILURE() << "kind \"" << kind << "\": marked yes but not in the state: " << joined(missing)
                    << "; in the state but not marked yes: " << joined(unexpected);
    }
    // The reference also promises the whole standard library in every state.
    EXPECT_EQ(joined(without(luaGlobals, held)), "(none)") << "kind \"" << kind << "\": standard globals missing";
  }
}

TEST(ScriptingReference, TheTableIsReadByItsColumnTitles) {
  const std::string marker = std::string(kFunctionsMarker) + "\n";
  // The line with a bar after the blank line checks that the table ends at the blank line; read as
  // a row, it would cause an error.
  const std::string rows =
      "| [`a`](#a) | yes | - |\n"
      "| [`b`](#b) | yes | yes |\n"
      "\nText after the table | with a bar.\n";
  struct Case {
    std::string doc;
    std::string read;  // "<kind>: <names>; ..." in column order, or the error
  };
  // The first two cases swap only the titles. The marks must follow the titles: "a" belongs to
  // chat in the first and to printer in the second. The remaining cases cover a column without
  // marks and each error text.
  const std::vector<Case> cases = {
      {marker + "| function | chat | printer |\n|---|---|---|\n" + rows, "chat: a b; printer: b"},
      {marker + "| function | printer | chat |\n|---|---|---|\n" + rows, "printer: a b; chat: b"},
      {marker + "| function | chat | printer |\n|---|---|---|\n| `a` | - | yes |\n", "chat: (none); printer: a"},
      {marker + "| function | chat | bots |\n|---|---|---|\n" + rows, "unknown column title \"bots\""},
      {marker + "| function | chat | chat |\n|---|---|---|\n" + rows, "column title \"chat\" appears twice"},
      {"| function | chat |\n|---|---|\n", std::string("no line ") + kFunctionsMarker},
      {marker + "\n| function | chat |\n|---|---|\n",
       std::string("no table (header and separator row) right after ") + kFunctionsMarker},
      {marker + "| function | chat | printer |\n|---|---|---|\n| [`a`](#a) | yes | maybe |\n",
       "row a, column printer: \"maybe\" is neither yes nor -"},
      {marker + "| function | chat | printer |\n|---|---|---|\n| [`a`](#a) | yes |\n",
       "row a has 2 cells, the header 3"},
      {marker + "| function | chat |\n|---|---|\n| a | yes |\n", "no `name` in the first cell: a"},
      {marker + "| function | chat |\n|---|---|\n| `a` | yes |\n| `a` | - |\n", "row a appears twice"},
  };
  // Result and error text share one string, so a case that should fail but succeeds shows what was
  // read in its place.
  for (const Case& c : cases) {
    std::string read;
    try {
      const FunctionTable table = readFunctionTable(c.doc, kindTitles());
      for (const std::string& kind : table.kinds) {
        read += (read.empty() ? "" : "; ") + kind + ": " + joined(table.yes.at(kind));
      }
    } catch (const std::runtime_error& e) {
      read = e.what();
    }
    EXPECT_EQ(read, c.read) << c.doc;
  }
}

}  // namespace
}  // namespace tavix::lua
