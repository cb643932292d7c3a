#include "tavix_server/databases.hpp"

#include <optional>
#include <utility>

#include "platform/console.hpp"
#include "qel/api/api.hpp"
#include "qel/util/file_name.hpp"
#include "qel/util/sqlite.hpp"

namespace tavix::tavix_server {
namespace {

struct WriterKind {
  std::string_view dbKind;
  std::string_view openingLine;
  std::string_view threadLabel;
  std::optional<std::string_view> createStatement;
  WriterBatching batching;
};

constexpr WriterKind kLogWriters{kLogDbKind, "opening log db: ", "tvs:dblogchan", kPageLoadsTableStatement,
                                 WriterBatching::Batched};
// A script changing variables queues two writes for each; the loads and the rewrite of the stored
// scopes (a transaction of its own, whose caller waits for its commit) run alone.
constexpr WriterKind kStateWriters{kStateDbKind, "opening state db: ", "tvs:dbstatechan", std::nullopt,
                                   WriterBatching::MarkedWritesBatched};

void queueDbAction(const WriterKind& kind, const DbWriterRegistry& registry, const std::string& fileName,
                   DbAction action) {
  // The lock is held while a new database is opened, so two requests for one new file open it once.
  // The action is queued under the same lock: a caller that had to wait while the first caller opened
  // the file must not get its action in ahead of the first one's.
  registry.modify([&](std::map<std::string, DbActionQueue>& writers) {
    auto found = writers.find(fileName);
    if (found == writers.end()) {
      platform::consoleLine(std::string(kind.openingLine) + fileName);
      qel::util::Database db = qel::util::openDbForKind(kind.dbKind, fileName);
      if (kind.createStatement) qel::util::runDbCommand(db, *kind.createStatement, {});
      found = writers.emplace(fileName, startDbWriter(std::string(kind.threadLabel), std::move(db), kind.batching)).first;
    }
    found->second.push(std::move(action));
  });
}

// The character of the session's last successful status load.
qel::api::ApiInfo lastStatusInfo(const RefType& ref, std::string_view database) {
  StatusAnswer status = refSessionData(ref).lastApiStatus.get();
  if (!status)
    throw InternalError("no game status has been loaded for this session: cannot name the character's " +
                        std::string(database));
  return qel::api::parseApiInfo(std::move(status));
}

}  // namespace

void queue_log_db_action(const DbWriterRegistry& logDbWriters, const std::string& fileName, DbAction action) {
  queueDbAction(kLogWriters, logDbWriters, fileName, std::move(action));
}

void queue_state_db_action(const DbWriterRegistry& stateDbWriters, const std::string& fileName, DbAction action) {
  queueDbAction(kStateWriters, stateDbWriters, fileName, std::move(action));
}

std::string log_db_file_name(const std::string& characterName, std::int64_t ascension) {
  return qel::util::checkedFileNamePart(characterName, "a page-load log") + "-" + std::to_string(ascension) +
         ".ascension-log.sqlite3";
}

std::string state_db_file_name(const std::string& characterName) {
  return "character-" + qel::util::checkedFileNamePart(characterName, "a state database") + ".state.sqlite3";
}

std::function<void(const RefType&, DbAction)> make_with_log_db(DbOpener logDbOpener) {
  return [opener = std::move(logDbOpener)](const RefType& ref, DbAction action) {
    qel::api::ApiInfo info = lastStatusInfo(ref, "page-load log");
    opener(log_db_file_name(info.apiName(), info.apiAscension()), std::move(action));
  };
}

std::function<void(const RefType&, DbAction)> make_with_state_db(DbOpener stateDbOpener) {
  return [opener = std::move(stateDbOpener)](const RefType& ref, DbAction action) {
    qel::api::ApiInfo info = lastStatusInfo(ref, "state database");
    opener(state_db_file_name(info.apiName()), std::move(action));
  };
}

}  // namespace tavix::tavix_server
