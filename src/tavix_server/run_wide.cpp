#include "tavix_server/run_wide.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <vector>

#include "logging/logging.hpp"
#include "qel/util/sqlite.hpp"
#include "qel/util/threads.hpp"
#include "tavix_server/db_writers.hpp"

namespace tavix::tavix_server {
namespace {

constexpr std::size_t kShutdownKeyBytes = 16;
constexpr std::string_view kLogDirectory = "logs/info/";
// Log lines come in bursts (a page makes about fifty); the writers take them at most this often, so
// that a burst costs one wake-up and one write per file instead of one of each per line. A line
// reaches its file this much later at most; the end of a run still waits for every one.
constexpr std::chrono::milliseconds kLogGatherTime{5};

}  // namespace

LogChannels start_log_channels() {
  LogChannel dropLogChannel;
  qel::util::forkLabelled("tvs:droplogchan", [dropLogChannel] {
    std::vector<LogEntry> entries;
    for (;;) {
      dropLogChannel.takeAllGathered(entries, kLogGatherTime);
      const std::size_t count = entries.size();
      entries.clear();
      dropLogChannel.done(count);
    }
  });
  LogChannel mainLogChannel;
  qel::util::forkLabelled("tvs:logchan", [mainLogChannel] {
    // Everything queued since the last round at once: each file's lines with one write.
    logging::LogWriter writer;
    std::vector<LogEntry> entries;
    for (;;) {
      mainLogChannel.takeAllGathered(entries, kLogGatherTime);
      writer.write(mainLogChannel, entries);
    }
  });
  return LogChannels{mainLogChannel, dropLogChannel, make_global_ref_stuff()};
}

std::shared_ptr<AppendFile> open_log_file(std::string_view name) {
  return std::make_shared<AppendFile>(std::string(kLogDirectory) + std::string(name));
}

std::string make_shutdown_secret_key() {
  unsigned char bytes[kShutdownKeyBytes];
  if (RAND_bytes(bytes, static_cast<int>(kShutdownKeyBytes)) != 1)
    throw std::runtime_error("cannot draw the shutdown key from the secure random source");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(2 * kShutdownKeyBytes);
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 0x0f];
  }
  return key;
}

GlobalRefStuff make_global_ref_stuff() {
  GlobalRefStuff global;
  global.timingDepth = Cell<std::int64_t>(0);
  global.luaScriptingBlocked = Cell<bool>(false);
  global.filesDownloadedLog = open_log_file("files-downloaded.txt");
  global.timingLog = open_log_file("timing-log.txt");
  global.luaLog = open_log_file("lua-log.txt");
  global.httpLog = open_log_file("http-log.txt");
  global.shutdownSecretKey = make_shutdown_secret_key();
  global.shutdownRequested = Cell<bool>(false);
  qel::util::Database chatDb = qel::util::openDbForKind(kChatDbKind, kChatDbFileName);
  for (std::string_view statement : kChatTableStatements) qel::util::runDbCommand(chatDb, statement, {});
  DbActionQueue chatQueue = startDbWriter("tvs:chatlogchan", std::move(chatDb), WriterBatching::Batched);
  global.queueChatDbAction = [chatQueue](DbAction action) { chatQueue.push(std::move(action)); };
  global.chatDbQueue = chatQueue;
  return global;
}

}  // namespace tavix::tavix_server
