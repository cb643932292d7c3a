// The server copy of the state against a fake game server's /actionbar.php and a real state database.
#include "state/server_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "qel/util/json.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util/util.hpp"
#include "state/state_store.hpp"
#include "state_test_context.hpp"

namespace tavix::state {
namespace {

using test::ConsoleCapture;
using test::FakeResponse;
using test::StateTestContext;

// Checks how the state copy inside the game server's action bar document is fetched, applied,
// built and stored again. The fixture loads a local state and swaps in known scopes in memory,
// then a test sets the document that the fake server hands out, makes one of the calls and reads
// the loaded state, the tables, the console lines and the recorded requests. The session data
// holds both the loaded state and the key of the last stored copy, so the order of fetches,
// changes and stores within a test decides what is sent.
std::string displayOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// Compares whole lines, so a test that uses it pins the complete text of a console line.
bool contains(const std::vector<std::string>& all, const std::string& wanted) {
  return std::find(all.begin(), all.end(), wanted) != all.end();
}

// A copy as the game server would hold it: character Hero, ascension 12, day 3, the given turns.
Json copyOf(const std::string& name, const std::string& ascension, const std::string& ascensionDay,
            std::optional<std::string> turns) {
  // Each scope's state text is a printed map whose one value is "server", so a scope taken from
  // the copy can be told from the fixture's "local" one.
  Json copy = Json::object();
  copy["character"] = {{"name", name}, {"state", R"(fromList [("c","server")])"}};
  copy["ascension"] = {{"ascension", ascension}, {"state", R"(fromList [("a","server")])"}};
  copy["day"] = {{"ascension-day", ascensionDay}, {"state", R"(fromList [("d","server")])"}};
  // Without turns the timestamp member is left out altogether. That is a different case from a
  // timestamp without turnsplayed, which makes the copy malformed.
  if (turns) copy["timestamp"] = {{"turnsplayed", *turns}};
  return copy;
}

class ServerStateTest : public ::testing::Test {
 protected:
  ServerStateTest() {
    // Must come before replaceMaps, which copies the loaded state and so needs one to be there.
    loadLocalState(context_.ref);
    // Local scopes: one variable each, a fight variable, and the local turn count.
    replaceMaps([](StateMaps& maps) {
      // Whole scopes are assigned, so nothing else is left in these three. The session and request
      // scopes stay as the load made them.
      maps.character = {{"c", "local"}, {"turnsplayed last state change", "5000"}};
      maps.ascension = {{"a", "local"}};
      maps.day = {{"d", "local"}, {"fight.round", "2"}};
    });
  }
  // Changes a copy and then sets it as the loaded state, so a pointer taken from loaded() earlier
  // still shows the old maps. The identity is copied along, and the state still counts as that of
  // ascension 12, day 3.
  void replaceMaps(const std::function<void(StateMaps&)>& change) {
    auto next = std::make_shared<LoadedState>(*context_.loaded());
    change(next->maps);
    context_.ref.refOther.sessionData.loadedState.set(next);
  }
  // Puts the copy beside another member and sends it as text, so fetchServerState has to parse the
  // document and find the member by its name.
  void serveDocumentWith(const Json& copy) {
    Json document = Json::object();
    document["pages"] = Json::array();
    document[std::string(kServerStateMember)] = copy;
    context_.actionBar.set(document.dump());
  }
  // The scopes above are in memory only: their tables hold rows once a store has rewritten them.
  bool tablesRewritten() {
    for (const std::string table : {"character", "ascension_12", "day_12_3"}) {
      // Selecting from a table that does not exist is an SQL error, so the schema is asked first.
      // An absent table counts as not rewritten.
      if (context_.db.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '" + table + "';").empty())
        continue;
      if (!context_.db.query("SELECT 1 FROM " + table + ";").empty()) return true;
    }
    return false;
  }
  // Gives the decoded fields of the newest post in the order they were sent, or an empty list when
  // nothing was posted. Tests that index into the result first assert that there was a post.
  FormFields lastPostFields() {
    auto posts = context_.actionBarPosts();
    if (posts.empty()) return {};
    return qel::util::decodeFormData(posts.back().body);
  }

  // Google Test builds a new fixture object for each test, so each one starts from its own context
  // and its own load.
  StateTestContext context_;
};

TEST_F(ServerStateTest, DocumentWithoutCopyAppliesAndRewritesNothing) {
  const auto before = context_.loaded();
  // No value means that the document held no copy. A copy from which no scope was taken gives the
  // printed list ["Nothing"] instead.
  EXPECT_EQ(fetchServerState(context_.ref), std::nullopt);
  // Compares pointers: the very same state object is still set, not merely an equal one.
  EXPECT_EQ(context_.loaded(), before);
  EXPECT_FALSE(tablesRewritten());
  auto fetches = context_.server.requestsTo("/actionbar.php");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0].method, "GET");
  EXPECT_EQ(fetches[0].query, "action=fetch&for=tavix+3.9-2-devidevo+by+Ostrik&format=json");
}

// A missing timestamp is not an error: the local maps stay as they are, yet they are still written
// to their tables.
TEST_F(ServerStateTest, CopyWithoutTimestampAppliesNothingButRewritesTheTables) {
  serveDocumentWith(copyOf("Hero", "12", "12-3", std::nullopt));
  const StateMaps before = context_.loaded()->maps;
  ConsoleCapture console;
  EXPECT_EQ(fetchServerState(context_.ref), R"(["Nothing"])");
  EXPECT_TRUE(contains(console.lines(), "INFO: no turnsplayed timestamp for server settings"));
  EXPECT_EQ(context_.loaded()->maps, before);
  EXPECT_TRUE(tablesRewritten());
  // The fight variable is in the rewritten day table, although it is left out of the copy that
  // goes to the server.
  EXPECT_EQ(context_.db.query("SELECT name, value FROM day_12_3 ORDER BY name;"),
            (test::DbRows{{"d", "local"}, {"fight.round", "2"}}));
}

// The copy is old when its count is the lower one, as 5120 against a local 5133. Equal counts are
// recent, and so is a copy that meets no local count. Two counts that are both not numbers also
// let the copy through, whereas "soon" against a local 5000 is a failure in the malformed copies
// test below.
TEST_F(ServerStateTest, TurnCountsDecideWhetherTheCopyIsRecent) {
  struct Case {
    // No value means that the character scope has no turn count variable at all.
    std::optional<std::string> local;
    std::string server;
    // The line shows the server's count first and then the local one as an optional value, Just
    // "5133" or Nothing.
    std::string line;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"5133", "5120", R"(WARNING: server settings are old ("5120",Just "5133"))", R"(["Nothing"])"},
      {"5120", "5133", R"(INFO: server settings are recent ("5133",Just "5120"))", R"(["character","ascension","day"])"},
      {"5120", "5120", R"(INFO: server settings are recent ("5120",Just "5120"))", R"(["character","ascension","day"])"},
      {std::nullopt, "5120", R"(INFO: server settings are recent ("5120",Nothing))", R"(["character","ascension","day"])"},
      {"not a number", "also not", R"(INFO: server settings are recent ("also not",Just "not a number"))",
       R"(["character","ascension","day"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    replaceMaps([&](StateMaps& maps) {
      // Replaces the whole scope, which also removes the count of the round before. The case
      // without a local count depends on that.
      maps.character = {{"c", "local"}};
      if (c.local) maps.character["turnsplayed last state change"] = *c.local;
    });
    // The identity in the copy matches the local one in every round, so the turn counts alone
    // decide the result.
    serveDocumentWith(copyOf("Hero", "12", "12-3", c.server));
    ConsoleCapture console;
    EXPECT_EQ(fetchServerState(context_.ref), c.result);
    EXPECT_TRUE(contains(console.lines(), c.line)) << console.joined();
  }
}

