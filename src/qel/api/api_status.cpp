/*
 * Turns the session's status answer, a JSON document that refStatus delivers, into plain values.
 * An ApiInfo only holds on to the "status" object; conversion, and with it any failure, waits
 * until an accessor asks for a member. The free functions that take a context begin with
 * getApiStatus, which blocks until the session's load is done, and then work on that one shared
 * answer. Numbers are accepted both as JSON numbers and as text.
 */
#include <cmath>
#include <limits>
#include <memory>

#include "qel/api/api.hpp"
#include "qel/util/printed_value.hpp"

namespace tavix::qel::api {

namespace {

// A JSON number rounded half to even, when it fits 64 bits.
std::optional<std::int64_t> roundedNumber(const Json& value) {
  if (value.is_number_integer()) {
    // Unsigned values count as integers too, so one above the signed maximum has to be caught
    // here; the conversion below would turn 2^63 into a negative number.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())
      return std::nullopt;
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    // 2.5 gives 2 and 3.5 gives 4. The range test that follows is negated so that NaN, for which
    // both comparisons are false, is refused as well; casting such a value to an integer is
    // undefined.
    const double rounded = std::nearbyint(value.get<double>());  // default rounding: half to even
    // 2^63 is exactly representable; everything below it converts.
    if (!(rounded >= -9223372036854775808.0 && rounded < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(rounded);
  }
  return std::nullopt;
}

}  // namespace

ApiInfo::ApiInfo(const Json& statusAnswer) {
  if (!statusAnswer.is_object()) return;
  auto it = statusAnswer.find("status");
  if (it != statusAnswer.end() && it->is_object()) status_ = std::make_shared<const Json>(*it);
}

ApiInfo::ApiInfo(const StatusAnswer& statusAnswer) {
  if (!statusAnswer || !statusAnswer->is_object()) return;
  auto it = statusAnswer->find("status");
  // The member itself, kept alive by the whole answer.
  if (it != statusAnswer->end() && it->is_object()) status_ = std::shared_ptr<const Json>(statusAnswer, &*it);
}

std::string ApiInfo::text(const char* member) const {
  if (status_) {
    auto it = status_->find(member);
    // There is no conversion from other types: a number in a text member ends in the throw below.
    if (it != status_->end() && it->is_string()) return it->get<std::string>();
  }
  throw InternalError(std::string("Error parsing API text ") + member);
}

std::int64_t ApiInfo::integer(const char* member) const {
  if (status_) {
    auto it = status_->find(member);
    if (it != status_->end()) {
      // The number 12 and the text "12" give the same result; a value that cannot be converted
      // falls through to the throw, just like a missing member.
      std::optional<std::int64_t> value = it->is_string()
                                              ? util::readMaybe<std::int64_t>(it->get_ref<const std::string&>())
                                              : roundedNumber(*it);
      if (value) return *value;
    }
  }
  throw InternalError(std::string("Error parsing API number ") + member);
}

std::string ApiInfo::apiName() const { return text("name"); }
std::int64_t ApiInfo::apiTurnsPlayed() const { return integer("turnsplayed"); }
std::int64_t ApiInfo::apiAscension() const {
  const std::int64_t completed = integer("ascensions");
  // Checked before the addition because signed overflow is undefined.
  if (completed == std::numeric_limits<std::int64_t>::max()) throw InternalError("Error parsing API number ascensions");
  return completed + 1;
}
std::int64_t ApiInfo::apiDaysThisRun() const { return integer("daysthisrun"); }
std::string ApiInfo::apiPwd() const { return text("pwd"); }

ApiInfo parseApiInfo(const Json& statusAnswer) { return ApiInfo(statusAnswer); }
ApiInfo parseApiInfo(const StatusAnswer& statusAnswer) { return ApiInfo(statusAnswer); }

StatusAnswer getApiStatus(const RefType& ref) {
  StatusAnswer answer = refStatus(ref)();
  // Callers dereference the answer without a test of their own and rely on this check.
  if (!answer) throw InternalError("a status load without the status");
  return answer;
}

Json getStatusObject(const RefType& ref) {
  // The local pointer keeps the answer alive while the iterator into it is used and the member is
  // copied out.
  const StatusAnswer answer = getApiStatus(ref);
  auto it = answer->find("status");
  if (it == answer->end()) throw InternalError("API answer without status");
  return *it;
}

std::vector<std::pair<std::int64_t, std::int64_t>> getInventoryCounts(const RefType& ref) {
  const StatusAnswer answer = getApiStatus(ref);
  auto inventory = answer->find("inventory");
  if (inventory == answer->end() || !inventory->is_object()) throw InternalError("API answer without inventory object");
  std::vector<std::pair<std::int64_t, std::int64_t>> counts;
  counts.reserve(inventory->size());
  for (const auto& [name, value] : inventory->items()) {
    const auto itemId = util::read_e<std::int64_t>(name);
    std::int64_t count = 0;
    if (value.is_number()) {
      auto rounded = roundedNumber(value);
      // One unreadable entry fails the whole call, so a caller does not get a partial inventory.
      if (!rounded) throw InternalError("Error parsing API inventory count of " + name);
      count = *rounded;
    } else if (value.is_string()) {
      count = util::read_e<std::int64_t>(value.get_ref<const std::string&>());
    } else {
      throw InternalError("Error parsing API inventory count of " + name);
    }
    // The member "12": "3" becomes the pair (12, 3), as does "12": 3.
    counts.emplace_back(itemId, count);
  }
  return counts;
}

ApiInfo getApiInfo(const RefType& ref) { return parseApiInfo(getApiStatus(ref)); }

}  // namespace tavix::qel::api
