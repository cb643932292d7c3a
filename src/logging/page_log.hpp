// Page-load rows: one row of the table `pageloads` per page fetched through the page stage, handed
// to the session's page-load log database writer through refWithLogDb. Uses the shared records, the
// printed value format and SQLite statements of qel/util.
//
// The state store's loaded state belongs to a higher layer, so the page stage hands the state in as
// a LoggedState: a copy of the maps a row reads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "qel/util_types.hpp"

namespace tavix::logging {

// A local date and time with the time zone the system reports for it.
struct LocalTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int64_t nanoseconds = 0;  // 0 - 999999999
  std::string zoneName;          // may be empty; the offset is printed then
  std::int64_t utcOffsetSeconds = 0;
};

// The instant in the system's local time zone.
LocalTime localTimeOf(UtcTime time);
LocalTime currentLocalTime();
// "2013-05-29 14:34:56.1234 CEST": the fraction without trailing zeros (none when zero); the zone's
// name, or "+hhmm"/"-hhmm" when the name is empty.
std::string showLocalTime(const LocalTime& time);

// What a row keeps of a character state: the session scope (checked for the character's name and
// ascension number) and the three scopes that are logged.
struct LoggedState {
  using Scope = std::map<std::string, std::string>;
  Scope session;
  Scope character;
  Scope ascension;
  Scope day;
};

// One row of `pageloads`, fields in column order.
struct LogItem {
  LocalTime time;
  StatusOutcome statusbefore;  // an error stores NULL
  StatusOutcome statusafter;
  std::optional<LoggedState> statebefore;  // absent fails the insert ("Invalid state while logging")
  std::optional<LoggedState> stateafter;
  std::string sessionid;
  Uri requestedurl;
  std::optional<FormFields> parameters;  // absent stores NULL
  Uri retrievedurl;
  std::string pagetext;
};

// The column forms.
// A status object as compact JSON; absent (NULL) for an error.
std::optional<std::string> statusColumn(const StatusOutcome& status);
// [("character",fromList [...]),("ascension",fromList [...]),("day",fromList [...])]; throws
// InternalError "Invalid state while logging" for an absent state.
std::string stateColumn(const std::optional<LoggedState>& state);
// The printed list of pairs, secret fields masked; absent (NULL) when there are no parameters.
std::optional<std::string> parametersColumn(const std::optional<FormFields>& parameters);

// Queues the insert of one row on the context's page-load log database; returns once it is queued.
// The columns are produced in the writer, where a failure is reported.
void print_log_msg(const RefType& ref, LogItem item);

// Builds and queues the row of one fetched page. With the context's state not loaded it prints
// "State invalid while logging and trying to get session state" and fails with loadedStateRef's
// InternalError. A session without loaded state, a state without the character's name or ascension
// number, or a request without session id fails with std::runtime_error; no row is queued then.
void log_page_result(const RefType& ref, StatusOutcome statusBefore, LocalTime time,
                     std::optional<LoggedState> stateBefore, const Uri& requestedUri,
                     std::optional<FormFields> parameters, const Uri& retrievedUri, std::string pageText,
                     StatusOutcome statusAfter, std::optional<LoggedState> stateAfter);

}  // namespace tavix::logging
