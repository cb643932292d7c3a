// Page-load rows land in a real SQLite file through the session's withLogDb (a test-owned writer).
#include "logging/page_log.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/util/util.hpp"
#include "state/loaded_state.hpp"
#include "support/temp_dir.hpp"
#include "test_db_writer.hpp"

namespace tavix::logging {
namespace {

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// The writer runs this before its thread starts, so the table exists when the first row is queued.
// The growing idx gives the insertion order that rows() sorts by.
const std::vector<std::string> kPageloadsSchema = {
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, requestedurl "
    "TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);"};

// The fraction is in nanoseconds and prints as .1234567. The offset of 7200 seconds does not show
// in the row, because the zone has a name.
const LocalTime kTime{2013, 5, 29, 14, 34, 56, 123456700, "CEST", 7200};

// The session map supplies the character's name and ascension number that logging requires, but is
// not itself printed in the row. The character keys are given out of order to show the sorted
// output, where the capital in Mid comes before alpha.
LoggedState sampleState() {
  LoggedState state;
  state.session = {{"character", "Hero"}, {"ascension number", "4"}, {"pwd", "secret"}};
  state.character = {{"zeta", "last"}, {"alpha", "first \"quoted\""}, {"Mid", "upper"}};
  state.ascension = {};
  state.day = {{"fight.round", "3"}};
  return state;
}

// An outcome carries either an exception or a JSON value, with the other pointer left null. The
// error form below ends up as NULL in its status column.
StatusOutcome statusObject(const char* text) {
  return StatusOutcome{nullptr, std::make_shared<const Json>(Json::parse(text))};
}
StatusOutcome statusError() { return StatusOutcome{std::make_exception_ptr(NotLoggedInException()), nullptr}; }

// Gives each test a session that is complete enough to log a page. log_page_result hands its
// insert to withLogDb, which queues it on writer_, whose thread applies it to the SQLite file.
// Reads go through the same queue, so they see the rows logged before them.
class PageLogTest : public ::testing::Test {
 protected:
  PageLogTest() : writer_(dir_.file("Hero-4.ascension-log.sqlite3"), kPageloadsSchema) {
    ref_.refStateLoaded = true;
    // The session id is the PHPSESSID value up to the semicolon, here abc123. The row stores its
    // MD5 hash, not the id.
    ref_.refOther.connection.connCookie = "PHPSESSID=abc123; appserver=www4";
    ref_.refOther.sessionData.withLogDb = [this](const RefType&, DbAction action) { writer_.queue(std::move(action)); };
    auto loaded = std::make_shared<state::LoadedState>();
    loaded->identity = {"Hero", 4, 12, "x"};
    loaded->maps.session = {{"character", "Hero"}, {"ascension number", "4"}};
    ref_.refOther.sessionData.loadedState.set(loaded);
  }

  void logPage(std::optional<FormFields> parameters, StatusOutcome after = statusObject(R"({"turnsplayed":"2"})"),
               std::optional<LoggedState> stateAfter = sampleState()) {
    log_page_result(ref_, statusObject(R"({"name":"Hero","turnsplayed":1})"), kTime, sampleState(),
                    Uri::parse("/fight.php?action=attack"), std::move(parameters),
                    Uri::parse("http://game.example:8080/fight.php?ireallymeanit=1"), "page", std::move(after),
                    std::move(stateAfter));
  }
  // The columns are pasted into the SQL as they are, which lets tests ask for expressions such as
  // typeof(parameters) as well as names.
  Rows rows(const std::string& columns) { return writer_.query("SELECT " + columns + " FROM pageloads ORDER BY idx;"); }

  // Declared before writer_, whose initializer asks it for a path. Members are destroyed in
  // reverse order, so the writer's thread has joined and the database is closed before the
  // directory object goes.
  test::TempDir dir_;
  test::TestDbWriter writer_;
  RefType ref_;
};

TEST_F(PageLogTest, RowHoldsEveryColumnInItsPrintedForm) {
  // Mixes both kinds of quote, a CR LF, bytes that are not valid UTF-8, a control byte and a NUL,
  // all of which must come back unchanged. The second part needs an explicit length, or the string
  // would stop at its NUL.
  const std::string pageText =
      "<html>\"quoted\" 'single'\r\nline two\n\xe9\xff\x01 end" + std::string("\0 after a NUL</html>", 21);
  // The page changed the state: the row keeps both, each in its own column.
  LoggedState after = sampleState();
  after.ascension = {{"bounty", "done"}};
  after.day.erase("fight.round");
  log_page_result(ref_, statusObject(R"({"name":"H\u00e9ro","turnsplayed":1,"inventory":{"25":"3"}})"), kTime,
                  sampleState(), Uri::parse("/fight.php?action=attack"), FormFields{{"a", "1"}, {"b", "x \"y\""}},
                  Uri::parse("http://game.example:8080/fight.php?ireallymeanit=1"), pageText, statusError(), after);

  // Each state prints as a list of named maps, with inner quotes escaped by a backslash and an
  // empty map as fromList [].
  const std::string before =
      R"([("character",fromList [("Mid","upper"),("alpha","first \"quoted\""),("zeta","last")]),)"
      R"(("ascension",fromList []),("day",fromList [("fight.round","3")])])";
  const std::string afterText =
      R"([("character",fromList [("Mid","upper"),("alpha","first \"quoted\""),("zeta","last")]),)"
      R"(("ascension",fromList [("bounty","done")]),("day",fromList [])])";
  Rows expected = {{"2013-05-29 14:34:56.1234567 CEST", R"({"name":"Héro","turnsplayed":1,"inventory":{"25":"3"}})",
                    std::nullopt, before, afterText, qel::util::md5Hex("abc123"), "/fight.php?action=attack",
                    R"([("a","1"),("b","x \"y\"")])", "http://game.example:8080/fight.php?ireallymeanit=1", pageText}};
  EXPECT_EQ(rows("time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, parameters, "
                 "retrievedurl, pagetext"),
            expected);
  // Every column is stored as text or NULL, never as a number.
  EXPECT_EQ(rows("typeof(statusbefore), typeof(statusafter), typeof(sessionid)"),
            (Rows{{"text", "null", "text"}}));
  // Checked after the queries above, which wait until the writer has applied the earlier actions.
  EXPECT_TRUE(writer_.failures().empty());
}

