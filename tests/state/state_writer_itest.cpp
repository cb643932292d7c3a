// The state store on the program's own state-database writer (one labelled writer thread per file):
// whose scopes a request gets when its character, ascension, day or game session changes; a file that
// cannot be opened, a write that fails, and a bulk store that fails, each followed by work that must
// still land.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/util/sqlite.hpp"
#include "qel/util/util.hpp"
#include "state/state_store.hpp"
#include "state_test_context.hpp"
#include "support/commit_counter.hpp"
#include "tavix_server/databases.hpp"

namespace tavix::state {
namespace {

using namespace std::chrono_literals;
using test::ConsoleCapture;
using test::StateTestContext;

constexpr const char* kCharacter = "Writer";
constexpr const char* kFileName = "character-Writer.state.sqlite3";

std::string displayOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

class StateWriterTest : public ::testing::Test {
 protected:
  StateWriterTest() {
    context_.setStatus(5000, 11, 3, kCharacter);
    tavix_server::DbWriterRegistry registry = registry_;
    context_.ref.refOther.sessionData.withStateDb =
        tavix_server::make_with_state_db([registry](const std::string& name, DbAction action) {
          tavix_server::queue_state_db_action(registry, name, std::move(action));
        });
  }

  std::string path() const { return context_.file(std::string("state/") + kFileName); }

  // Waits until the writer has run everything queued before.
  void waitForWriter() {
    Mailbox<bool> done;
    refWithStateDb(context_.ref, [done](qel::util::Database&) { done.tryPut(true); });
    ASSERT_TRUE(done.readFor(10s).has_value()) << "the state writer did not answer";
  }

  // What another connection sees: committed rows only.
  test::DbRows committed(const std::string& sql) const {
    qel::util::Database other = qel::util::Database::open(path());
    test::DbRows rows;
    for (const auto& row : qel::util::runDbQuery(other, sql, {})) {
      auto& out = rows.emplace_back();
      for (const auto& cell : row) out.push_back(cell.value());
    }
    return rows;
  }
  void runElsewhere(const std::string& sql) const {
    qel::util::Database other = qel::util::Database::open(path());
    qel::util::runDbCommand(other, sql, {});
  }

  std::string sessionTable() const { return "session_12_3_" + context_.sessionId(); }

