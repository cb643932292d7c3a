// The state store against a real state database in a temporary TAVIX_DIRECTORY and a fake game server.
#include "state/state_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "qel/util/json.hpp"
#include "qel/util/util.hpp"
#include "state/server_state.hpp"
#include "state_test_context.hpp"

namespace tavix::state {
namespace {

using test::ConsoleCapture;
using test::DbRows;
using test::StateTestContext;

// Checks how state variables move between memory, the database tables and the copy on the game
// server. A load picks its tables by the status and the session id and sets the loaded state, and
// later calls change that state, queue table writes and, for the character, ascension and day
// scopes, send a copy to the server. The tests look at the tables directly, count queued actions
// to show that the database was left alone, and use triggers where the order of writes matters.
// Variable calls need a loaded state, so a test loads before it sets anything.
std::string displayOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// Keeps the given order, so callers list the names the way table() sorts them.
DbRows rowsOf(std::initializer_list<std::pair<std::string, std::string>> pairs) {
  DbRows rows;
  for (const auto& [name, value] : pairs) rows.push_back({name, value});
  return rows;
}

bool contains(const std::vector<std::string>& all, const std::string& wanted) {
  return std::find(all.begin(), all.end(), wanted) != all.end();
}

class StateStoreTest : public ::testing::Test {
 protected:
  void load() { loadLocalState(context_.ref); }
  // SQLite compares text by bytes here, so upper case comes first: "Fight.x" stands before "fights
  // won". The table must exist, as a select on a missing one is an error.
  DbRows table(const std::string& name) { return context_.db.query("SELECT name, value FROM " + name + " ORDER BY name;"); }
  // Every row of every table of the state database.
  std::size_t rowsInAllTables() {
    std::size_t rows = 0;
    // Takes the names from the schema, so tables that a load created are counted without being
    // listed here.
    for (const auto& name : context_.db.query("SELECT name FROM sqlite_master WHERE type = 'table';"))
      rows += context_.db.query("SELECT 1 FROM \"" + *name.at(0) + "\";").size();
    return rows;
  }
  // Records, in order, each row deleted from `table` and each value written to the character table.
  void recordWrites(const std::string& table) {
    // The triggers fire when a write reaches its table, so `seen` shows the order of the writes,
    // which the final rows cannot. Both tables must exist already, and writes made before this
    // call are not recorded.
    context_.db.query("CREATE TABLE seen(idx INTEGER PRIMARY KEY, what TEXT);");
    context_.db.query("CREATE TRIGGER seen_unset AFTER DELETE ON " + table +
                      " BEGIN INSERT INTO seen(what) VALUES('unset ' || OLD.name); END;");
    // A count that is written twice gives two entries, even though the table ends with one row for
    // it.
    context_.db.query("CREATE TRIGGER seen_character AFTER INSERT ON character"
                      " BEGIN INSERT INTO seen(what) VALUES(NEW.name || '=' || NEW.value); END;");
  }
  DbRows seen() { return context_.db.query("SELECT what FROM seen ORDER BY idx;"); }

