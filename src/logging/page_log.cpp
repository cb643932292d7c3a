/*
 * Builds the row of a fetched page and queues its insert. log_page_result checks the state and the
 * session id on the calling thread and then hands the data to print_log_msg, which moves it into a
 * shared row and queues an action on the log database. The column texts are made only when that
 * action runs, so an absent state shows up there and not at the caller. In the column functions
 * nullopt stands for NULL.
 */
#include "logging/page_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "logging/logging.hpp"
#include "platform/console.hpp"
#include "qel/util/json.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util/sqlite.hpp"
#include "qel/util/util.hpp"

namespace tavix::logging {
namespace {

// The placeholders are filled by position, so the column list, the ten marks and the params list
// in print_log_msg must change together.
constexpr std::string_view kPageloadsInsert =
    "INSERT INTO pageloads(time, statusbefore, statusafter, statebefore, stateafter, sessionid, requestedurl, "
    "parameters, retrievedurl, pagetext) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

// The session-scope names under which the state store keeps who the state belongs to.
constexpr std::string_view kCharacterName = "character";
constexpr std::string_view kAscensionNumber = "ascension number";

}  // namespace

LocalTime localTimeOf(UtcTime time) {
  using namespace std::chrono;
  // Rounding down keeps the remainder between 0 and 999999999 ns, also for times before 1970, as
  // showLocalTime's nine-digit fraction expects.
  const auto whole = floor<seconds>(time);
  const std::time_t seconds = system_clock::to_time_t(whole);
  std::tm parts{};
  // Writes into the local parts instead of the static buffer that localtime shares between
  // threads.
  if (localtime_r(&seconds, &parts) == nullptr) throw std::runtime_error("local time not available");
  LocalTime local;
  // tm counts years from 1900 and months from 0: 113 and 4 become 2013 and 5, for May.
  local.year = parts.tm_year + 1900;
  local.month = parts.tm_mon + 1;
  local.day = parts.tm_mday;
  local.hour = parts.tm_hour;
  local.minute = parts.tm_min;
  local.second = parts.tm_sec;
  local.nanoseconds = duration_cast<nanoseconds>(time - whole).count();
  local.zoneName = parts.tm_zone != nullptr ? parts.tm_zone : "";
  local.utcOffsetSeconds = parts.tm_gmtoff;
  return local;
}

LocalTime currentLocalTime() { return localTimeOf(std::chrono::system_clock::now()); }

std::string showLocalTime(const LocalTime& time) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", time.year, time.month, time.day, time.hour,
                time.minute, time.second);
  std::string text = buffer;
  if (time.nanoseconds != 0) {
    std::snprintf(buffer, sizeof buffer, "%09lld", static_cast<long long>(time.nanoseconds));
    std::string fraction = buffer;
    // The fraction is not zero here, so a digit always remains: 123400000 prints as ".1234".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.';
    text += fraction;
  }
  text += ' ';
  if (!time.zoneName.empty()) {
    text += time.zoneName;
  } else {
    const std::int64_t offset = time.utcOffsetSeconds;
    // The sign is taken off first so that division and remainder work on a positive number: -12600
    // seconds gives 210 minutes and prints as "-0330".
    const long long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(buffer, sizeof buffer, "%c%02lld%02lld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    text += buffer;
  }
  return text;
}

// An error wins over a status and gives NULL. An outcome with neither breaks the rule that one of
// them is set, and throws.
std::optional<std::string> statusColumn(const StatusOutcome& status) {
  if (status.error) return std::nullopt;
  if (!status.status) throw InternalError("a status outcome without the status");
  return qel::util::dumpJson(*status.status);
}

std::string stateColumn(const std::optional<LoggedState>& state) {
  if (!state) throw InternalError("Invalid state while logging");
  // A vector of pairs fixes the order character, ascension, day in the printed text; a map keyed
  // by these names would sort ascension first. The session scope is left out of the column.
  const std::vector<std::pair<std::string, LoggedState::Scope>> scopes{
      {"character", state->character}, {"ascension", state->ascension}, {"day", state->day}};
  return qel::util::showValue(scopes);
}

// Absent and empty parameters stay distinct: an empty list is still printed as a list, and only
// absent ones become NULL.
std::optional<std::string> parametersColumn(const std::optional<FormFields>& parameters) {
  if (!parameters) return std::nullopt;
  return qel::util::showValue(maskSecretFields(*parameters));
}

void print_log_msg(const RefType& ref, LogItem item) {
  // Shared, so the page text is not copied along with the action.
  auto row = std::make_shared<const LogItem>(std::move(item));
  // The action captures the row alone and not ref, so it does not depend on the caller's context
  // still existing when it runs.
  refWithLogDb(ref, [row](qel::util::Database& db) {
    // The columns made here are held by name, so that every parameter can be read in place.
    const std::string time = showLocalTime(row->time);
    const std::optional<std::string> statusBefore = statusColumn(row->statusbefore);
    const std::optional<std::string> statusAfter = statusColumn(row->statusafter);
    const std::string stateBefore = stateColumn(row->statebefore);
    const std::string stateAfter = stateColumn(row->stateafter);
    const std::optional<std::string> parameters = parametersColumn(row->parameters);
    const qel::util::DbParamViews params{time,        statusBefore, statusAfter, stateBefore,
                                         stateAfter,  row->sessionid, row->requestedurl.text(), parameters,
                                         row->retrievedurl.text(), row->pagetext};
    qel::util::runDbCommandOnViews(db, kPageloadsInsert, params);
  });
}

// The checks run before anything is queued, so a throw here leaves no row behind. The states and
// texts are taken by value and moved onward, which lets a caller give up its copies cheaply.
void log_page_result(const RefType& ref, StatusOutcome statusBefore, LocalTime time,
                     std::optional<LoggedState> stateBefore, const Uri& requestedUri,
                     std::optional<FormFields> parameters, const Uri& retrievedUri, std::string pageText,
                     StatusOutcome statusAfter, std::optional<LoggedState> stateAfter) {
  if (!ref.refStateLoaded) platform::consoleLine("State invalid while logging and trying to get session state");
  const auto loaded = loadedStateRef(ref).get();
  if (!loaded) throw std::runtime_error("page-load row: the session has no loaded state");
  // The newest snapshot the page stage took of the session's state tells whose it is. Without any,
  // the row fails in the writer for the absent state instead.
  const LoggedState* newest = stateAfter ? &*stateAfter : stateBefore ? &*stateBefore : nullptr;
  // Only the presence of the two names is checked, so an empty value passes. The state after the
  // page is preferred, and the one before it counts only when the later one is absent.
  if (newest && (!newest->session.contains(std::string(kCharacterName)) ||
                 !newest->session.contains(std::string(kAscensionNumber))))
    throw std::runtime_error("page-load row: the loaded state lacks the character's name or ascension number");
  auto sessionId = qel::util::getSessionId(ref);
  if (!sessionId) throw std::runtime_error("page-load row: the request has no session id");

  // newest points into one of the states moved from here, so it must not be read after this call
  // begins. The initializers follow the field order of LogItem.
  print_log_msg(ref, LogItem{std::move(time), std::move(statusBefore), std::move(statusAfter),
                             std::move(stateBefore), std::move(stateAfter), std::move(*sessionId), requestedUri,
                             std::move(parameters), retrievedUri, std::move(pageText)});
}

}  // namespace tavix::logging
