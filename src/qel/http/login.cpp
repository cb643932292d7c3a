/*
 * Logs in by challenge and response: the password hash goes into a digest together with the
 * server's challenge, and only the digest is sent. Two single requests run in order in the
 * caller's thread, the front page for the challenge and then the form. The login answer's headers
 * are reduced to one Cookie header value, which is returned and not stored here.
 */
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "qel/http/http.hpp"
#include "qel/util/util.hpp"

namespace tavix::qel::http {

namespace {
// The front page's hidden challenge field, in exactly this spelling.
constexpr std::string_view kChallengePattern = "<input type=hidden name=challenge value=\"([0-9a-f]*)\">";

// A cookie's name, without the blanks a server may put around it.
std::string_view cookieName(std::string_view pair) {
  // Without a "=", find gives npos and the whole text counts as the name.
  std::string_view name = pair.substr(0, pair.find('='));
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  return name;
}
}  // namespace

std::optional<std::string> cookieFromLogin(const Headers& answer) {
  std::vector<std::string> pairs;
  for (const auto& [header, value] : answer) {
    if (header != "Set-Cookie") continue;
    // "a=1; path=/" is cut to "a=1"; a value without ";" is kept whole.
    std::string pair = value.substr(0, value.find(';'));
    const auto same = std::find_if(pairs.begin(), pairs.end(),
                                   [&](const std::string& p) { return cookieName(p) == cookieName(pair); });
    // A replacement keeps the earlier position: "a=1", "b=2", "a=3" end up as "a=3; b=2".
    if (same == pairs.end()) {
      pairs.push_back(std::move(pair));
    } else {
      *same = std::move(pair);
    }
  }
  if (pairs.empty()) return std::nullopt;
  std::string cookie = pairs.front();
  for (std::size_t i = 1; i < pairs.size(); ++i) cookie += "; " + pairs[i];
  return cookie;
}

std::optional<std::string> loginWithChallenge(const std::pair<std::string, Uri>& userAgentAndServer,
                                              std::string_view loginName, std::string_view passwordHash) {
  // The identity has no cookie and is used for both requests; cookies set by the front page are
  // not passed on to the form post.
  const ConnectionIdentity identity{std::nullopt, userAgentAndServer.first, userAgentAndServer.second};
  const Page front = singleRequest(util::mkUri("/"), std::nullopt, identity, false);
  const util::RegexMatches matches = util::regexGroups(kChallengePattern, front.body);
  // Also guards the access to the first match below, which needs at least one.
  if (matches.size() != 1)
    throw InternalError("login: the front page holds " + std::to_string(matches.size()) +
                        " challenge fields instead of one");
  const std::string& challenge = matches.front().front();
  // A hash "ab" and a challenge "12" give the digest of "ab:12". The challenge is also posted back
  // unchanged beside it.
  const std::string response = util::md5Hex(std::string(passwordHash) + ":" + challenge);

  const FormFields form{{"loginname", std::string(loginName)},
                        {"challenge", challenge},
                        {"response", response},
                        {"secure", "1"},
                        {"loggingin", "Yup."}};
  // Redirects are not followed, so the cookies come from the answer to the form itself and the
  // page it points to is not fetched.
  const Page answer = singleRequest(util::mkUri("/login.php"), form, identity, true);

  return cookieFromLogin(answer.headers);
}

}  // namespace tavix::qel::http