// The scopes are compared in the order character, ascension, day, and the first mismatch ends the
// work. With ascension 11 and day 12-3 only the character is taken, although the day would match.
TEST_F(ServerStateTest, ScopesAreTakenOverUntilTheFirstMismatch) {
  struct Case {
    Json copy;
    std::string result;
    // Lines expected after the first one. A scope is announced before it is compared, so the one
    // that does not match has its line too.
    std::vector<std::string> lines;
    StateScope character, ascension, day;
  };
  // The local count of 5000 is below the 5001 in the copies, so each copy passes the turn check
  // and the identities decide.
  const StateScope localCharacter = {{"c", "local"}, {"turnsplayed last state change", "5000"}};
  const StateScope localDay = {{"d", "local"}, {"fight.round", "2"}};
  // An ascension that is not a number counts as a mismatch and not as a failure. In the last case
  // the day scope is replaced and not merged, so the local fight.round is gone.
  const std::vector<Case> cases = {
      {copyOf("Other", "12", "12-3", "5001"), R"(["Nothing"])", {"  loading character state"}, localCharacter,
       {{"a", "local"}}, localDay},
      {copyOf("Hero", "11", "12-3", "5001"), R"(["character"])",
       {"  loading character state", "  loading ascension state"}, {{"c", "server"}}, {{"a", "local"}}, localDay},
      {copyOf("Hero", "x", "12-3", "5001"), R"(["character"])",
       {"  loading character state", "  loading ascension state"}, {{"c", "server"}}, {{"a", "local"}}, localDay},
      {copyOf("Hero", "12", "12-2", "5001"), R"(["character","ascension"])",
       {"  loading character state", "  loading ascension state", "  loading day state"}, {{"c", "server"}},
       {{"a", "server"}}, localDay},
      {copyOf("Hero", "12", "12-3", "5001"), R"(["character","ascension","day"])",
       {"  loading character state", "  loading ascension state", "  loading day state"}, {{"c", "server"}},
       {{"a", "server"}}, {{"d", "server"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result + " " + c.copy.dump());
    // Every round starts from the same local scopes, since the round before may have taken some
    // from the server.
    replaceMaps([&](StateMaps& maps) {
      maps.character = localCharacter;
      maps.ascension = {{"a", "local"}};
      maps.day = localDay;
      // The copy has no request scope, so this variable has to come through each case unchanged.
      maps.request = {{"r", "1"}};
    });
    const StateIdentity identity = context_.loaded()->identity;
    const StateScope session = context_.loaded()->maps.session;
    ConsoleCapture console;
    // applyServerState returns the names as a list, while fetchServerState returns the same list
    // in printed form. read_e turns the expected text into such a list.
    EXPECT_EQ(applyServerState(context_.ref, c.copy), qel::util::read_e<std::vector<std::string>>(c.result));
    std::vector<std::string> lines = console.lines();
    // The next check skips the first line, which would step past the end of an empty list.
    ASSERT_FALSE(lines.empty());
    // The skipped line is the one about the turn counts, which the test above covers.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), c.lines);
    const auto loaded = context_.loaded();
    EXPECT_EQ(loaded->maps.character, c.character);
    EXPECT_EQ(loaded->maps.ascension, c.ascension);
    EXPECT_EQ(loaded->maps.day, c.day);
    EXPECT_EQ(loaded->maps.request, (StateScope{{"r", "1"}}));
    EXPECT_EQ(loaded->maps.session, session);
    EXPECT_EQ(loaded->identity, identity);
  }
}

// A copy is taken whole or not at all: a fault in a later scope must not leave the earlier scopes
// applied or the tables rewritten.
TEST_F(ServerStateTest, MalformedCopiesFailWithoutChangingAnything) {
  Json noStateText = copyOf("Hero", "12", "12-3", "5001");
  // Character and ascension are in order here, so the fault lies in the last scope to be taken.
  noStateText["day"].erase("state");
  Json badMap = copyOf("Hero", "12", "12-3", "5001");
  // The value is a bare number where the printed map needs a quoted text.
  badMap["ascension"]["state"] = "fromList [(\"a\",1)]";
  Json numberLeaf = copyOf("Hero", "12", "12-3", "5001");
  // No scope uses this member, but a number in it is enough to refuse the copy.
  numberLeaf["extra"] = {{"n", 1}};
  Json noName = copyOf("Hero", "12", "12-3", "5001");
  noName["character"].erase("name");
  Json noTurns = copyOf("Hero", "12", "12-3", "5001");
  // The timestamp is there but lacks its count, which fails, unlike a copy with no timestamp.
  noTurns["timestamp"] = Json::object();
  const std::vector<Json> copies = {Json(5),
                                    Json::array(),
                                    Json{{"character", "Hero"}},
                                    numberLeaf,
                                    noTurns,
                                    copyOf("Hero", "12", "12-3", "soon"),
                                    noName,
                                    noStateText,
                                    badMap};
  for (const Json& copy : copies) {
    SCOPED_TRACE(copy.dump());
    const auto before = context_.loaded();
    serveDocumentWith(copy);
    EXPECT_THROW(fetchServerState(context_.ref), TavixException);
    // The same object must still be set, so every round also starts from the fixture's local
    // state.
    EXPECT_EQ(context_.loaded(), before);
    EXPECT_FALSE(tablesRewritten());
  }
}

TEST_F(ServerStateTest, InvalidDocumentIsKeptForTheUserAndRaisesStateException) {
  // One text is cut short, one is valid JSON but not an object, and one starts with a byte that
  // cannot occur in UTF-8.
  for (const std::string& text : {std::string("{\"pages\": [1,"), std::string("[1,2]"), std::string("\xff not json")}) {
    SCOPED_TRACE(text);
    context_.actionBar.set(text);
    ConsoleCapture console;
    // The exception carries a short message, and the explanation for the user goes to the console.
    EXPECT_EQ(displayOf([&] { fetchServerState(context_.ref); }), "Error loading state");
    const auto lines = console.lines();
    ASSERT_EQ(lines.size(), 4u) << console.joined();
    // The rest of this line depends on the text that failed, so just its start is pinned.
    EXPECT_TRUE(lines[0].starts_with("ERROR: Invalid actionbar data: ")) << lines[0];
    EXPECT_EQ(lines[1], "  Your server data has most likely gotten corrupted by a buggy GreaseMonkey script.");
    EXPECT_EQ(lines[2],
              "  To reset it, first turn on the combat bar by going to Qel options -> Combat -> Enable Combat Bar.");
    EXPECT_EQ(lines[3],
              "  Then, fight a monster, drag some skills onto the combat bar, win the fight, and log out. That should "
              "fix it.");
    // The debug file holds the exact bytes received. Each round replaces the text of the one
    // before.
    EXPECT_EQ(test::readFile(context_.file(kInvalidActionbarDebugFile)), text);
  }
}

TEST_F(ServerStateTest, FirstOfTwoCopiesIsTheOneApplied) {
  // Written as raw text because a Json object cannot hold one name twice. The turn count 9999 is
  // above the local 5000, so the copy is recent, and ascension 1 does not match 12, so the
  // character is the one scope taken.
  context_.actionBar.set(
      R"({"tavix state":{"character":{"name":"Hero","state":"fromList [(\"c\",\"first\")]"},"ascension":{"ascension":"1","state":"fromList []"},"timestamp":{"turnsplayed":"9999"}},)"
      R"("tavix state":{"character":{"name":"Hero","state":"fromList [(\"c\",\"second\")]"},"timestamp":{"turnsplayed":"9999"}}})");
  EXPECT_EQ(fetchServerState(context_.ref), R"(["character"])");
  EXPECT_EQ(context_.loaded()->maps.character, (StateScope{{"c", "first"}}));
}

