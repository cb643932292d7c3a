/*
 * Keeps a copy of the character, ascension and day maps inside the action bar's JSON document on
 * the game server, and takes it back into a session. Reading fetches the document, validates the
 * copy, compares turn counts, and replaces the loaded maps whose labels match the current status.
 * Writing fetches the document again, swaps in a fresh copy, and posts the whole document back.
 * Both directions need a loaded state in the session, and writing is skipped while the maps print
 * the same as at the last store.
 */
#include "state/server_state.hpp"

#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>

#include "platform/console.hpp"
#include "qel/api/api.hpp"
#include "qel/util/json.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util/util.hpp"
#include "state/state_store.hpp"

namespace tavix::state {
namespace {

using qel::util::readMaybe;
using qel::util::showText;
using qel::util::showValue;

constexpr std::string_view kActionBarPath = "/actionbar.php";

// Built on the first call and then shared by the reading and the writing path.
const std::string& fetchUrl() {
  static const std::string url =
      "/actionbar.php?action=fetch&for=tavix+" + std::string(qel::util::versionString) + "+by+Ostrik&format=json";
  return url;
}

// The copy as scope -> member -> text; the members of a scope are read once here.
using CopyScopes = std::map<std::string, std::map<std::string, std::string>>;

// Returns the exception instead of throwing it, so callers write the throw themselves and need no
// return value after it.
TavixException malformedCopy(const std::string& what) { return InternalError("Invalid server state: " + what); }

// Checks the whole copy, including scopes and members that are not used later. A single non-string
// value, such as a number under day/state, rejects all of it.
CopyScopes readCopy(const Json& copy) {
  if (!copy.is_object()) throw malformedCopy("not a JSON object");
  CopyScopes scopes;
  for (const auto& [scope, members] : copy.items()) {
    if (!members.is_object()) throw malformedCopy("the member " + showText(scope) + " is not an object");
    auto& out = scopes[scope];
    for (const auto& [name, value] : members.items()) {
      if (!value.is_string()) throw malformedCopy("the member " + showText(scope + "/" + name) + " is not a string");
      out.emplace(name, value.get<std::string>());
    }
  }
  return scopes;
}

// The result refers into the given copy, which must outlive it. A missing scope and a missing name
// give the same failure.
const std::string& member(const CopyScopes& copy, const std::string& scope, const std::string& name) {
  auto found = copy.find(scope);
  if (found != copy.end()) {
    auto value = found->second.find(name);
    if (value != found->second.end()) return value->second;
  }
  throw malformedCopy("no member " + showText(scope + "/" + name));
}

StateScope readScopeText(const CopyScopes& copy, const std::string& scope) {
  std::optional<StateScope> map = readMaybe<StateScope>(member(copy, scope, "state"));
  if (!map) throw malformedCopy("the " + scope + " state does not read as a map");
  return std::move(*map);
}

StateScope withoutFightVariables(const StateScope& day) {
  StateScope out;
  // The source map is already in name order, so inserting with the end as hint keeps each
  // insertion cheap.
  for (const auto& entry : day)
    if (!entry.first.starts_with(kFightPrefix)) out.insert(out.end(), entry);
  return out;
}

// Reads the document as JSON, keeping the first of several copy members as the copy. Throws the JSON
// reader's failure, or std::runtime_error for a value that is not an object.
Json parseActionBarDocument(std::string_view text) {
  bool copySeen = false;
  // Returning false for a key drops that key together with its value. Without this, a repeated
  // member would overwrite the earlier one. The depth test limits the rule to the document's top
  // level, so a nested key of the same name is left alone.
  Json::parser_callback_t firstCopyOnly = [&copySeen](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed == kServerStateMember) {
      if (copySeen) return false;
      copySeen = true;
    }
    return true;
  };
  // The JSON parser throws on ill-formed UTF-8, hence the pass through validUtf8 first.
  Json document = Json::parse(qel::util::validUtf8(text), firstCopyOnly);
  if (!document.is_object()) throw std::runtime_error("the document is not a JSON object");
  return document;
}

void keepInvalidDocument(const std::string& text) {
  // Truncating means the file holds just the latest bad document. A stream that can't open or
  // write doesn't throw by default, so the caller still reaches its own exception.
  std::ofstream out(kInvalidActionbarDebugFile, std::ios::binary | std::ios::trunc);
  out << text;
}

// Characters of a UTF-8 text: every byte that does not continue a sequence.
std::size_t characterCount(std::string_view utf8) {
  // Continuation bytes have the top bits 10. The two bytes C3 A9 of one accented letter therefore
  // count once: C3 is counted and A9 is not.
  std::size_t count = 0;
  for (char c : utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

}  // namespace

// Covers the same three scopes that the stored copy carries. Changes to request, session or fight
// variables leave the key as it was and so cause no new store.
std::string serverStateStoreKey(const StateMaps& maps) {
  return "(" + showValue(maps.character) + "," + showValue(maps.ascension) + "," +
         showValue(withoutFightVariables(maps.day)) + ")";
}

std::optional<std::string> fetchServerState(const RefType& ref) {
  // The request stays outside the try block, so a failed fetch is not reported as corrupted data.
  const std::string text = qel::api::rawGetPageText(fetchUrl(), ref);
  Json document;
  try {
    document = parseActionBarDocument(text);
  } catch (const std::exception& e) {
    platform::consoleLine(std::string("ERROR: Invalid actionbar data: ") + e.what());
    platform::consoleLine("  Your server data has most likely gotten corrupted by a buggy GreaseMonkey script.");
    platform::consoleLine(
        "  To reset it, first turn on the combat bar by going to Qel options -> Combat -> Enable Combat Bar.");
    platform::consoleLine(
        "  Then, fight a monster, drag some skills onto the combat bar, win the fight, and log out. That should fix "
        "it.");
    keepInvalidDocument(text);
    throw StateException();
  }
  auto copy = document.find(std::string(kServerStateMember));
  // An empty result means the document carries no copy at all. A copy that was found but not used
  // gives a printed list holding "Nothing".
  if (copy == document.end()) return std::nullopt;
  std::vector<std::string> taken = applyServerState(ref, *copy);
  storeLoadedState(ref);
  return showValue(taken);
}

std::vector<std::string> applyServerState(const RefType& ref, const Json& copyValue) {
  const std::optional<std::string> localTurns =
      getStateVar(ref, "character", std::string(kTurnsPlayedLastStateChange));
  const auto info = qel::api::getApiInfo(ref);
  currentLoadedState(ref);  // no loaded state: nothing to apply to
  const CopyScopes copy = readCopy(copyValue);

  // A copy without the timestamp scope is skipped quietly, but a timestamp scope that lacks its
  // turn count is malformed and throws.
  if (!copy.contains("timestamp")) {
    platform::consoleLine("INFO: no turnsplayed timestamp for server settings");
    return {"Nothing"};
  }
  const std::string& serverTurns = member(copy, "timestamp", "turnsplayed");
  bool recent = true;
  // With no local count, or one that doesn't read as an integer, the copy counts as recent and the
  // server's count is not parsed. Equal counts are recent too: local 120 accepts server 120 but
  // rejects 118.
  if (std::optional<std::int64_t> local = localTurns ? readMaybe<std::int64_t>(*localTurns) : std::nullopt) {
    std::optional<std::int64_t> server = readMaybe<std::int64_t>(serverTurns);
    if (!server) throw malformedCopy("the turn count " + showText(serverTurns) + " does not read as an integer");
    recent = *local <= *server;
  }
  const std::string turnPair = showValue(std::make_pair(serverTurns, localTurns));
  if (!recent) {
    platform::consoleLine("WARNING: server settings are old " + turnPair);
    return {"Nothing"};
  }
  platform::consoleLine("INFO: server settings are recent " + turnPair);
  platform::consoleLine("  loading character state");

  // Everything is read before anything changes, so a copy that fails half-way applies nothing.
  std::optional<StateScope> character, ascension, day;
  std::vector<std::string> taken;
  // The checks are nested, so a narrower scope is taken only when the wider one matches. A copy
  // from ascension 12 read during ascension 13 yields the character map alone.
  if (member(copy, "character", "name") == info.apiName()) {
    character = readScopeText(copy, "character");
    taken.push_back("character");
    platform::consoleLine("  loading ascension state");
    // An ascension that doesn't read as a number is treated as a mismatch, not as a malformed
    // copy, and the character map is still taken.
    std::optional<std::int64_t> copyAscension = readMaybe<std::int64_t>(member(copy, "ascension", "ascension"));
    if (copyAscension && *copyAscension == info.apiAscension()) {
      ascension = readScopeText(copy, "ascension");
      taken.push_back("ascension");
      platform::consoleLine("  loading day state");
      // The label joins both numbers, so day 3 of ascension 12 is "12-3". It must keep the form
      // that buildServerStateJson writes.
      if (member(copy, "day", "ascension-day") ==
          std::to_string(info.apiAscension()) + "-" + std::to_string(info.apiDaysThisRun())) {
        day = readScopeText(copy, "day");
        taken.push_back("day");
      }
    }
  }
  if (taken.empty()) return {"Nothing"};

  loadedStateRef(ref).modify([&](std::shared_ptr<const LoadedState>& current) {
    // The earlier check ran outside modify, so presence is tested again on the value actually
    // being replaced.
    if (!current) throw InternalError("The session has no loaded state");
    // The change is made on a new object, so anyone still holding the old pointer keeps an
    // unchanged state. Identity, request and session maps carry over from the current value.
    auto next = std::make_shared<LoadedState>(*current);
    if (character) next->maps.character = std::move(*character);
    if (ascension) next->maps.ascension = std::move(*ascension);
    if (day) next->maps.day = std::move(*day);
    current = std::move(next);
  });
  return taken;
}

Json buildServerStateJson(const RefType& ref) {
  const auto info = qel::api::getApiInfo(ref);
  // This local pointer keeps the maps and identity referenced below alive, even if the session's
  // state is replaced meanwhile.
  const std::shared_ptr<const LoadedState> loaded = currentLoadedState(ref);
  const StateMaps& maps = loaded->maps;
  // The maps are labelled with the character, ascension and day they were loaded for: after a page
  // that began a new day the status is already the new day's, and the old day's map must not be
  // taken back as the new day's at the next login.
  const StateIdentity& identity = loaded->identity;

  Json character = Json::object();
  character["name"] = identity.characterName;
  character["state"] = showValue(maps.character);
  Json ascension = Json::object();
  // Numbers are written as text because readCopy accepts string members only.
  ascension["ascension"] = std::to_string(identity.ascension);
  ascension["state"] = showValue(maps.ascension);
  Json day = Json::object();
  day["ascension-day"] = std::to_string(identity.ascension) + "-" + std::to_string(identity.day);
  day["state"] = showValue(withoutFightVariables(maps.day));
  Json timestamp = Json::object();
  timestamp["turnsplayed"] = std::to_string(info.apiTurnsPlayed());

  Json copy = Json::object();
  copy["character"] = std::move(character);
  copy["ascension"] = std::move(ascension);
  copy["day"] = std::move(day);
  copy["timestamp"] = std::move(timestamp);
  return copy;
}

void storeServerState(const RefType& ref, std::string_view reason) {
  // The key is taken before the requests below. If the maps change while those run, the recorded
  // key no longer matches and the next call stores again.
  const std::string key = serverStateStoreKey(currentLoadedState(ref)->maps);
  const Cell<std::optional<std::string>>& lastStored = refSessionData(ref).lastStoredServerState;
  // An empty optional never equals a key, so a session with nothing recorded goes on to store.
  if (lastStored.get() == key) return;

  const auto info = qel::api::getApiInfo(ref);
  // The post sends the complete bar, so the current document is fetched first to carry its other
  // members along.
  const std::string text = qel::api::rawGetPageText(fetchUrl(), ref);
  Json copy = buildServerStateJson(ref);
  Json document;
  try {
    document = parseActionBarDocument(text);
  } catch (const std::exception& e) {
    // Throwing here comes before the post, so an unreadable document on the server is not
    // overwritten.
    throw InternalError(std::string("Invalid actionbar data: ") + e.what());
  }
  const std::string memberName(kServerStateMember);
  document.erase(memberName);
  document[memberName] = std::move(copy);
  const std::string bar = qel::util::dumpJson(document);

  const std::string version(qel::util::versionString);
  qel::api::rawPostPage(std::string(kActionBarPath),
                        FormFields{{"action", "set"},
                                   {"for", "tavix " + version + " by Ostrik"},
                                   {"format", "json"},
                                   {"bar", bar},
                                   {"pwd", info.apiPwd()}},
                        ref);
  platform::consoleLine("INFO: stored settings on server (" + std::to_string(characterCount(bar)) +
                        " bytes.) because: " + std::string(reason));
  // Recorded only once the post has returned. If it throws, the old key stays and a later call
  // tries again.
  lastStored.set(key);
}

}  // namespace tavix::state
