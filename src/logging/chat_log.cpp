#include "logging/chat_log.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/console.hpp"
#include "qel/util/json.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util/sqlite.hpp"

namespace tavix::logging {
namespace {

constexpr std::string_view kPublicInsert =
    "INSERT OR IGNORE INTO public(mid, time, channel, playerid, msg, rawjson) VALUES(?, ?, ?, ?, ?, ?);";
constexpr std::string_view kPrivateInsert = "INSERT INTO private(time, playerid, msg, rawjson) VALUES(?, ?, ?, ?);";
constexpr std::string_view kOtherInsert = "INSERT INTO other(time, msg, rawjson) VALUES(?, ?, ?);";
constexpr std::string_view kUnrecognizedInsert = "INSERT INTO unrecognized(rawjson) VALUES(?);";
constexpr std::string_view kOldchatInsert = "INSERT INTO oldchat(text) VALUES(?);";

void queueRow(const RefType& ref, std::string_view statement, qel::util::DbParams params) {
  refQueueChatDbAction(ref, [statement, params = std::move(params)](qel::util::Database& db) {
    qel::util::runDbCommand(db, statement, params);
  });
}

// A whole double as decimal text; beyond 64 bits "%.0f" still writes its exact value.
std::string wholeDoubleText(double whole) {
  if (whole > -9.2e18 && whole < 9.2e18) return std::to_string(static_cast<std::int64_t>(whole));
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", whole);
  return buffer;
}

// A number member as decimal text: a JSON number rounded half to even, or a string that reads as
// an integer. Absent when missing or of any other kind.
std::optional<std::string> numberMember(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  const Json& value = *it;
  if (value.is_number_integer()) return value.dump();
  if (value.is_number_float()) {
    const double rounded = std::nearbyint(value.get<double>());  // default rounding: half to even
    if (!std::isfinite(rounded)) return std::nullopt;
    return wholeDoubleText(rounded);
  }
  if (value.is_string()) {
    if (auto number = qel::util::readMaybe<std::int64_t>(value.get_ref<const std::string&>()))
      return std::to_string(*number);
  }
  return std::nullopt;
}

// The message id of a public message: a number as above that the public table can hold, its id
// being the table's 64-bit row id (a larger one would be refused by the database and the message lost).
std::optional<std::string> messageIdMember(const Json& object) {
  std::optional<std::string> mid = numberMember(object, "mid");
  if (mid && !qel::util::readMaybe<std::int64_t>(*mid)) return std::nullopt;
  return mid;
}

std::optional<std::string> textMember(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> playerIdMember(const Json& object) {
  auto who = object.find("who");
  if (who == object.end() || !who->is_object()) return std::nullopt;
  return numberMember(*who, "id");
}

}  // namespace

void handle_msg(const RefType& ref, const Json& message) {
  if (!message.is_object()) {
    platform::consoleLine("WARNING: unrecognized chat message");
    return;
  }
  std::string rawjson = qel::util::dumpJson(message);
  const auto type = textMember(message, "type");
  if (type) {
    const auto time = numberMember(message, "time");
    const auto msg = textMember(message, "msg");
    if (*type == "private") {
      const auto playerId = playerIdMember(message);
      if (time && msg && playerId) {
        queueRow(ref, kPrivateInsert, {time, playerId, msg, std::move(rawjson)});
        return;
      }
    } else if (*type == "public") {
      const auto playerId = playerIdMember(message);
      const auto mid = messageIdMember(message);
      const auto channel = textMember(message, "channel");
      if (time && msg && playerId && mid && channel) {
        queueRow(ref, kPublicInsert, {mid, time, channel, playerId, msg, std::move(rawjson)});
        return;
      }
    }
    if (time && msg) {
      queueRow(ref, kOtherInsert, {time, msg, std::move(rawjson)});
      return;
    }
  }
  platform::consoleLine("WARNING: unrecognized chat type");
  queueRow(ref, kUnrecognizedInsert, {std::move(rawjson)});
}

void log_chat_messages(const RefType& ref, std::string_view answer) {
  Json messages;
  try {
    Json parsed = qel::util::parseJson(answer);
    if (parsed.is_object()) {
      auto msgs = parsed.find("msgs");
      if (msgs != parsed.end() && msgs->is_array()) messages = std::move(*msgs);
    }
  } catch (const std::exception&) {
    // Not JSON at all: kept whole below, like any other answer that is not a message list.
  }
  if (!messages.is_array()) {
    queueRow(ref, kOldchatInsert, {std::string(answer)});
    return;
  }
  for (const Json& message : messages) {
    try {
      handle_msg(ref, message);
    } catch (const std::exception& error) {
      platform::consoleLine("ERROR: handle_msg exception: " + std::string(error.what()));
    }
  }
}

}  // namespace tavix::logging
