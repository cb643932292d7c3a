// A real browser through the proxy: headless Chromium loads game pages from the proxy's own address
// (the tavix program with the example scripts, the fake game server behind it) and the DOM it ends
// with is checked. The browser logs in as a player does: the game's login form, posted to the proxy's
// /login.php, gives it the game's session cookie through the login relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "chromium.hpp"
#include "support/game_world.hpp"

namespace tavix::test {
namespace {

// The value of a field of a form body ("" when absent).
std::string formValue(const std::string& body, const std::string& name) {
  const std::string lead = name + "=";
  for (std::size_t at = 0; at <= body.size();) {
    const std::size_t end = std::min(body.find('&', at), body.size());
    if (body.compare(at, lead.size(), lead) == 0) return body.substr(at + lead.size(), end - at - lead.size());
    at = end + 1;
  }
  return "";
}

// Text as a DOM dump writes it: "&", "<" and ">" as references.
std::string htmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// The fake game's login. GET: a login form whose page has already answered the challenge (the password
// field is empty) and that submits itself; the page to go to afterwards is the whole query (e.g.
// "/login.php?main.php"). POST: the session cookie and a redirect to that page.
FakeResponse loginPage(const RecordedRequest& request) {
  if (request.method == "POST") {
    FakeResponse answer = FakeResponse::redirect(302, "/" + formValue(request.body, "next"));
    answer.headers.insert(answer.headers.begin(), {"Set-Cookie", std::string(kSessionCookie) + "; path=/"});
    return answer;
  }
  return FakeResponse::html(
      gamePage("Login",
               "<form method=\"post\" action=\"login.php\"><input name=\"loginname\" value=\"Tester\">"
               "<input name=\"password\" type=\"password\" value=\"\"><input name=\"response\" value=\"abc\">"
               "<input name=\"next\" value=\"" +
                   request.query +
                   "\"></form>"
                   "<script>document.forms[0].submit();</script>"));
}

class BrowserE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* skip = std::getenv("TAVIX_SKIP_BROWSER");
    if (skip != nullptr && std::string(skip) == "1") GTEST_SKIP() << "TAVIX_SKIP_BROWSER=1";
    // tools/deps installs the browser unless told not to, so its absence here is a fault of the setup.
    ASSERT_TRUE(chromiumAvailable()) << kChromiumPath << " is missing; run tools/deps or set TAVIX_SKIP_BROWSER=1";
    world.game.route("/login.php", loginPage);
    world.start();
  }

  // The DOM Chromium ends with after loading the proxy's address for `target`.
  std::string domOf(const std::string& target) {
    const DumpedDom dumped = dumpDom("http://127.0.0.1:" + std::to_string(world.port) + target);
    EXPECT_EQ(dumped.exitStatus, 0) << dumped.errors;
    return dumped.dom;
  }

  // The requests the game got for `path` carrying the session cookie.
  std::size_t loggedInRequestsTo(const std::string& path) const {
    const auto requests = world.game.requestsTo(path);
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const RecordedRequest& r) {
      auto cookie = r.header("Cookie");
      return cookie && cookie->find(kSessionCookie) != std::string::npos;
    }));
  }

  GameWorld world;
};

TEST_F(BrowserE2e, LogsInThroughTheGamesFormAndTheNextPageIsLoggedIn) {
  const std::string dom = domOf("/login.php?main.php");
  EXPECT_NE(dom.find(kPrinterMark), std::string::npos) << dom;
  EXPECT_NE(dom.find("Welcome to the game."), std::string::npos) << dom;
  // The login form went to the game through the relay, without cookie and with the empty password.
  const auto logins = world.game.requestsTo("/login.php");
  const auto posted =
      std::find_if(logins.begin(), logins.end(), [](const RecordedRequest& r) { return r.method == "POST"; });
  ASSERT_NE(posted, logins.end());
  EXPECT_EQ(posted->body, "loginname=Tester&password=&response=abc&next=main.php");
  EXPECT_EQ(posted->header("Cookie"), std::nullopt);
  // The next page went the way of a logged-in session: the game saw the cookie, and intercept.lua ran,
  // which it does only with the character's state loaded.
  EXPECT_GE(loggedInRequestsTo("/main.php"), 1u);
  EXPECT_GE(loggedInRequestsTo("/api.php"), 1u);
  const auto timing = world.logLinesOnceWritten("timing-log.txt", "printing: /main.php");
  EXPECT_TRUE(anyLineContains(timing, "] intercepting: /main.php"));
}

