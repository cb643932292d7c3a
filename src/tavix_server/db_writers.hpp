// The one-writer-per-database rule: a database is used only by its writer thread, which applies the
// queued actions in order. Used for the chat database (run_wide.hpp) and the per-character databases
// (databases.hpp). Uses qel/util's SQLite wrapper and labelled threads.
#pragma once

#include <string>

#include "qel/util/sqlite.hpp"
#include "qel/util_types.hpp"

namespace tavix::tavix_server {

using DbActionQueue = BlockingQueue<DbAction>;

enum class WriterBatching {
  // Each action on its own (actions may run transactions of their own).
  OneByOne,
  // The actions queued at one time, and those queued within a few milliseconds after the first of
  // them (the end of the run does not wait for that), run in one transaction, each inside a savepoint
  // of its own (a failed one's changes are undone, the others' kept). When the transaction cannot be
  // begun or committed, or a failure undoes all of it, the actions run once more one at a time.
  // For logs that receive a row per page: one commit per row cannot keep up with a fast client on a
  // disk that syncs each commit, and the waiting rows (with their pages) pile up in memory.
  Batched,
  // As Batched for the writes marked GroupableDbWrite; any other action runs alone, outside a
  // transaction (it may run one of its own), after the writes queued before it are committed, and
  // without waiting for more to gather.
  MarkedWritesBatched,
};

// Hands the open database to a new labelled thread that applies the queue's actions in order, for
// ever. An action that fails is reported ("WARNING: <label> exception: <text>") and the writer goes on
// with the next one.
DbActionQueue startDbWriter(const std::string& label, qel::util::Database db,
                            WriterBatching batching = WriterBatching::OneByOne);

}  // namespace tavix::tavix_server
