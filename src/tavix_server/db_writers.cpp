#include "tavix_server/db_writers.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "platform/console.hpp"
#include "qel/util/threads.hpp"

namespace tavix::tavix_server {
namespace {

// Bounds how long the rows of one batch wait unwritten for its commit.
constexpr std::size_t kMaxBatch = 512;
// How long a batch waits for more after its first action was queued: a commit costs several syncs
// of the file whatever it holds, and with a page every millisecond or so one commit then carries
// several rows instead of one.
constexpr std::chrono::milliseconds kGatherWindow{10};

void report(const std::string& label) {
  platform::consoleLine("WARNING: " + label + " exception: " + displayText(std::current_exception()));
}

void runOne(const std::string& label, qel::util::Database& db, DbAction& action) {
  try {
    action(db);
  } catch (...) {
    // One failed action must not stop the writer: later actions would stay queued unrun.
    report(label);
  }
}

void runBatch(const std::string& label, qel::util::Database& db, std::span<DbAction> batch) {
  try {
    // The write lock up front: when another program holds it, the one wait fails here, not in each
    // action.
    qel::util::runDbCommand(db, "BEGIN IMMEDIATE", {});
  } catch (...) {
    report(label);
    for (DbAction& action : batch) runOne(label, db, action);
    return;
  }
  std::vector<DbAction*> applied;
  applied.reserve(batch.size());
  for (auto next = batch.begin(); next != batch.end(); ++next) {
    DbAction& action = *next;
    try {
      qel::util::runDbCommand(db, "SAVEPOINT tavix_action", {});
      action(db);
      qel::util::runDbCommand(db, "RELEASE tavix_action", {});
      applied.push_back(&action);
    } catch (...) {
      report(label);
      if (sqlite3_get_autocommit(db.handle()) != 0) {
        // The failure undid the whole transaction (SQLite does so on a full disk, for example), and
        // with it what the batch had applied: that and the rest of the batch run one at a time, in
        // order, instead of the rest each committing on its own before what came earlier.
        for (DbAction* earlier : applied) runOne(label, db, *earlier);
        for (auto rest = next + 1; rest != batch.end(); ++rest) runOne(label, db, *rest);
        return;
      }
      try {
        qel::util::runDbCommand(db, "ROLLBACK TO tavix_action", {});
        qel::util::runDbCommand(db, "RELEASE tavix_action", {});
      } catch (...) {
        report(label);
      }
    }
  }
  try {
    qel::util::runDbCommand(db, "COMMIT", {});
    return;
  } catch (...) {
    report(label);
  }
  // The commit failed (a reader held the file past the busy timeout, a full disk): undo the batch and
  // run its actions once more one at a time, so that only an action that fails on its own loses its
  // row. Those that failed inside the batch were reported and undone already.
  try {
    qel::util::runDbCommand(db, "ROLLBACK", {});
  } catch (...) {
    // Nothing left open to undo.
  }
  for (DbAction* action : applied) runOne(label, db, *action);
}

}  // namespace

DbActionQueue startDbWriter(const std::string& label, qel::util::Database db, WriterBatching batching) {
  DbActionQueue queue;
  // std::function needs a copyable callable; the connection stays owned by this thread alone.
  auto database = std::make_shared<qel::util::Database>(std::move(db));
  qel::util::forkLabelled(label, [label, queue, database, batching] {
    const std::function<bool(const DbAction&)> mayShare = [batching](const DbAction& action) {
      return batching == WriterBatching::Batched ||
             (batching == WriterBatching::MarkedWritesBatched && action.target<GroupableDbWrite>() != nullptr);
    };
    for (;;) {
      // An action that runs alone does not wait for more to gather: a caller may be waiting for it.
      std::vector<DbAction> batch = batching == WriterBatching::OneByOne
                                        ? queue.popBatch(1, {})
                                        : queue.popBatch(kMaxBatch, kGatherWindow, mayShare);
      // Each run of actions that may share a transaction is committed before what follows it runs.
      for (auto begin = batch.begin(); begin != batch.end();) {
        auto end = std::find_if_not(begin, batch.end(), mayShare);
        if (end == begin) ++end;
        if (end - begin == 1) {
          runOne(label, *database, *begin);
        } else {
          runBatch(label, *database, std::span<DbAction>(begin, end));
        }
        begin = end;
      }
      // Only now, committed, do the actions count as carried out for the end of the run.
      queue.done(batch.size());
    }
  });
  return queue;
}

}  // namespace tavix::tavix_server