TEST_F(ServerStateTest, CopyIsBuiltFromTheLoadedStateWithoutFightVariables) {
  // The second argument is one less than the ascension number: 11 goes with ascension 12 in the
  // names and copies checked here.
  context_.setStatus(5017, 11, 3);
  // Names that only begin like the fight prefix are day variables of their own.
  replaceMaps([](StateMaps& maps) {
    maps.day["fights won"] = "5";
    maps.day["Fight.x"] = "6";
  });
  // The timestamp is the 5017 of the status, while the 5000 in the character scope travels as an
  // ordinary variable. Names are sorted by byte value, which puts "Fight.x" before "d".
  EXPECT_EQ(qel::util::dumpJson(buildServerStateJson(context_.ref)),
            R"({"character":{"name":"Hero","state":"fromList [(\"c\",\"local\"),(\"turnsplayed last state change\",\"5000\")]"},)"
            R"("ascension":{"ascension":"12","state":"fromList [(\"a\",\"local\")]"},)"
            R"("day":{"ascension-day":"12-3","state":"fromList [(\"Fight.x\",\"6\"),(\"d\",\"local\"),(\"fights won\",\"5\")]"},)"
            R"("timestamp":{"turnsplayed":"5017"}})");
}

TEST_F(ServerStateTest, StoreKeepsTheOtherMembersInOrderAndAppendsOneCopy) {
  // Holds two old copies, at different places among the other members. Both must go, and the new
  // one comes last.
  context_.actionBar.set(
      R"({"first":1,"tavix state":{"old":{}},"middle":{"x":[true,null,"\u00e9"]},"tavix state":{"older":{}},"last":"z"})");
  ConsoleCapture console;
  storeServerState(context_.ref, "logging out");
  const FormFields fields = lastPostFields();
  // Asserted because the lines below index into the list.
  ASSERT_EQ(fields.size(), 5u);
  const std::vector<std::string> names = {fields[0].first, fields[1].first, fields[2].first, fields[3].first,
                                          fields[4].first};
  EXPECT_EQ(names, (std::vector<std::string>{"action", "for", "format", "bar", "pwd"}));
  EXPECT_EQ(fields[0].second, "set");
  EXPECT_EQ(fields[1].second, "tavix 3.9-2-devidevo by Ostrik");
  EXPECT_EQ(fields[2].second, "json");
  EXPECT_EQ(fields[4].second, "0123pwd");
  const std::string& bar = fields[3].second;
  // Neither the status nor the maps have changed since the store, so building the copy again gives
  // the text that was sent.
  const std::string copy = qel::util::dumpJson(buildServerStateJson(context_.ref));
  EXPECT_EQ(bar, R"({"first":1,"middle":{"x":[true,null,"é"]},"last":"z","tavix state":)" + copy + "}");
  EXPECT_EQ(bar.find("fight."), std::string::npos);
  // Characters, not bytes: "é" is one.
  EXPECT_TRUE(contains(console.lines(), "INFO: stored settings on server (" + std::to_string(bar.size() - 1) +
                                            " bytes.) because: logging out"));
  // The key is recorded from the maps, and the next store compares against it to see whether there
  // is anything new to send.
  EXPECT_EQ(context_.ref.refOther.sessionData.lastStoredServerState.get(), serverStateStoreKey(context_.loaded()->maps));
}

