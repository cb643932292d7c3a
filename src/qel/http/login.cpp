#include <string>

#include "qel/http/http.hpp"
#include "qel/util/util.hpp"

namespace tavix::qel::http {

namespace {
// The front page's hidden challenge field, in exactly this spelling.
constexpr std::string_view kChallengePattern = "<input type=hidden name=challenge value=\"([0-9a-f]*)\">";
}  // namespace

std::optional<std::string> loginWithChallenge(const std::pair<std::string, Uri>& userAgentAndServer,
                                              std::string_view loginName, std::string_view passwordHash) {
  const ConnectionIdentity identity{std::nullopt, userAgentAndServer.first, userAgentAndServer.second};
  const Page front = singleRequest(util::mkUri("/"), std::nullopt, identity, false);
  const util::RegexMatches matches = util::regexGroups(kChallengePattern, front.body);
  if (matches.size() != 1)
    throw InternalError("login: the front page holds " + std::to_string(matches.size()) +
                        " challenge fields instead of one");
  const std::string& challenge = matches.front().front();
  const std::string response = util::md5Hex(std::string(passwordHash) + ":" + challenge);

  const FormFields form{{"loginname", std::string(loginName)},
                        {"challenge", challenge},
                        {"response", response},
                        {"secure", "1"},
                        {"loggingin", "Yup."}};
  const Page answer = singleRequest(util::mkUri("/login.php"), form, identity, true);

  std::optional<std::string> cookie;
  for (const auto& [name, value] : answer.headers) {
    if (name != "Set-Cookie") continue;
    const std::string part = value.substr(0, value.find(';'));
    cookie = cookie ? *cookie + "; " + part : part;
  }
  return cookie;
}

}  // namespace tavix::qel::http
