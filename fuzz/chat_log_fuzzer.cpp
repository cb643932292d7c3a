// Feeds arbitrary bytes to the chat-message recorder as a chat answer from the game server, and
// writes the rows it queues into the chat tables of an in-memory SQLite database (each input in a
// transaction that is rolled back, so the database stays empty). Every answer must give exactly one
// row per message object in its "msgs" array (one oldchat row when it is no such answer), and every
// row must be written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "logging/chat_log.hpp"
#include "platform/console.hpp"
#include "qel/util/json.hpp"
#include "qel/util/sqlite.hpp"
#include "qel/util_types.hpp"
#include "tavix_server/run_wide.hpp"

using namespace tavix;

namespace {

qel::util::Database& database() {
  static qel::util::Database db = [] {
    qel::util::Database opened = qel::util::Database::open(":memory:");
    for (std::string_view statement : tavix_server::kChatTableStatements)
      qel::util::runDbCommand(opened, statement, {});
    return opened;
  }();
  return db;
}

// The rows the answer must give, worked out on the parsed answer itself.
std::size_t expectedRows(std::string_view answer) {
  Json parsed;
  try {
    parsed = qel::util::parseJson(answer);
  } catch (const std::exception&) {
    return 1;
  }
  if (!parsed.is_object()) return 1;
  const auto msgs = parsed.find("msgs");
  if (msgs == parsed.end() || !msgs->is_array()) return 1;
  std::size_t objects = 0;
  for (const Json& message : *msgs)
    if (message.is_object()) ++objects;
  return objects;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    platform::setConsoleSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  qel::util::Database& db = database();
  qel::util::runDbCommand(db, "BEGIN;", {});
  std::size_t queued = 0;
  RefType ref;
  ref.refGlobal.queueChatDbAction = [&db, &queued](DbAction action) {
    ++queued;
    try {
      action(db);
    } catch (const std::exception&) {
      std::abort();  // a row the database refused is a message lost
    }
  };
  logging::log_chat_messages(ref, answer);
  qel::util::runDbCommand(db, "ROLLBACK;", {});
  if (queued != expectedRows(answer)) std::abort();
  return 0;
}