TEST_F(ServerStateTest, UnchangedScopesAreStoredOnce) {
  storeServerState(context_.ref, "first");
  ASSERT_EQ(context_.actionBarPosts().size(), 1u);
  // Turn count, day number and fight variables are not part of what decides a store.
  context_.setStatus(5100, 11, 3);
  replaceMaps([](StateMaps& maps) { maps.day["fight.round"] = "3"; });
  ConsoleCapture console;
  storeServerState(context_.ref, "second");
  EXPECT_EQ(context_.actionBarPosts().size(), 1u);
  // The skipped store did not fetch the document either, so an unchanged state costs no request.
  EXPECT_EQ(context_.server.requestsTo("/actionbar.php").size(), 2u);  // one fetch and one post in all
  EXPECT_TRUE(console.lines().empty());
  // An ordinary day variable is part of the key, so this change leads to a second post.
  replaceMaps([](StateMaps& maps) { maps.day["d"] = "changed"; });
  storeServerState(context_.ref, "third");
  EXPECT_EQ(context_.actionBarPosts().size(), 2u);
}

// The copy taken at login is not a store: here it is of the last ascension, so only its character
// scope was taken and the server lacks this ascension's and this day's state. The logout must send it.
TEST_F(ServerStateTest, AFetchAtLoginIsNotAStore) {
  // The count 5001 beats the local 5000, so the copy is recent, but ascension 11 ends the work
  // after the character.
  serveDocumentWith(copyOf("Hero", "11", "11-40", "5001"));
  ASSERT_EQ(fetchServerState(context_.ref), R"(["character"])");
  // Had the fetch recorded a key for the maps it left, the store below would find them unchanged
  // and send nothing.
  EXPECT_EQ(context_.ref.refOther.sessionData.lastStoredServerState.get(), std::nullopt);
  EXPECT_TRUE(context_.actionBarPosts().empty());

  storeServerState(context_.ref, "logging out");
  ASSERT_EQ(context_.actionBarPosts().size(), 1u);
  // Field 3 is bar, the document with the new copy in it.
  const Json sent = qel::util::parseJson(lastPostFields()[3].second)[std::string(kServerStateMember)];
  // The character scope came from the server and goes back as it was, while the other two scopes
  // sent are the local ones.
  EXPECT_EQ(sent["character"]["state"], R"(fromList [("c","server")])");
  EXPECT_EQ(sent["ascension"]["ascension"], "12");
  EXPECT_EQ(sent["ascension"]["state"], R"(fromList [("a","local")])");
  EXPECT_EQ(sent["day"]["ascension-day"], "12-3");
  EXPECT_EQ(sent["day"]["state"], R"(fromList [("d","local")])");
}

