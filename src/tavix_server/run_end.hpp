// The end of a run: what was already queued for the writers is written before the program ends.
// Waits, within one time limit, for the page-load rows still being prepared, then for every database
// writer and the text logs, and names on the console what could still not be written. Used by the
// server entry and the bot mode.
#pragma once

#include <chrono>
#include <optional>

#include "qel/util_types.hpp"
#include "tavix_server/databases.hpp"

namespace tavix::tavix_server {

// How long the end of a run waits for its writers at most.
inline constexpr std::chrono::seconds kRunEndWriteLimit{10};

struct RunWriters {
  GlobalRefStuff global;  // the page-load rows being prepared, the chat writer
  LogChannel mainLogChannel;
  // The per-character databases; the bot mode has none.
  std::optional<DbWriterRegistry> logDbWriters;
  std::optional<DbWriterRegistry> stateDbWriters;
};

// Waits until the page-load rows being prepared are queued, then until every database writer and the
// text-log writer has carried out all it was given (until the deadline at most). For each that still
// has work left prints "WARNING: not written before the end of the run: <what> (<how many>)". Never
// fails.
void finish_queued_writes(const RunWriters& writers, SteadyDeadline deadline);

// Calls finish_queued_writes with kRunEndWriteLimit when it goes out of scope, however the run ends.
class FinishWritesAtEnd {
 public:
  explicit FinishWritesAtEnd(RunWriters writers) : writers_(std::move(writers)) {}
  FinishWritesAtEnd(const FinishWritesAtEnd&) = delete;
  FinishWritesAtEnd& operator=(const FinishWritesAtEnd&) = delete;
  ~FinishWritesAtEnd() { finish_queued_writes(writers_, std::chrono::steady_clock::now() + kRunEndWriteLimit); }

 private:
  RunWriters writers_;
};

}  // namespace tavix::tavix_server
