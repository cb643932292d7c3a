#include "state/state_store.hpp"

#include <sqlite3.h>

#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "logging/logging.hpp"
#include "platform/console.hpp"
#include "qel/api/api.hpp"
#include "qel/util/sqlite.hpp"
#include "qel/util/util.hpp"
#include "state/server_state.hpp"

namespace tavix::state {
namespace {

using qel::util::Database;
using qel::util::DbParams;
using qel::util::runDbCommand;
using qel::util::runDbQuery;

constexpr std::size_t kSessionIdLength = 32;

std::string createStatement(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS " + table + "(name TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY(name));";
}
std::string insertStatement(const std::string& table) {
  return "INSERT OR REPLACE INTO " + table + "(name, value) VALUES(?, ?);";
}

TavixException invalidTableType(std::string_view stateset) {
  return InternalError("Invalid state table type: " + std::string(stateset));
}
TavixException missingSessionId() {
  return InternalError("No session id: the request has no game session cookie, so it has no session state table");
}

// The id becomes part of a table name, so it must be what getSessionId makes: 32 lower-case hex digits.
const std::string& checkedSessionId(const std::optional<std::string>& id) {
  if (!id) throw missingSessionId();
  bool hex = id->size() == kSessionIdLength;
  for (char c : *id) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) throw InternalError("Invalid session id for a state table name");
  return *id;
}

// The table of a stateset of the state of that identity. The maps in memory belong to the identity
// they were loaded for, so their writes go to that identity's tables even when the game status has
// moved on (a page that began a new day): the next load starts the new day from its own tables.
std::string tableNameFor(const StateIdentity& identity, std::string_view stateset) {
  if (stateset == "ascension") return "ascension_" + std::to_string(identity.ascension);
  if (stateset == "character") return "character";
  if (stateset == "day") return "day_" + std::to_string(identity.ascension) + "_" + std::to_string(identity.day);
  if (stateset == "session") {
    return "session_" + std::to_string(identity.ascension) + "_" + std::to_string(identity.day) + "_" +
           checkedSessionId(identity.sessionId);
  }
  throw invalidTableType(stateset);
}

// The scope of a stateset in the maps (after resolveFightScope); null for any other stateset.
StateScope StateMaps::*scopeMember(std::string_view stateset) {
  if (stateset == "ascension") return &StateMaps::ascension;
  if (stateset == "character") return &StateMaps::character;
  if (stateset == "day") return &StateMaps::day;
  if (stateset == "request") return &StateMaps::request;
  if (stateset == "session") return &StateMaps::session;
  return nullptr;
}

// Field by field in the order name, ascension, day, session id; reaching the session id without one
// is the missing-session-id failure.
bool sameIdentity(const StateIdentity& loaded, const StateIdentity& wanted) {
  if (loaded.characterName != wanted.characterName || loaded.ascension != wanted.ascension ||
      loaded.day != wanted.day)
    return false;
  if (!wanted.sessionId) throw missingSessionId();
  return loaded.sessionId == wanted.sessionId;
}

StateScope readScope(Database& db, const std::string& table) {
  runDbCommand(db, createStatement(table), {});
  StateScope scope;
  for (const qel::util::DbRow& row : runDbQuery(db, "SELECT name, value FROM " + table + ";", {})) {
    if (row.size() != 2) throw InternalError("Error loading state from database");
    const std::optional<std::string>& name = row[0].value();
    const std::optional<std::string>& value = row[1].value();
    if (!name || !value) throw InternalError("Error loading state from database");
    scope.insert_or_assign(*name, *value);
  }
  return scope;
}

// A waited-for action's outcome. The mailbox is failed when the action goes unrun (its last copy is
// destroyed first), so a waiting caller never waits for ever.
template <class T>
struct Outcome {
  Mailbox<T> box;
  Outcome() = default;
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;
  ~Outcome() { box.tryFail(std::make_exception_ptr(InternalError("the state database writer dropped an action"))); }
};

// Queues `work` on the character's state database and returns the mailbox of its outcome: its value,
// or whatever it raised. A failure to queue is raised here.
template <class T>
Mailbox<T> queueWaitedAction(const RefType& ref, std::function<T(Database&)> work) {
  auto outcome = std::make_shared<Outcome<T>>();
  Mailbox<T> box = outcome->box;
  refWithStateDb(ref, [outcome, work = std::move(work)](Database& db) {
    try {
      outcome->box.tryPut(work(db));
    } catch (...) {
      outcome->box.tryFail(std::current_exception());
    }
  });
  return box;
}

// Queues one table write without waiting; a failure is the writer's to report. The writer may commit
// it together with the writes queued next to it.
void queueTableWrite(const RefType& ref, const std::string& table, std::string statement, DbParams params) {
  refWithStateDb(ref, GroupableDbWrite{[create = createStatement(table), statement = std::move(statement),
                                        params = std::move(params)](Database& db) {
                   runDbCommand(db, create, {});
                   runDbCommand(db, statement, params);
                 }});
}

void rollBackIfOpen(Database& db) {
  if (sqlite3_get_autocommit(db.handle()) != 0) return;
  try {
    runDbCommand(db, "ROLLBACK;", {});
  } catch (const std::exception&) {
    // runDbCommand has printed the failure; the original failure is the one the caller needs.
  }
}

void noteStateChange(const RefType& ref, const std::string& stateset, const std::string& name) {
  if (stateset == "character" || stateset == "ascension" || stateset == "day")
    storeServerState(ref, "wrote " + stateset + "/" + name);
  const auto info = qel::api::getApiInfo(ref);
  queueTableWrite(ref, stateTableName(ref, "character"), insertStatement("character"),
                  {std::string(kTurnsPlayedLastStateChange), std::to_string(info.apiTurnsPlayed())});
}

// Set (a value) or unset (none), in memory first, then in the database, then the change hook.
void changeStateVar(const RefType& ref, std::string_view stateset, std::string_view name,
                    const std::optional<std::string_view>& value) {
  // Named variables, not a structured binding: the lambda below uses the name, and clang before 16
  // (the fuzz build) refuses to capture a binding.
  const std::pair<std::string, std::string> resolved = resolveFightScope(stateset, name);
  const std::string& s = resolved.first;
  const std::string& n = resolved.second;
  StateScope StateMaps::*member = scopeMember(s);
  if (!member) throw invalidTableType(s);
  StateIdentity changed;
  // Read and replacement under the cell's lock: overlapping changes each see the other's.
  loadedStateRef(ref).modify([&](std::shared_ptr<const LoadedState>& current) {
    if (!current) throw InternalError("No loaded state to change");
    changed = current->identity;
    if (!value && !(current->maps.*member).contains(n)) return;
    auto next = std::make_shared<LoadedState>(*current);
    StateScope& scope = next->maps.*member;
    if (value) {
      scope.insert_or_assign(n, std::string(*value));
    } else {
      scope.erase(n);
    }
    current = std::move(next);
  });
  const std::string table = tableNameFor(changed, s);
  if (value) {
    queueTableWrite(ref, table, insertStatement(table), {n, std::string(*value)});
  } else {
    queueTableWrite(ref, table, "DELETE FROM " + table + " WHERE name = ?;", {n});
  }
  noteStateChange(ref, s, n);
}

}  // namespace

