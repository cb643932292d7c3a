// STAND-INS (see game_services.hpp): replaced by calls of the game-client library once it lands.
#include "lua/game_services.hpp"

#include <cmath>
#include <memory>
#include <optional>

#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/util/json.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util/util.hpp"

namespace tavix::lua {

namespace {

Json statusAnswer(const RefType& ref) { return refStatus(ref)(); }

// Accepts a JSON integer, a fractional number or text that reads as an integer. Null, a boolean or
// other text raises InternalError, where `what` names the field.
std::int64_t integerOf(const Json& value, const std::string& what) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // nearbyint follows the current rounding mode, by default to the nearest with halves to even:
  // 2.5 gives 2 and 3.5 gives 4.
  if (value.is_number()) return static_cast<std::int64_t>(std::nearbyint(value.get<double>()));
  if (value.is_string()) {
    if (auto n = qel::util::readMaybe<std::int64_t>(value.get_ref<const std::string&>())) return *n;
  }
  throw InternalError("Error parsing API number " + what);
}

}  // namespace

Json statusObject(const RefType& ref) {
  Json answer = statusAnswer(ref);
  if (!answer.is_object() || !answer.contains("status")) throw InternalError("Error parsing API status");
  return answer["status"];
}

std::vector<std::pair<std::int64_t, std::int64_t>> inventoryCounts(const RefType& ref) {
  Json answer = statusAnswer(ref);
  if (!answer.is_object() || !answer.contains("inventory") || !answer["inventory"].is_object()) {
    throw InternalError("Error parsing API inventory");
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> counts;
  for (const auto& [name, count] : answer["inventory"].items()) {
    std::optional<std::int64_t> id = qel::util::readMaybe<std::int64_t>(name);
    // One key that is no integer fails the whole call, so the caller gets the full inventory or an
    // exception, not a partial list.
    if (!id) throw InternalError("Error parsing API inventory item " + name);
    counts.emplace_back(*id, integerOf(count, "inventory"));
  }
  return counts;
}

std::string characterName(const RefType& ref) {
  Json status = statusObject(ref);
  // Tested left to right: operator[] is reached only on an object that has the member, since on a
  // missing key it would add a null one.
  if (!status.is_object() || !status.contains("name") || !status["name"].is_string()) {
    throw InternalError("Error parsing API text name");
  }
  return status["name"].get<std::string>();
}

std::function<Json()> apiItemInfo(std::int64_t itemId, const RefType& ref) {
  std::string url = "/api.php?what=item&for=tavix+" + std::string(qel::util::versionString) +
                    "+by+Ostrik&format=json&id=" + std::to_string(itemId);
  // Called here and not in the lambda, which captures only copies of fetch and url and so holds no
  // reference to this frame.
  FetchAction fetch = refRequestFunction(ref)(ref, qel::util::mkUri(url), std::nullopt, false).first;
  return [fetch, url] {
    Page page = fetch();
    // Only the path is compared, not the query. The maintenance and login pages mean there is no
    // session to answer; another path is reported with both addresses.
    if (page.uri.path() != "/api.php") {
      if (page.uri.path() == "/maint.php" || page.uri.path() == "/login.php") throw NotLoggedInException();
      throw UrlMismatchException(url, page.uri);
    }
    try {
      return qel::util::parseJson(page.body);
    } catch (const Json::parse_error& e) {
      throw ApiPageException(e.what());
    }
  };
}

// An error page's text comes back like a normal answer, so the caller has to judge the body
// itself.
std::string simpleHttpGet(std::string_view userAgent, const Uri& uri) {
  return qel::http_lowlevel::httpDispatch(qel::http_lowlevel::buildRequest(userAgent, std::nullopt, uri, std::nullopt, true))
      .body;
}

}  // namespace tavix::lua