  StateTestContext context_;
};

TEST_F(StateStoreTest, TableNamesAreBuiltFromTheStatusAndTheHexSessionId) {
  const std::string id = context_.sessionId();
  // The table name carries the MD5 hex form of the session cookie's value and not the value
  // itself.
  EXPECT_EQ(id, qel::util::md5Hex("testsession1"));
  EXPECT_EQ(stateTableName(context_.ref, "ascension"), "ascension_12");
  EXPECT_EQ(stateTableName(context_.ref, "day"), "day_12_3");
  EXPECT_EQ(stateTableName(context_.ref, "session"), "session_12_3_" + id);
  EXPECT_EQ(stateTableName(context_.ref, "character"), "character");
  // "request" and "fight" have no table of their own, and the comparison is case sensitive. The
  // last text shows that a type outside the known names is refused and does not become part of an
  // SQL statement.
  for (const char* other : {"request", "fight", "Day", "x; DROP TABLE character"}) {
    EXPECT_EQ(displayOf([&] { stateTableName(context_.ref, other); }),
              std::string("Internal error: Invalid state table type: ") + other);
  }
  // With no session cookie there is no session id from which a session table name could be built.
  context_.ref.refOther.connection.connCookie = "other=1";
  EXPECT_NE(displayOf([&] { stateTableName(context_.ref, "session"); }).find("session id"), std::string::npos);
}

TEST_F(StateStoreTest, FirstLoadUsesTheStatusForAnEmptySessionTableAndTheSameIdentityLoadsNothing) {
  ConsoleCapture console;
  StateMaps maps = loadLocalState(context_.ref)->maps;
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"INFO: Loading local state from database...",
                                                       "  DB: Retrieving session data...",
                                                       "  DB: retrieved name=Hero"}));
  // An empty session table is replaced by these four values, taken from the status.
  EXPECT_EQ(maps.session, (StateScope{{"ascension number", "12"}, {"character", "Hero"}, {"day", "3"}, {"pwd", "0123pwd"}}));
  EXPECT_TRUE(maps.request.empty() && maps.character.empty() && maps.ascension.empty() && maps.day.empty());
  ASSERT_NE(context_.loaded(), nullptr);
  EXPECT_EQ(context_.loaded()->identity,
            (StateIdentity{"Hero", 12, 3, context_.sessionId()}));
  // Nothing written: the status values stand in for the session table only in memory.
  EXPECT_EQ(rowsInAllTables(), 0u);

  // The second load is compared by queued actions, console lines and the state pointer, so a
  // reload that happened to give equal maps would still be noticed.
  const std::size_t actions = context_.db.actionsQueued();
  const auto before = context_.loaded();
  std::vector<std::string> printedBefore = console.lines();
  EXPECT_EQ(loadLocalState(context_.ref)->maps, maps);
  EXPECT_EQ(context_.db.actionsQueued(), actions);
  EXPECT_EQ(console.lines(), printedBefore);
  EXPECT_EQ(context_.loaded(), before);
}

// The character row decides for the table as a whole. Rows without it are ignored and not merged:
// the stored pwd "old" gives way to the one from the status.
TEST_F(StateStoreTest, SessionTableIsUsedOnlyWhenItHasACharacterRow) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> rows;
    StateScope expected;
    // True when the status values are used, which is when the "  DB: " lines are printed.
    bool dbLines;
  };
  const StateScope fromStatus = {{"ascension number", "12"}, {"character", "Hero"}, {"day", "3"}, {"pwd", "0123pwd"}};
  const std::vector<Case> cases = {
      {{}, fromStatus, true},
      {{{"other", "row"}, {"pwd", "old"}}, fromStatus, true},
      {{{"character", "Stored"}, {"other", "row"}}, {{"character", "Stored"}, {"other", "row"}}, false},
  };
  std::int64_t day = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(day);
    context_.setStatus(5000, 11, ++day);  // a new identity, so every case loads
    // Must follow setStatus, because the day is part of the name: the first case uses day 4, the
    // next ones 5 and 6.
    const std::string table = stateTableName(context_.ref, "session");
    context_.db.query("CREATE TABLE " + table + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));");
    for (const auto& [name, value] : c.rows)
      context_.db.query("INSERT INTO " + table + " VALUES('" + name + "', '" + value + "');");
    StateScope expected = c.expected;
    // The values from the status carry the current day, while a row set taken from the table is
    // compared as stored.
    if (c.dbLines) expected["day"] = std::to_string(day);
    ConsoleCapture console;
    EXPECT_EQ(loadLocalState(context_.ref)->maps.session, expected);
    EXPECT_EQ(console.joined().find("  DB: ") != std::string::npos, c.dbLines) << console.joined();
  }
}

