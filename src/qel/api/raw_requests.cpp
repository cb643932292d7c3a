/*
 * Fetches game pages through the context's request function and returns their bodies once the
 * request is known to have ended on the path it was sent to. A GET is queued as soon as it is
 * asked for, while the returned action does the waiting and checking, so a caller can queue
 * several before waiting for one. Item data and the player lookup are built on these GETs, and the
 * lookup first takes the "pwd" value from the session's status.
 */
#include <string>
#include <utility>

#include "platform/console.hpp"
#include "qel/api/api.hpp"
#include "qel/http/http.hpp"
#include "qel/util/json.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util/util.hpp"

namespace tavix::qel::api {

namespace {

// A player's link in the answer of the "/whois" chat command.
constexpr std::string_view kPlayerLinkPattern = "<a target=mainpane href=\"showplayer.php\\?who=([0-9]+)\">";

// The page's body when the request ended where it was sent.
std::string checkedBody(Page page, std::string_view url, const std::string& requestedPath) {
  const std::string& finalPath = page.uri.path();
  // Only paths are compared, so a changed query passes. This test comes first, which lets a
  // request made for "/login.php" itself succeed.
  if (finalPath == requestedPath) return std::move(page.body);
  if (finalPath == "/maint.php" || finalPath == "/login.php") throw NotLoggedInException();
  platform::consoleLine("got uri: " + page.uri.text() + " when raw-getting " + std::string(url));
  throw UrlMismatchException(std::string(url), page.uri);
}

// Form encoding for a query: unreserved characters stay, a blank becomes "+", every other byte %XX.
std::string queryEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // A plain char may be negative, and shifting it would give an index outside kHex. The byte
    // 0xE9 becomes "%E9", and "/whois A" becomes "%2Fwhois+A".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

BodyAction rawGetPage(std::string_view url, const RefType& ref) {
  const Uri uri = util::mkUri(url);
  // The request function is called here rather than inside the returned action, which is what
  // queues the request at once.
  FetchAction page = refRequestFunction(ref)(ref, uri, std::nullopt, false).first;
  // The action may run after the caller's text is gone, so it owns a copy of the URL instead of
  // the view.
  return [page = std::move(page), url = std::string(url), path = uri.path()] { return checkedBody(page(), url, path); };
}

std::string rawGetPageText(std::string_view url, const RefType& ref) {
  // Must be opened before the request is queued, since queuing looks for the scope, and must last
  // until the body has been read.
  http::WaitsAtOnce waiting;
  return rawGetPage(url, ref)();
}

std::string rawPostPage(std::string_view url, const FormFields& fields, const RefType& ref) {
  const Uri uri = util::mkUri(url);
  http::WaitsAtOnce waiting;
  // Only the page action is kept, so this call does not itself wait for the status load behind the
  // post.
  FetchAction page = refRequestFunction(ref)(ref, uri, fields, true).first;
  return checkedBody(page(), url, uri.path());
}

std::function<Json()> getApiItemInfo(std::int64_t itemId, const RefType& ref) {
  const std::string url = "/api.php?what=item&for=tavix+" + std::string(util::versionString) +
                          "+by+Ostrik&format=json&id=" + std::to_string(itemId);
  BodyAction body = rawGetPage(url, ref);
  return [body = std::move(body)] {
    // Read outside the try block so that request failures such as NotLoggedInException keep their
    // type; only a parsing failure becomes ApiPageException.
    const std::string text = body();
    try {
      return util::parseJson(text);
    } catch (const std::exception& e) {
      throw ApiPageException(e.what());
    }
  };
}

std::optional<std::int64_t> findPlayerId(std::string_view playerName, const RefType& ref) {
  // Any wait for the status ends here, before rawGetPageText opens its scope, within which nothing
  // else on the connection may be waited for.
  const ApiInfo info = getApiInfo(ref);
  const std::string url = "/submitnewchat.php?pwd=" + queryEncode(info.apiPwd()) +
                          "&graf=" + queryEncode("/whois " + std::string(playerName));
  const std::string text = rawGetPageText(url, ref);
  const util::RegexMatches matches = util::regexGroups(kPlayerLinkPattern, text);
  // Links are counted, not distinct ids: two links to the same player also give no result.
  if (matches.size() != 1) return std::nullopt;
  return util::readMaybe<std::int64_t>(matches.front().front());
}

}  // namespace tavix::qel::api
