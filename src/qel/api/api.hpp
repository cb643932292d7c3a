// The game's JSON API and raw game pages: the session's status answer and the character record read
// from it, the inventory, item data, player lookup, and pages fetched untouched through the
// context's request function (so they queue on the session's worker like every game request).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/util_types.hpp"

namespace tavix::qel::api {

// The five values the program itself reads from the status answer's "status" member. Each is
// converted when read, so a missing or malformed member fails only the reader of that field
// (InternalError "Error parsing API text <member>" / "Error parsing API number <member>").
class ApiInfo {
 public:
  ApiInfo() = default;
  // Never fails. The first copies the "status" member; the second shares it with the answer.
  explicit ApiInfo(const Json& statusAnswer);
  explicit ApiInfo(const StatusAnswer& statusAnswer);

  std::string apiName() const;           // "name"
  std::int64_t apiTurnsPlayed() const;   // "turnsplayed"
  std::int64_t apiAscension() const;     // "ascensions" + 1: the ascension in progress
  std::int64_t apiDaysThisRun() const;   // "daysthisrun"
  std::string apiPwd() const;            // "pwd"

 private:
  std::string text(const char* member) const;
  std::int64_t integer(const char* member) const;
  // The "status" member when the answer has one that is an object; null otherwise.
  std::shared_ptr<const Json> status_;
};

// Pure: never fails; the fields fail when read.
ApiInfo parseApiInfo(const Json& statusAnswer);
ApiInfo parseApiInfo(const StatusAnswer& statusAnswer);

// The session's current status answer, waiting for a load still running; raises the load's failure.
StatusAnswer getApiStatus(const RefType& ref);
// The answer's "status" member, unchanged.
Json getStatusObject(const RefType& ref);
// (item id, count) for each member of the answer's "inventory", in the answer's order.
std::vector<std::pair<std::int64_t, std::int64_t>> getInventoryCounts(const RefType& ref);
// parseApiInfo of getApiStatus.
ApiInfo getApiInfo(const RefType& ref);

// ---------------------------------------------------------------------------------------------
// Raw pages. The page operations check where the request ended: the path of the final URI must be
// the requested one, "/login.php" or "/maint.php" raise NotLoggedInException, any other path prints
// "got uri: <final> when raw-getting <url>" and raises UrlMismatchException.

using BodyAction = std::function<std::string()>;

// Queues a GET (no status refresh) at once; the action waits for the body and checks the ending.
BodyAction rawGetPage(std::string_view url, const RefType& ref);
// rawGetPage waited for at once; the bytes as text, one character per byte.
std::string rawGetPageText(std::string_view url, const RefType& ref);
// POST of the form fields, with a status refresh behind it, waited for at once.
std::string rawPostPage(std::string_view url, const FormFields& fields, const RefType& ref);

// The API's data for one item; the action raises ApiPageException when the answer is not JSON.
std::function<Json()> getApiItemInfo(std::int64_t itemId, const RefType& ref);
// The player's id from the game's "/whois" chat command; absent unless the answer links exactly one.
std::optional<std::int64_t> findPlayerId(std::string_view playerName, const RefType& ref);

}  // namespace tavix::qel::api