TEST_F(StateStoreTest, NewDayReloadsEmptiesTheRequestMapAndTheLuaStateCache) {
  load();
  // The call throws, but it has put the value into the request map by then, and that is what the
  // reload has to clear.
  EXPECT_THROW(setStateVar(context_.ref, "request", "r", "1"), TavixException);
  // The tables of day 4 get rows of their own, so a load that still used those of day 3 would
  // show.
  context_.db.query(
      "CREATE TABLE day_12_4(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));");
  context_.db.query("INSERT INTO day_12_4 VALUES('next', 'day');");
  context_.db.query("CREATE TABLE IF NOT EXISTS session_12_4_" + context_.sessionId() +
                    "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));");
  context_.db.query("INSERT INTO session_12_4_" + context_.sessionId() + " VALUES('character', 'Stored');");
  // One entry is enough to see the cache emptied, so its state can be null.
  context_.ref.refOther.sessionData.luaStateCache.set(
      LuaStateCache{{LuaStateCacheKey{"scripts/printer.lua", ScriptMode::PRINTER}, nullptr}});
  ASSERT_EQ(context_.loaded()->maps.request.at("r"), "1");

  context_.setStatus(5000, 11, 4);
  ConsoleCapture console;
  StateMaps maps = loadLocalState(context_.ref)->maps;
  // Stops the test here, since front() on an empty list would be undefined.
  ASSERT_FALSE(console.lines().empty()) << "the new day loaded nothing";
  EXPECT_EQ(console.lines().front(), "INFO: Loading local state from database...");
  EXPECT_TRUE(maps.request.empty());
  EXPECT_EQ(maps.day, (StateScope{{"next", "day"}}));
  EXPECT_EQ(maps.session, (StateScope{{"character", "Stored"}}));
  EXPECT_TRUE(context_.ref.refOther.sessionData.luaStateCache.get().empty());
  EXPECT_EQ(context_.loaded()->identity.day, 4);
}

// A page can begin a new day while the old day's state is still the loaded one (it is loaded anew at
// the next request): what the scripts change until then belongs to the old day, in memory, in its
// tables and in the copy on the game server, and the new day starts from its own tables.
TEST_F(StateStoreTest, ChangesMadeAfterTheStatusMovedOnStayWithTheLoadedDay) {
  load();
  setStateVar(context_.ref, "day", "memo", "seven");
  // From here the status says day 4 while the loaded identity still says day 3.
  context_.setStatus(5001, 11, 4);
  setStateVar(context_.ref, "day", "visits", "2");
  setStateVar(context_.ref, "session", "s", "1");
  storeLoadedState(context_.ref);

  EXPECT_EQ(table("day_12_3"), rowsOf({{"memo", "seven"}, {"visits", "2"}}));
  // The four values taken from the status are in the session map but not in this table, even after
  // storeLoadedState. The variable set above is the one row.
  EXPECT_EQ(table("session_12_3_" + context_.sessionId()), rowsOf({{"s", "1"}}));
  // An underscore matches any character in LIKE, so it is escaped to look for the literal "_12_4".
  // No table of the new day may exist yet.
  EXPECT_TRUE(context_.db.query("SELECT name FROM sqlite_master WHERE name LIKE '%\\_12\\_4%' ESCAPE '\\';").empty());
  const auto posts = context_.actionBarPosts();
  ASSERT_FALSE(posts.empty());
  const Json copy = qel::util::parseJson(qel::util::decodeFormData(posts.back().body).at(3).second)["tavix state"];
  EXPECT_EQ(copy["day"]["ascension-day"], "12-3");
  EXPECT_EQ(copy["day"]["state"], R"(fromList [("memo","seven"),("visits","2")])");
  EXPECT_EQ(copy["ascension"]["ascension"], "12");
  // The turn count comes from the current status, unlike the day and the ascension, which belong
  // to the loaded state.
  EXPECT_EQ(copy["timestamp"]["turnsplayed"], "5001");

  // This load is the step that moves on to day 4, whose table has no rows.
  EXPECT_TRUE(loadLocalState(context_.ref)->maps.day.empty());
}