  StateTestContext context_;
  tavix_server::DbWriterRegistry registry_;
};

// After an ascension the game's day counter starts again, so a new ascension can have the day number
// the last one ended on: the ascension is part of whose state it is, as are the character, the day and
// the game session. Each change loads the scopes of the new identity; going back loads the old ones.
TEST_F(StateWriterTest, EachPartOfTheIdentityHasScopesOfItsOwn) {
  const std::string firstSession = context_.sessionId();
  loadLocalState(context_.ref);
  // A session table with a "character" row is the session map on a reload.
  setStateVar(context_.ref, "session", "character", kCharacter);
  setStateVar(context_.ref, "session", "s", "first session");
  setStateVar(context_.ref, "character", "c", "Writer's");
  setStateVar(context_.ref, "ascension", "a", "ascension 12");
  setStateVar(context_.ref, "day", "d", "day 12-3");
  waitForWriter();

  struct Case {
    std::string name;
    std::function<void()> change;
    StateIdentity identity;  // the session id absent: the first session's
    // The variables the new identity sees (absent: not set).
    std::optional<std::string> s, c, a, d;
  };
  const std::vector<Case> cases = {
      {"a new ascension on the same day number", [&] { context_.setStatus(5100, 12, 3, kCharacter); },
       {kCharacter, 13, 3, std::nullopt}, std::nullopt, "Writer's", std::nullopt, std::nullopt},
      {"the next day", [&] { context_.setStatus(5100, 11, 4, kCharacter); }, {kCharacter, 12, 4, std::nullopt},
       std::nullopt, "Writer's", "ascension 12", std::nullopt},
      {"another game session",
       [&] { context_.ref.refOther.connection.connCookie = "PHPSESSID=testsession2"; },
       {kCharacter, 12, 3, qel::util::md5Hex("testsession2")}, std::nullopt, "Writer's", "ascension 12",
       "day 12-3"},
      {"another character on the same ascension and day", [&] { context_.setStatus(5100, 11, 3, "Other"); },
       {"Other", 12, 3, std::nullopt}, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  const auto expectVariables = [&](const std::optional<std::string>& s, const std::optional<std::string>& c,
                                   const std::optional<std::string>& a, const std::optional<std::string>& d) {
    EXPECT_EQ(getStateVar(context_.ref, "session", "s"), s);
    EXPECT_EQ(getStateVar(context_.ref, "character", "c"), c);
    EXPECT_EQ(getStateVar(context_.ref, "ascension", "a"), a);
    EXPECT_EQ(getStateVar(context_.ref, "day", "d"), d);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    {
      ConsoleCapture console;
      loadLocalState(context_.ref);
      const std::vector<std::string> lines = console.lines();
      ASSERT_FALSE(lines.empty()) << "the scopes of the old identity were kept";
      EXPECT_EQ(lines.front(), "INFO: Loading local state from database...");
    }
    StateIdentity expected = c.identity;
    if (!expected.sessionId) expected.sessionId = firstSession;
    EXPECT_EQ(context_.loaded()->identity, expected);
    expectVariables(c.s, c.c, c.a, c.d);
    EXPECT_EQ(getStateVar(context_.ref, "session", "ascension number"), std::to_string(expected.ascension));

    // Back to the first identity: its own scopes again.
    context_.setStatus(5000, 11, 3, kCharacter);
    context_.ref.refOther.connection.connCookie = StateTestContext::kSessionCookie;
    loadLocalState(context_.ref);
    EXPECT_EQ(context_.loaded()->identity, (StateIdentity{kCharacter, 12, 3, firstSession}));
    expectVariables("first session", "Writer's", "ascension 12", "day 12-3");
  }

  // The new ascension's variables go to its own table; the last ascension's stay as they were.
  context_.setStatus(5200, 12, 3, kCharacter);
  loadLocalState(context_.ref);
  setStateVar(context_.ref, "ascension", "a", "ascension 13");
  waitForWriter();
  EXPECT_EQ(committed("SELECT value FROM ascension_12 WHERE name = 'a';"), (test::DbRows{{"ascension 12"}}));
  EXPECT_EQ(committed("SELECT value FROM ascension_13 WHERE name = 'a';"), (test::DbRows{{"ascension 13"}}));
}

TEST_F(StateWriterTest, AFileThatCannotBeOpenedFailsTheLoadAtOnceAndTheNextLoadOpensIt) {
  std::filesystem::create_directories(path() + "/in-the-way");
  {
    ConsoleCapture console;
    EXPECT_NE(displayOf([&] { loadLocalState(context_.ref); }), "(no failure)");
    EXPECT_TRUE(console.waitFor([](const std::string& line) { return line.starts_with("log:read state from db exception: "); }))
        << console.joined();
    EXPECT_EQ(console.joined().find("DEBUG loadState exception"), std::string::npos) << console.joined();
  }
  EXPECT_EQ(context_.loaded(), nullptr);

  std::filesystem::remove_all(path());
  ConsoleCapture console;
  EXPECT_EQ(loadLocalState(context_.ref)->maps.session.at("character"), kCharacter);
  EXPECT_EQ(console.lines().at(0), "INFO: Loading local state from database...");
  EXPECT_TRUE(console.waitForLine(std::string("opening state db: ") + kFileName)) << console.joined();
}

TEST_F(StateWriterTest, AFailedWriteIsReportedAndTheNextWriteLands) {
  loadLocalState(context_.ref);
  setStateVar(context_.ref, "session", "first", "1");
  waitForWriter();
  runElsewhere("CREATE TRIGGER refuse BEFORE INSERT ON " + sessionTable() +
               " WHEN NEW.name = 'bad' BEGIN SELECT RAISE(ABORT, 'bad refused'); END;");
  ConsoleCapture console;
  setStateVar(context_.ref, "session", "bad", "1");  // the caller does not wait for its write
  setStateVar(context_.ref, "session", "good", "1");
  waitForWriter();
  EXPECT_TRUE(console.waitFor([](const std::string& line) {
    return line.starts_with("WARNING: tvs:dbstatechan exception: ") && line.find("bad refused") != std::string::npos;
  })) << console.joined();
  EXPECT_EQ(committed("SELECT name FROM " + sessionTable() + " ORDER BY name;"), (test::DbRows{{"first"}, {"good"}}));
  EXPECT_EQ(getStateVar(context_.ref, "session", "bad"), "1");  // memory went first
}

// The writes of changes made one right after another share commits instead of costing one each
// (every change queues its own write and the turn count's).
TEST_F(StateWriterTest, ChangesMadeTogetherShareCommits) {
  loadLocalState(context_.ref);
  auto commits = std::make_shared<std::atomic<int>>(0);
  refWithStateDb(context_.ref, [commits](qel::util::Database& db) { test::countCommits(db.handle(), commits); });
  waitForWriter();
  setStateVar(context_.ref, "session", "one", "1");
  setStateVar(context_.ref, "session", "two", "2");
  waitForWriter();
  EXPECT_EQ(committed("SELECT name, value FROM " + sessionTable() + " ORDER BY name;"),
            (test::DbRows{{"one", "1"}, {"two", "2"}}));
  EXPECT_GE(commits->load(), 1);
  EXPECT_LT(commits->load(), 4);
}

TEST_F(StateWriterTest, AFailedStoreReachesTheCallerAndLeavesNoOpenTransaction) {
  loadLocalState(context_.ref);
  setStateVar(context_.ref, "character", "c", "1");
  setStateVar(context_.ref, "day", "d", "1");
  waitForWriter();
  runElsewhere("CREATE TRIGGER refuse BEFORE INSERT ON day_12_3 BEGIN SELECT RAISE(ABORT, 'day refused'); END;");
  runElsewhere("INSERT INTO character VALUES('only in db', 'x');");
  const test::DbRows characterBefore = committed("SELECT name, value FROM character ORDER BY name;");

  ConsoleCapture console;
  EXPECT_NE(displayOf([&] { storeLoadedState(context_.ref); }).find("day refused"), std::string::npos);
  EXPECT_FALSE(console.waitForLine("INFO: stored loaded settings in database.", 100ms));
  // Rolled back: the character table was rewritten inside the failed transaction.
  EXPECT_EQ(committed("SELECT name, value FROM character ORDER BY name;"), characterBefore);

  runElsewhere("DROP TRIGGER refuse;");
  setStateVar(context_.ref, "session", "after", "yes");
  waitForWriter();
  // Committed for every reader: the writer is not left inside a transaction.
  EXPECT_EQ(committed("SELECT value FROM " + sessionTable() + " WHERE name = 'after';"), (test::DbRows{{"yes"}}));
}

}  // namespace
}  // namespace tavix::state