TEST_F(BrowserE2e, FollowsALinkToASecondPage) {
  // The first page follows its relative link by itself once it carries the printer's mark, as a click
  // would; the browser resolves the link against the proxy's address.
  world.game.route(
      "/links.php",
      FakeResponse::html(gamePage("Links",
                                  "<a id=\"next\" href=\"second.php\">To the second page</a><script>"
                                  "if (document.getElementById('tavix-mark')) document.getElementById('next').click();"
                                  "</script>")));
  const std::string dom = domOf("/login.php?links.php");
  EXPECT_NE(dom.find("The second page."), std::string::npos) << dom;
  EXPECT_EQ(dom.find("To the second page"), std::string::npos) << dom;
  EXPECT_NE(dom.find(kPrinterMark), std::string::npos) << dom;

  const auto paths = world.requestedPaths();
  const auto links = std::find(paths.begin(), paths.end(), "GET /links.php");
  ASSERT_NE(links, paths.end());
  EXPECT_NE(std::find(links, paths.end(), "GET /second.php"), paths.end());
  EXPECT_EQ(loggedInRequestsTo("/second.php"), 1u);
  const auto timing = world.logLinesOnceWritten("timing-log.txt", "printing: /second.php");
  EXPECT_TRUE(anyLineContains(timing, "] intercepting: /second.php"));
}

// An address whose query holds what Chromium leaves unencoded there ("{", "}", "|", "^", the backtick,
// "[", "]", a "%" that starts no escape) loads through the proxy: the game gets those bytes encoded, and
// the scripts get the values the address meant.
TEST_F(BrowserE2e, AnAddressWithCharactersBrowsersLeaveInTheQueryLoads) {
  world.game.route("/a%7Cb%5Ec.php", FakeResponse::html(gamePage("Odd", "An odd address.")));
  // The printer shows the request as the scripts see it: path, query, then the parameters of the
  // requested address (those of the retrieved one follow, the same again).
  world.writeScript("printer.lua", R"(local function html(s)
  return (string.gsub(s, "[&<>]", {["&"] = "&amp;", ["<"] = "&lt;", [">"] = "&gt;"}))
end
return function(input)
  local shown = input.requestpath .. "\n" .. input.requestquery .. "\n"
  for _, p in ipairs(parse_request_param_string(input.raw_input_params)) do
    shown = shown .. p.key .. "=" .. p.value .. "\n"
  end
  return "<html><body><pre>" .. html(shown) .. "</pre></body></html>"
end
)");
  const std::string dom = domOf("/a|b^c.php?x={1}|y^z`w\"q<r>&a[]=1&p=100%&e=%zz&u=\xC3\xA9");

  // Chromium encoded the path's "|" and "^", and the query's double quote, "<", ">" and "é" itself.
  const std::string path = "/a%7Cb%5Ec.php";
  const std::string query = "?x=%7B1%7D%7Cy%5Ez%60w%22q%3Cr%3E&a%5B%5D=1&p=100%25&e=%25zz&u=%C3%A9";
  const auto received = world.game.requestsTo(path);
  ASSERT_EQ(received.size(), 1u) << dom;
  EXPECT_EQ(received[0].target, world.game.baseUri() + path + query);
  const std::string params = "x={1}|y^z`w\"q<r>\na[]=1\np=100%\ne=%zz\nu=\xC3\xA9\n";
  EXPECT_NE(dom.find("<pre>" + htmlText(path + "\n" + query + "\n" + params + params) + "</pre>"), std::string::npos)
      << dom;
}

}  // namespace
}  // namespace tavix::test