TEST_F(StateStoreTest, FailedLoadActionIsReportedRaisedAndKeepsTheLoadedState) {
  load();
  const auto before = context_.loaded();
  // A character table made by someone else, holding a row that is not two texts.
  context_.db.query("DROP TABLE character;");
  // Declared without NOT NULL, since the row below needs a null value.
  context_.db.query("CREATE TABLE character(name, value);");
  context_.db.query("INSERT INTO character VALUES('x', NULL);");
  // A new day makes the next call go to the database. With the same identity it would return the
  // loaded state and not meet the bad row.
  context_.setStatus(5000, 11, 5);
  ConsoleCapture console;
  EXPECT_EQ(displayOf([&] { loadLocalState(context_.ref); }), "Internal error: Error loading state from database");
  EXPECT_TRUE(contains(console.lines(), "DEBUG loadState exception: Internal error: Error loading state from database"));
  EXPECT_TRUE(contains(console.lines(), "log:read state from db exception: Internal error: Error loading state from database"));
  // The state is replaced after everything has been read, so a failed load leaves the former one
  // in use.
  EXPECT_EQ(context_.loaded(), before);
}

TEST_F(StateStoreTest, MissingSessionIdFailsTheLoadAndTheIdentityComparison) {
  context_.ref.refOther.connection.connCookie = std::nullopt;
  {
    ConsoleCapture console;
    EXPECT_NE(displayOf([&] { loadLocalState(context_.ref); }).find("session id"), std::string::npos);
    EXPECT_NE(console.joined().find("DEBUG loadState exception: "), std::string::npos);
  }
  // A first load that fails leaves no state behind, not even an empty one.
  EXPECT_EQ(context_.loaded(), nullptr);
  context_.ref.refOther.connection.connCookie = StateTestContext::kSessionCookie;
  load();
  const std::size_t actions = context_.db.actionsQueued();
  context_.ref.refOther.connection.connCookie = std::nullopt;
  // Even with a state loaded, the session id is needed to tell whether it still fits, so the call
  // raises before it asks the database for anything.
  EXPECT_NE(displayOf([&] { loadLocalState(context_.ref); }).find("session id"), std::string::npos);
  EXPECT_EQ(context_.db.actionsQueued(), actions);
}

TEST_F(StateStoreTest, FightVariablesAreDayVariablesWithAPrefix) {
  load();
  setStateVar(context_.ref, "fight", "x", "1");
  // The fight set has no map of its own: "x" in it and "fight.x" in the day set are the same entry
  // and the same table row.
  EXPECT_EQ(getStateVar(context_.ref, "day", "fight.x"), "1");
  EXPECT_EQ(getStateVar(context_.ref, "fight", "x"), "1");
  EXPECT_EQ(table("day_12_3"), rowsOf({{"fight.x", "1"}}));
}

TEST_F(StateStoreTest, ResetFightStateUnsetsEachFightVariableInNameOrderWithItsHook) {
  load();
  setStateVar(context_.ref, "day", "turn", "7");
  // Day variables whose names only begin like the fight prefix are not fight variables.
  setStateVar(context_.ref, "day", "fights won", "5");
  setStateVar(context_.ref, "day", "Fight.x", "6");
  // Set before "a", so the order of the unsets below follows the names and not the order of
  // setting.
  setStateVar(context_.ref, "fight", "b", "2");
  setStateVar(context_.ref, "fight", "a", "1");
  // A different turn count tells the writes of the reset from the earlier ones, which wrote 5000.
  context_.setStatus(5001, 11, 3);
  recordWrites("day_12_3");

  resetFightState(context_.ref);
  const StateScope kept = {{"Fight.x", "6"}, {"fights won", "5"}, {"turn", "7"}};
  EXPECT_EQ(context_.loaded()->maps.day, kept);
  EXPECT_EQ(table("day_12_3"), rowsOf({{"Fight.x", "6"}, {"fights won", "5"}, {"turn", "7"}}));
  // Each unset is followed by its own turn count write, so two fight variables give four entries
  // and not three.
  EXPECT_EQ(seen(), (DbRows{{"unset fight.a"},
                            {"turnsplayed last state change=5001"},
                            {"unset fight.b"},
                            {"turnsplayed last state change=5001"}}));
}