StateIdentity getStateIdentity(const RefType& ref) {
  const auto info = qel::api::getApiInfo(ref);
  return StateIdentity{info.apiName(), info.apiAscension(), info.apiDaysThisRun(), qel::util::getSessionId(ref)};
}

std::string stateTableName(const RefType& ref, std::string_view stateset) {
  // "character" and a stateset without a table need no status.
  if (stateset != "ascension" && stateset != "day" && stateset != "session") return tableNameFor({}, stateset);
  return tableNameFor(getStateIdentity(ref), stateset);
}

std::shared_ptr<const LoadedState> loadLocalState(const RefType& ref) {
  const StateIdentity identity = getStateIdentity(ref);
  const SessionDataType& session = refSessionData(ref);
  if (std::shared_ptr<const LoadedState> loaded = session.loadedState.get();
      loaded && sameIdentity(loaded->identity, identity))
    return loaded;

  return logging::log_time_interval(ref, "read state from db", [&] {
    platform::consoleLine("INFO: Loading local state from database...");
    // The tables of the identity being loaded, whatever status load completes meanwhile.
    Mailbox<StateMaps> outcome = queueWaitedAction<StateMaps>(ref, [ref, identity](Database& db) {
      StateMaps maps;
      maps.session = readScope(db, tableNameFor(identity, "session"));
      if (!maps.session.contains("character")) {
        const auto info = qel::api::getApiInfo(ref);
        platform::consoleLine("  DB: Retrieving session data...");
        platform::consoleLine("  DB: retrieved name=" + identity.characterName);
        maps.session = {{"character", identity.characterName},
                        {"pwd", info.apiPwd()},
                        {"ascension number", std::to_string(identity.ascension)},
                        {"day", std::to_string(identity.day)}};
      }
      maps.character = readScope(db, tableNameFor(identity, "character"));
      maps.ascension = readScope(db, tableNameFor(identity, "ascension"));
      maps.day = readScope(db, tableNameFor(identity, "day"));
      return maps;
    });
    StateMaps maps;
    try {
      maps = outcome.read();
    } catch (const std::exception& e) {
      platform::consoleLine(std::string("DEBUG loadState exception: ") + e.what());
      throw;
    }
    // The cached Lua states were made for the old identity.
    session.luaStateCache.set(LuaStateCache{});
    auto loaded = std::make_shared<const LoadedState>(LoadedState{identity, std::move(maps)});
    session.loadedState.set(loaded);
    return loaded;
  });
}

