/*
 * Drains the run's queues one after another against a single deadline and turns what each wait
 * returns, the count of work left over, into a console warning. The page-load jobs come before the
 * database writers they feed, and the text logs come last.
 */
#include "tavix_server/run_end.hpp"

#include <string>
#include <string_view>

#include "platform/console.hpp"
#include "tavix_server/run_wide.hpp"

namespace tavix::tavix_server {
namespace {

// A queue that emptied in time gives 0 and prints nothing; with 3 actions left the line ends in
// "(3)".
void reportUnwritten(std::size_t count, std::string_view what) {
  if (count == 0) return;
  platform::consoleLine("WARNING: not written before the end of the run: " + std::string(what) + " (" +
                        std::to_string(count) + ")");
}

void finishRegistry(const std::optional<DbWriterRegistry>& registry, std::string_view database,
                    SteadyDeadline deadline) {
  if (!registry) return;
  // The deadline is a point in time, not an allowance per file: when one writer uses it up, the
  // files after it get no further time.
  for (const auto& [fileName, queue] : registry->get())
    reportUnwritten(queue.waitUntilDone(deadline), "queued actions of the " + std::string(database) + " " + fileName);
}

}  // namespace

void finish_queued_writes(const RunWriters& writers, SteadyDeadline deadline) {
  // One try covers all the waits, so a throw from one skips those after it. It is caught here
  // because a destructor calls this function, and an exception leaving that would terminate the
  // program.
  try {
    // First, since each of them ends by queueing a row.
    reportUnwritten(writers.global.pageLogJobs.waitUntilNone(deadline),
                    "page-load rows waiting for the status load behind their page");
    finishRegistry(writers.logDbWriters, "page-load log", deadline);
    finishRegistry(writers.stateDbWriters, "state database", deadline);
    if (writers.global.chatDbQueue.isSet())
      reportUnwritten(writers.global.chatDbQueue.waitUntilDone(deadline),
                      "queued actions of the chat database " + std::string(kChatDbFileName));
    if (writers.mainLogChannel.isSet())
      reportUnwritten(writers.mainLogChannel.waitUntilDone(deadline), "queued lines of the text logs");
  } catch (...) {
    // The program ends anyway (this runs while a failure unwinds too); say why the wait was cut short.
    platform::consoleLine("WARNING: the end of the run could not wait for its writers: " +
                          displayText(std::current_exception()));
  }
}

}  // namespace tavix::tavix_server