// The memory change comes first and the table name is looked up after it. The call raises for lack
// of a table, yet the variable is set or gone as asked.
TEST_F(StateStoreTest, RequestVariableChangesMemoryThenFailsWithoutDatabaseWork) {
  load();
  const std::size_t actions = context_.db.actionsQueued();
  EXPECT_EQ(displayOf([&] { setStateVar(context_.ref, "request", "r", "v"); }),
            "Internal error: Invalid state table type: request");
  EXPECT_EQ(getStateVar(context_.ref, "request", "r"), "v");
  EXPECT_EQ(displayOf([&] { unsetStateVar(context_.ref, "request", "r"); }),
            "Internal error: Invalid state table type: request");
  EXPECT_EQ(getStateVar(context_.ref, "request", "r"), std::nullopt);
  // The failure comes before anything is queued, so the database sees neither call.
  EXPECT_EQ(context_.db.actionsQueued(), actions);
}

TEST_F(StateStoreTest, UnknownStatesetChangesNothing) {
  load();
  const auto before = context_.loaded();
  const std::size_t actions = context_.db.actionsQueued();
  // These names belong to no map, so nothing changes in memory either, unlike "request", which is
  // a known map without a table.
  for (const char* stateset : {"Day", "global", ""}) {
    const std::string expected = std::string("Internal error: Invalid state table type: ") + stateset;
    EXPECT_EQ(displayOf([&] { setStateVar(context_.ref, stateset, "x", "1"); }), expected);
    EXPECT_EQ(displayOf([&] { unsetStateVar(context_.ref, stateset, "x"); }), expected);
    EXPECT_EQ(displayOf([&] { getStateVar(context_.ref, stateset, "x"); }), expected);
  }
  EXPECT_EQ(context_.loaded(), before);
  EXPECT_EQ(context_.db.actionsQueued(), actions);
  // After the refused calls the loaded state still answers as before.
  EXPECT_EQ(getStateVar(context_.ref, "session", "character"), "Hero");
}

TEST_F(StateStoreTest, NothingWorksWithoutLoadedStateForTheRequest) {
  load();
  // The flag belongs to the request. The session data still holds the loaded state, but the calls
  // refuse to use it.
  context_.ref.refStateLoaded = false;
  const std::string expected = "Internal error: Invalid state while trying to read";
  EXPECT_EQ(displayOf([&] { getStateVar(context_.ref, "day", "x"); }), expected);
  EXPECT_EQ(displayOf([&] { setStateVar(context_.ref, "day", "x", "1"); }), expected);
  EXPECT_EQ(displayOf([&] { resetFightState(context_.ref); }), expected);
  EXPECT_EQ(displayOf([&] { storeLoadedState(context_.ref); }), expected);
}

TEST_F(StateStoreTest, UnsettingAnAbsentNameStillQueuesTheDeleteAndRunsTheHook) {
  load();
  const auto before = context_.loaded();
  // A row that only the database holds: the delete still reaches it.
  const std::string session = "session_12_3_" + context_.sessionId();
  context_.db.query("CREATE TABLE IF NOT EXISTS " + session + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));");
  context_.db.query("INSERT INTO " + session + " VALUES('never', 'db only'), ('kept', 'x');");
  context_.setStatus(5002, 11, 3);
  recordWrites(session);
  // An empty value means unset. The name is not in memory, but its row exists in the table and has
  // to be deleted.
  setOrUnsetStateVar(context_.ref, "session", "never", "");
  // The character map is unchanged as well: the turn count is written to its table and not to the
  // loaded state.
  EXPECT_EQ(context_.loaded()->maps, before->maps);
  EXPECT_EQ(table(session), rowsOf({{"kept", "x"}}));
  EXPECT_EQ(seen(), (DbRows{{"unset never"}, {"turnsplayed last state change=5002"}}));
}