void storeLoadedState(const RefType& ref) {
  const std::shared_ptr<const LoadedState> loaded = currentLoadedState(ref);
  struct Table {
    std::string name;
    StateScope entries;
  };
  std::vector<Table> tables = {{tableNameFor(loaded->identity, "character"), loaded->maps.character},
                               {tableNameFor(loaded->identity, "ascension"), loaded->maps.ascension},
                               {tableNameFor(loaded->identity, "day"), loaded->maps.day}};
  struct Done {};
  Mailbox<Done> outcome = queueWaitedAction<Done>(ref, [tables = std::move(tables)](Database& db) {
    runDbCommand(db, "BEGIN;", {});
    try {
      for (const Table& table : tables) {
        runDbCommand(db, createStatement(table.name), {});
        runDbCommand(db, "DELETE FROM " + table.name + ";", {});
        const std::string insert = insertStatement(table.name);
        for (const auto& [name, value] : table.entries) runDbCommand(db, insert, {name, value});
      }
      runDbCommand(db, "COMMIT;", {});
    } catch (const std::exception&) {
      // Later actions of this writer must not run inside a transaction that nobody ends.
      rollBackIfOpen(db);
      throw;
    }
    platform::consoleLine("INFO: stored loaded settings in database.");
    return Done{};
  });
  outcome.read();
}

std::shared_ptr<const LoadedState> currentLoadedState(const RefType& ref) {
  std::shared_ptr<const LoadedState> loaded = loadedStateRef(ref).get();
  if (!loaded) throw InternalError("The session has no loaded state");
  return loaded;
}

std::pair<std::string, std::string> resolveFightScope(std::string_view stateset, std::string_view name) {
  if (stateset == "fight") return {"day", std::string(kFightPrefix) + std::string(name)};
  return {std::string(stateset), std::string(name)};
}

std::optional<std::string> getStateVar(const RefType& ref, std::string_view stateset, std::string_view name) {
  auto [s, n] = resolveFightScope(stateset, name);
  const std::shared_ptr<const LoadedState> loaded = currentLoadedState(ref);
  StateScope StateMaps::*member = scopeMember(s);
  if (!member) throw invalidTableType(s);
  const StateScope& scope = loaded->maps.*member;
  auto found = scope.find(n);
  if (found == scope.end()) return std::nullopt;
  return found->second;
}

void setStateVar(const RefType& ref, std::string_view stateset, std::string_view name, std::string_view value) {
  changeStateVar(ref, stateset, name, value);
}

void unsetStateVar(const RefType& ref, std::string_view stateset, std::string_view name) {
  changeStateVar(ref, stateset, name, std::nullopt);
}

void setOrUnsetStateVar(const RefType& ref, std::string_view stateset, std::string_view name,
                        std::string_view value) {
  if (value.empty()) {
    unsetStateVar(ref, stateset, name);
  } else {
    setStateVar(ref, stateset, name, value);
  }
}

void resetFightState(const RefType& ref) {
  const std::shared_ptr<const LoadedState> loaded = currentLoadedState(ref);
  std::vector<std::string> names;
  const StateScope& day = loaded->maps.day;
  for (auto it = day.lower_bound(std::string(kFightPrefix)); it != day.end() && it->first.starts_with(kFightPrefix);
       ++it)
    names.push_back(it->first);
  for (const std::string& name : names) unsetStateVar(ref, "day", name);
}

}  // namespace tavix::state