TEST_F(PageLogTest, ParametersArePrintedOrNull) {
  struct Case {
    std::optional<FormFields> parameters;
    std::optional<std::string> column;
  };
  // No parameters at all gives NULL, while an empty form gives the text [], so the two stay
  // distinct in the table.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {FormFields{}, "[]"},
      {FormFields{{"pwd", "abc"}, {"whichitem", "25"}}, R"([("pwd","abc"),("whichitem","25")])"},
      // Secrets never reach a log.
      {FormFields{{"loginname", "me"}, {"password", "hunter2"}, {"response", "f00"}},
       R"([("loginname","me"),("password","********"),("response","********")])"},
  };
  for (const auto& c : cases) logPage(c.parameters);
  Rows stored = rows("parameters, typeof(parameters)");
  // Must stop the test on a mismatch, because the loop below indexes stored by case number.
  ASSERT_EQ(stored.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(stored[i][0], cases[i].column) << i;
    EXPECT_EQ(stored[i][1], cases[i].column ? "text" : "null") << i;
  }
}

TEST_F(PageLogTest, WithoutLoadedStateNothingIsWritten) {
  ref_.refStateLoaded = false;
  test::ConsoleCapture console;
  // A try block rather than EXPECT_THROW, because both the kind and the text of the exception are
  // checked.
  try {
    logPage(std::nullopt);
    FAIL() << "logging without state succeeded";
  } catch (const TavixException& error) {
    EXPECT_EQ(error.kind(), TavixException::Kind::InternalError);
    EXPECT_STREQ(error.what(), "Internal error: Invalid state while trying to read");
  }
  EXPECT_EQ(console.lines(), std::vector<std::string>{"State invalid while logging and trying to get session state"});
  EXPECT_TRUE(rows("idx").empty());
}

TEST_F(PageLogTest, IncompleteStateOrSessionFailsBeforeQueuing) {
  // Not one of the program's own failures: the page stage lets these end its logging thread.
  struct Case {
    const char* name;
    std::function<void(RefType&, LoggedState&)> spoil;
    const char* failure;
  };
  // The spoiled state is passed only as the state after the page. The one before it stays
  // complete, so the missing name or ascension number is noticed in the later state.
  const std::vector<Case> cases = {
      {"no loaded state", [](RefType& ref, LoggedState&) { ref.refOther.sessionData.loadedState.set(nullptr); },
       "page-load row: the session has no loaded state"},
      {"no character name", [](RefType&, LoggedState& state) { state.session.erase("character"); },
       "page-load row: the loaded state lacks the character's name or ascension number"},
      {"no ascension number", [](RefType&, LoggedState& state) { state.session.erase("ascension number"); },
       "page-load row: the loaded state lacks the character's name or ascension number"},
      {"no session id", [](RefType& ref, LoggedState&) { ref.refOther.connection.connCookie = "other=1"; },
       "page-load row: the request has no session id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefType ref = ref_;
    // A new cell holding the same pointer, so that the case which sets it to null leaves the
    // fixture's own cell filled for the cases that follow.
    ref.refOther.sessionData.loadedState = Cell<std::shared_ptr<const state::LoadedState>>(
        ref_.refOther.sessionData.loadedState.get());
    LoggedState after = sampleState();
    c.spoil(ref, after);
    // TavixException is caught first so that it counts as a failure even if it would also match
    // std::runtime_error. ADD_FAILURE lets the loop go on to the remaining cases, where FAIL would
    // leave the test.
    try {
      log_page_result(ref, statusObject("{}"), kTime, sampleState(), Uri::parse("/a.php"), std::nullopt,
                      Uri::parse("http://h/a.php"), "x", statusObject("{}"), after);
      ADD_FAILURE() << "logging succeeded";
    } catch (const TavixException& error) {
      ADD_FAILURE() << "one of the program's own failures: " << error.what();
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), c.failure);
    }
  }
  EXPECT_TRUE(rows("idx").empty());
}

TEST_F(PageLogTest, AbsentStateFailsTheInsertInTheWriter) {
  // An absent later state does not throw here, unlike an incomplete one: the queued action fails
  // on the writer's thread, which records the message and goes on.
  logPage(std::nullopt, statusObject("{}"), std::nullopt);
  // This query has to come before failures() is read, since it waits for the queued insert to have
  // run and failed.
  EXPECT_TRUE(rows("idx").empty());
  EXPECT_EQ(writer_.failures(), std::vector<std::string>{"Internal error: Invalid state while logging"});
}

}  // namespace
}  // namespace tavix::logging