TEST_F(StateStoreTest, SessionVariableIsWrittenWithoutAServerCopy) {
  load();
  setOrUnsetStateVar(context_.ref, "session", "s", "v");
  EXPECT_EQ(table("session_12_3_" + context_.sessionId()), rowsOf({{"s", "v"}}));
  // A session variable also leaves its turn count in the character table, although it is not
  // mirrored to the server.
  EXPECT_EQ(table("character"), rowsOf({{"turnsplayed last state change", "5000"}}));
  // Not even the document is fetched for a change in the session scope.
  EXPECT_TRUE(context_.server.requestsTo("/actionbar.php").empty());
}

TEST_F(StateStoreTest, CharacterVariableSendsTheServerCopyBeforeItsTurnCountIsQueued) {
  load();
  // The handler captures this by value and still reports back, as copies of a Cell share one
  // value.
  Cell<std::size_t> actionsAtPost{0};
  auto& db = context_.db;
  context_.server.route("/actionbar.php", [&db, actionsAtPost](const test::RecordedRequest& request) {
    if (request.method == "POST") actionsAtPost.set(db.actionsQueued());
    return test::FakeResponse::json("{}");
  });
  // Counted just before the change, so the two differences below belong to this one call.
  const std::size_t actions = context_.db.actionsQueued();
  ConsoleCapture console;
  setStateVar(context_.ref, "character", "x", "1");
  EXPECT_EQ(context_.actionBarPosts().size(), 1u);
  EXPECT_EQ(actionsAtPost.get(), actions + 1);  // the variable's own write only
  // The second action is the turn count write, queued after the post was made.
  EXPECT_EQ(context_.db.actionsQueued(), actions + 2);
  // The number of bytes is left open, so the line is matched by its two ends.
  EXPECT_TRUE(console.waitFor([](const std::string& line) {
    return line.starts_with("INFO: stored settings on server (") && line.ends_with(" bytes.) because: wrote character/x");
  }));
  EXPECT_EQ(table("character"), rowsOf({{"turnsplayed last state change", "5000"}, {"x", "1"}}));
}

TEST_F(StateStoreTest, EveryChangeOfAMirroredScopeSendsTheServerCopy) {
  load();
  struct Step {
    std::string stateset, name;
    std::optional<std::string> value;  // absent: unset
    std::optional<std::string> reason;  // absent: nothing is sent
    std::string dayInCopy;               // the day scope of the copy sent
  };
  // The steps build on each other. After the day variable is unset the copy holds an empty day
  // scope again, although the fight variable set before it is still in the day map.
  const std::vector<Step> steps = {
      {"character", "c", "1", "wrote character/c", "fromList []"},
      {"ascension", "a", "2", "wrote ascension/a", "fromList []"},
      {"day", "d", "3", "wrote day/d", R"(fromList [("d","3")])"},
      // Fight variables are not part of the copy: the copy is unchanged.
      {"fight", "round", "4", std::nullopt, ""},
      {"day", "d", std::nullopt, "wrote day/d", "fromList []"},
      {"session", "s", "5", std::nullopt, ""},
  };
  std::size_t posts = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.stateset + "/" + step.name);
    ConsoleCapture console;
    if (step.value) {
      setStateVar(context_.ref, step.stateset, step.name, *step.value);
    } else {
      unsetStateVar(context_.ref, step.stateset, step.name);
    }
    if (!step.reason) {
      // The total must not have grown, since neither the session nor a fight variable is part of
      // the copy.
      EXPECT_EQ(context_.actionBarPosts().size(), posts);
      continue;
    }
    const auto sent = context_.actionBarPosts();
    // Raises the expected total as it compares, so each mirrored change has to give exactly one
    // new post.
    ASSERT_EQ(sent.size(), ++posts);
    const FormFields fields = qel::util::decodeFormData(sent.back().body);
    ASSERT_EQ(fields.size(), 5u);
    // Field 3 of the form is the document, and its copy shows the day scope as it was when the
    // post was made.
    EXPECT_EQ(qel::util::parseJson(fields[3].second)["tavix state"]["day"]["state"], step.dayInCopy);
    const std::vector<std::string> lines = console.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("INFO: stored settings on server (") &&
             line.ends_with(" bytes.) because: " + *step.reason);
    })) << console.joined();
  }
}

