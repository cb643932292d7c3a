// The one-writer-per-database rule: a database is used only by its writer thread, which applies the
// queued actions in order. Used for the chat database (run_wide.hpp) and the per-character databases
// (databases.hpp). Uses qel/util's SQLite wrapper and labelled threads.
#pragma once

#include <string>

#include "qel/util/sqlite.hpp"
#include "qel/util_types.hpp"

namespace tavix::tavix_server {

using DbActionQueue = BlockingQueue<DbAction>;

// Hands the open database to a new labelled thread that applies the queue's actions one at a time,
// for ever. An action that fails is reported ("WARNING: <label> exception: <text>") and the writer
// goes on with the next one.
DbActionQueue startDbWriter(const std::string& label, qel::util::Database db);

}  // namespace tavix::tavix_server
