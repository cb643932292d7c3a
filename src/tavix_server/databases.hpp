// The per-character databases: each character's page-load log of the current ascension
// (logs/raw/<name>-<ascension>.ascension-log.sqlite3) and its state database
// (state/character-<name>.state.sqlite3), opened on first use in a run, each with one writer thread
// that every later action for the same file goes to. Uses qel/util (SQLite, names, threads) and the
// game status reader of qel/api.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "qel/util_types.hpp"
#include "tavix_server/db_writers.hpp"

namespace tavix::tavix_server {

inline constexpr std::string_view kLogDbKind = "sqlite3 log";
inline constexpr std::string_view kStateDbKind = "state";

inline constexpr std::string_view kPageLoadsTableStatement =
    "CREATE TABLE IF NOT EXISTS pageloads(idx INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, time TEXT NOT NULL, "
    "statusbefore TEXT, statusafter TEXT, statebefore TEXT, stateafter TEXT, sessionid TEXT NOT NULL, requestedurl "
    "TEXT NOT NULL, parameters TEXT, retrievedurl TEXT, pagetext TEXT);";

// File name -> queue of that file's writer. Entries are added under the cell's lock (held while the
// database is opened) and never removed.
using DbWriterRegistry = Cell<std::map<std::string, DbActionQueue>>;

// Queues an action for the named database of one kind; returns once it is queued.
using DbOpener = std::function<void(const std::string& fileName, DbAction action)>;

// Opens the page-load log on first use in the run ("opening log db: <name>", table `pageloads`
// created, writer "tvs:dblogchan"), then queues the action. When opening fails nothing is added to the
// registry and the failure goes to the caller; the next call tries again.
void queue_log_db_action(const DbWriterRegistry& logDbWriters, const std::string& fileName, DbAction action);
// The same for state databases ("opening state db: <name>", no table, writer "tvs:dbstatechan").
void queue_state_db_action(const DbWriterRegistry& stateDbWriters, const std::string& fileName, DbAction action);

// "<name>-<ascension>.ascension-log.sqlite3" and "character-<name>.state.sqlite3". A name that cannot
// be one file-name component is refused (InternalError) before anything is opened.
std::string log_db_file_name(const std::string& characterName, std::int64_t ascension);
std::string state_db_file_name(const std::string& characterName);

// The session's `withLogDb` and `withStateDb`: name the file from the session's `lastApiStatus` (an
// InternalError when no status has been loaded) and hand the action to the opener.
std::function<void(const RefType&, DbAction)> make_with_log_db(DbOpener logDbOpener);
std::function<void(const RefType&, DbAction)> make_with_state_db(DbOpener stateDbOpener);

}  // namespace tavix::tavix_server
