/*
 * Writes console lines under one mutex, so that lines from different threads do not mix, and sends
 * ordinary lines to a replaceable sink.
 */
#include "platform/console.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tavix::platform {
namespace {

std::mutex& consoleMutex() {
  static std::mutex m;
  return m;
}
ConsoleSink& currentSink() {
  static ConsoleSink sink;
  return sink;
}

}  // namespace

void consoleLine(std::string_view line) {
  std::lock_guard lock(consoleMutex());
  if (currentSink()) {
    // The sink runs with the mutex held, so it must not call the console functions itself: the
    // mutex is not recursive.
    currentSink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void consoleErrorLine(std::string_view line) {
  std::lock_guard lock(consoleMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

ConsoleSink setConsoleSink(ConsoleSink sink) {
  std::lock_guard lock(consoleMutex());
  ConsoleSink previous = std::move(currentSink());
  // Assigned anew because a moved-from `std::function` has no specified content.
  currentSink() = std::move(sink);
  return previous;
}

void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace tavix::platform