TEST_F(ServerStateTest, StoreOverADocumentThatDoesNotReadSendsNothingAndTriesAgainLater) {
  // Valid JSON, but an array has no members to which a copy could be added.
  context_.actionBar.set("[\"not an object\"]");
  EXPECT_THROW(storeServerState(context_.ref, "first"), TavixException);
  // The document is read before anything is posted, so a failure here leaves the server's document
  // untouched.
  EXPECT_TRUE(context_.actionBarPosts().empty());
  // The key stays unset, which is what lets the second store send the same scopes.
  EXPECT_EQ(context_.ref.refOther.sessionData.lastStoredServerState.get(), std::nullopt);
  context_.actionBar.set("{}");
  storeServerState(context_.ref, "again");
  EXPECT_EQ(context_.actionBarPosts().size(), 1u);
}

TEST_F(ServerStateTest, AStoreTheGameDidNotTakeIsSentAgain) {
  // The store request itself fails: the game sends the session to the login page, or the connection
  // ends without an answer. The copy was not stored, so the next store (the next change, or the
  // logout) must send it, unchanged scopes and all.
  struct Case {
    std::string name;
    FakeResponse failedPost;
  };
  FakeResponse noAnswer;
  // An empty raw response stands for a connection that ends without an answer.
  noAnswer.raw = "";
  const std::vector<Case> cases = {
      {"sent to the login page", FakeResponse::redirect(302, "/login.php")},
      {"no answer", noAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The round before ended with a successful store of these same scopes. With its key still set,
    // this round would post nothing.
    context_.ref.refOther.sessionData.lastStoredServerState.set(std::nullopt);
    context_.server.clearRequests();
    // Shared between the test and the route handler, so the test can switch the answer without
    // setting a new route.
    auto failing = std::make_shared<Cell<bool>>(true);
    // The GET succeeds in both phases, so the failure comes from the post alone.
    context_.server.route("/actionbar.php", [failing, failedPost = c.failedPost](const test::RecordedRequest& request) {
      if (request.method != "POST") return FakeResponse::json("{}");
      return failing->get() ? failedPost : FakeResponse::json("{}");
    });
    ConsoleCapture console;
    // The kind of exception is left open. What matters is that the failure reaches the caller.
    EXPECT_ANY_THROW(storeServerState(context_.ref, "wrote day/d"));
    ASSERT_EQ(context_.actionBarPosts().size(), 1u);
    for (const std::string& line : console.lines())
      EXPECT_FALSE(line.starts_with("INFO: stored settings on server")) << line;
    // A key recorded before the answer was known would make the next store skip the scopes the
    // server lacks.
    EXPECT_EQ(context_.ref.refOther.sessionData.lastStoredServerState.get(), std::nullopt);

    failing->set(false);
    storeServerState(context_.ref, "logging out");
    const auto posts = context_.actionBarPosts();
    ASSERT_EQ(posts.size(), 2u);
    // The failed attempt is recorded as a request too, and the second body has to equal it byte
    // for byte.
    EXPECT_EQ(posts[1].body, posts[0].body);
    EXPECT_TRUE(contains(console.lines(), "INFO: stored settings on server (" +
                                              std::to_string(lastPostFields()[3].second.size()) +
                                              " bytes.) because: logging out"))
        << console.joined();
  }
}

}  // namespace
}  // namespace tavix::state
