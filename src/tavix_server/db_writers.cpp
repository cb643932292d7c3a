#include "tavix_server/db_writers.hpp"

#include <exception>
#include <memory>

#include "platform/console.hpp"
#include "qel/util/threads.hpp"

namespace tavix::tavix_server {

DbActionQueue startDbWriter(const std::string& label, qel::util::Database db) {
  DbActionQueue queue;
  // std::function needs a copyable callable; the connection stays owned by this thread alone.
  auto database = std::make_shared<qel::util::Database>(std::move(db));
  qel::util::forkLabelled(label, [label, queue, database] {
    for (;;) {
      DbAction action = queue.pop();
      try {
        action(*database);
      } catch (...) {
        // One failed action must not stop the writer: later actions would stay queued unrun.
        platform::consoleLine("WARNING: " + label + " exception: " + displayText(std::current_exception()));
      }
    }
  });
  return queue;
}

}  // namespace tavix::tavix_server