// A variable changed several times: memory and the database both end with the last change, so the
// next run of the program (a new session record, loaded from the file) sees what this one saw.
TEST_F(StateStoreTest, TheNextRunSeesTheLastChangeOfEachVariable) {
  load();
  setStateVar(context_.ref, "session", "character", "Hero");  // so the session table is the session map
  for (const char* stateset : {"session", "character", "ascension", "day", "fight"}) {
    SCOPED_TRACE(stateset);
    setStateVar(context_.ref, stateset, "v", "first");
    setStateVar(context_.ref, stateset, "v", "second");
    setStateVar(context_.ref, stateset, "gone", "x");
    // An empty value unsets, so "gone" must be absent from both memory and the table.
    setOrUnsetStateVar(context_.ref, stateset, "gone", "");
    EXPECT_EQ(getStateVar(context_.ref, stateset, "v"), "second");
    EXPECT_EQ(getStateVar(context_.ref, stateset, "gone"), std::nullopt);
  }
  const StateMaps before = context_.loaded()->maps;

  // Without this the identity would still match and the load would return the state in memory
  // without reading the tables.
  context_.ref.refOther.sessionData.loadedState.set(nullptr);
  const StateMaps after = loadLocalState(context_.ref)->maps;
  // The other maps are not compared whole: the character table also has the turn count row, and
  // the session table lacks the values that came from the status.
  EXPECT_EQ(after.ascension, before.ascension);
  EXPECT_EQ(after.day, before.day);
  for (const char* stateset : {"session", "character", "ascension", "day", "fight"}) {
    SCOPED_TRACE(stateset);
    EXPECT_EQ(getStateVar(context_.ref, stateset, "v"), "second");
    EXPECT_EQ(getStateVar(context_.ref, stateset, "gone"), std::nullopt);
  }
}

TEST_F(StateStoreTest, StoreLeavesEachTableHoldingExactlyItsMap) {
  load();
  setStateVar(context_.ref, "character", "kept", "1");
  setStateVar(context_.ref, "ascension", "a", "2");
  // The turn count row is in the table but not in the loaded map, which gives the store something
  // to remove.
  ASSERT_EQ(table("character"), rowsOf({{"kept", "1"}, {"turnsplayed last state change", "5000"}}));
  ConsoleCapture console;
  storeLoadedState(context_.ref);
  EXPECT_TRUE(contains(console.lines(), "INFO: stored loaded settings in database."));
  // The row is gone, so the store replaces the content of the table and does not merely add to it.
  EXPECT_EQ(table("character"), rowsOf({{"kept", "1"}}));
  EXPECT_EQ(table("ascension_12"), rowsOf({{"a", "2"}}));
}

TEST_F(StateStoreTest, OverlappingWritesKeepEveryChangeInMemory) {
  load();
  constexpr int kThreads = 8;
  constexpr int kWrites = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The session scope is used because its changes send nothing to the game server. Every thread
    // writes names of its own, so a change built on an outdated map would show as a missing name.
    threads.emplace_back([this, t] {
      for (int i = 0; i < kWrites; ++i)
        setStateVar(context_.ref, "session", "v" + std::to_string(t) + "-" + std::to_string(i), "x");
    });
  }
  for (auto& thread : threads) thread.join();
  const StateScope& session = context_.loaded()->maps.session;
  // The four values from the status plus 8 times 40 variables make 324 names in memory. The table
  // lacks those four and ends with 320 rows.
  EXPECT_EQ(session.size(), static_cast<std::size_t>(4 + kThreads * kWrites));
  EXPECT_EQ(table("session_12_3_" + context_.sessionId()).size(), static_cast<std::size_t>(kThreads * kWrites));
}

}  // namespace
}  // namespace tavix::state
