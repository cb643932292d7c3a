// Single requests in the caller's thread against the fake game server (and the TLS test server):
// redirects, the cookie carried from hop to hop, the header list, the console lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/http/http.hpp"
#include "support/deadline.hpp"
#include "support/fake_game_server.hpp"
#include "support/local_client.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_test_server.hpp"

namespace tavix::qel::http {
namespace {

using test::ConsoleCapture;
using test::FakeGameServer;
using test::FakeResponse;
using test::RecordedRequest;

// singleRequest within the test's deadline.
Page request(const Uri& uri, const std::optional<FormFields>& fields, const ConnectionIdentity& identity,
             bool noRedirects) {
  // The lambda captures by copy, so the call works on its own uri, fields and identity instead of
  // references to the caller's temporaries.
  return test::withDeadline("singleRequest of " + uri.text(),
                            [=] { return singleRequest(uri, fields, identity, noRedirects); });
}

// Appends the extra headers behind those the answer already has and replaces none, so two
// Set-Cookie entries both stay. The order matters, because the tests compare whole header lists in
// sequence: a redirect's Location comes first, then the extras.
FakeResponse withHeaders(FakeResponse r, Headers extra) {
  r.headers.insert(r.headers.end(), extra.begin(), extra.end());
  return r;
}

// The framework builds a new fixture for each test, so the routes and the recorded requests of
// game_ start out empty and a test can check exact request counts.
class SingleRequestTest : public ::testing::Test {
 protected:
  // Pass std::nullopt for a player without a cookie. The path is appended to the server's base
  // address, and relative URIs resolve against the result, so a directory needs its closing slash:
  // with "/game/", "other.php" becomes "/game/other.php".
  ConnectionIdentity identity(std::optional<std::string> cookie = std::string("PHPSESSID=abc123"),
                              const std::string& path = "/") const {
    return ConnectionIdentity{std::move(cookie), "tavix-test-agent", Uri::parse(game_.baseUri() + path)};
  }
  FakeGameServer game_;
};

// With noRedirects set, the 302 itself is the result: its full header list, Location included,
// comes back, and the single recorded request shows that /main.php was not fetched. The page's URI
// is absolute although the request was given a relative one.
TEST_F(SingleRequestTest, RedirectAnswerReturnedAsItIsWhenNotFollowing) {
  game_.route("/login.php", withHeaders(FakeResponse::redirect(302, "/main.php"), {{"Set-Cookie", "a=1"}}));
  ConsoleCapture console;
  Page page = request(Uri::parse("/login.php"), FormFields{{"x", "1"}}, identity(), true);
  EXPECT_EQ(page.uri.text(), game_.baseUri() + "/login.php");
  EXPECT_EQ(page.headers, (Headers{{"Location", "/main.php"}, {"Set-Cookie", "a=1"}, {"Content-Length", "0"}}));
  EXPECT_TRUE(console.lines().empty());
  EXPECT_EQ(game_.requests().size(), 1u);
}

// When redirects are followed, 304 counts as a redirect like other 3xx answers, so a missing
// Location is an error. The empty console shows that the failure comes before the cookie of that
// answer is reported.
TEST_F(SingleRequestTest, RedirectWithoutLocationFails) {
  FakeResponse notModified;
  notModified.status = 304;
  notModified.headers = {{"Set-Cookie", "a=1"}};
  game_.route("/cached.php", notModified);
  ConsoleCapture console;
  try {
    request(Uri::parse("/cached.php"), std::nullopt, identity(), false);
    FAIL() << "a 3xx answer without Location was accepted";
  } catch (const TavixException& e) {
    EXPECT_STREQ(e.what(), "Internal error: Error parsing redirect: No location header");
  }
  EXPECT_TRUE(console.lines().empty());
}

// A relative Location resolves against the base in the identity, not against the page that
// redirected: "main.php" from /game/deep/start.php leads to /game/main.php, not
// /game/deep/main.php. A leading slash replaces the whole path, so "/main.php" leaves /game/.
TEST_F(SingleRequestTest, RelativeTargetsResolveAgainstTheServerBase) {
  game_.route("/game/deep/start.php", FakeResponse::redirect(302, "main.php"));
  game_.route("/game/other.php", FakeResponse::redirect(301, "/main.php"));
  game_.route("/game/main.php", FakeResponse::html("game main"));
  game_.route("/main.php", FakeResponse::html("root main"));
  ConsoleCapture console;
  EXPECT_EQ(request(Uri::parse("deep/start.php"), std::nullopt, identity(std::nullopt, "/game/"), false).body,
            "game main");
  EXPECT_EQ(request(Uri::parse("other.php"), std::nullopt, identity(std::nullopt, "/game/"), false).body,
            "root main");
  // Both forms of relative target are legitimate, so neither may be reported as an invalid URL.
  for (const auto& line : console.lines()) EXPECT_EQ(line.find("QEL SERVER BUG"), std::string::npos) << line;
}

// The query has to survive while "#top" is cut off. The recorded target is in absolute form, which
// is why the server's base is part of the comparison.
TEST_F(SingleRequestTest, ARedirectsFragmentIsNotSentToTheServer) {
  game_.route("/jump.php", FakeResponse::redirect(302, "/main.php?a=1#top"));
  game_.route("/main.php", FakeResponse::html("main"));
  EXPECT_EQ(request(Uri::parse("/jump.php"), std::nullopt, identity(), false).body, "main");
  const auto sent = game_.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].target, game_.baseUri() + "/main.php?a=1");
}

// A redirect's cookie replaces the old one and is not merged with it: PHPSESSID=abc123 gives way
// to a=1, and that to c=3. Just the first Set-Cookie of an answer counts, cut at its semicolon, so
// b=2 is not sent on.
TEST_F(SingleRequestTest, SetCookieOfARedirectBecomesTheNextHopsWholeCookie) {
  game_.route("/one.php", withHeaders(FakeResponse::redirect(302, "/two.php"),
                                      {{"Set-Cookie", "a=1; path=/"}, {"Set-Cookie", "b=2"}}));
  game_.route("/two.php", withHeaders(FakeResponse::redirect(302, "/three.php"), {{"Set-Cookie", "c=3"}}));
  game_.route("/three.php", FakeResponse::html("done"));
  ConsoleCapture console;
  Page page = request(Uri::parse("/one.php"), FormFields{{"pwd", "x"}}, identity(), false);

  EXPECT_EQ(page.body, "done");
  EXPECT_EQ(page.uri.text(), game_.baseUri() + "/three.php");
  // The Set-Cookie headers of both redirects stand in hop order before the final page's own
  // headers, so the caller also sees b=2, which no hop sent. The redirects' Location and
  // Content-Length are left out.
  EXPECT_EQ(page.headers, (Headers{{"Set-Cookie", "a=1; path=/"},
                                   {"Set-Cookie", "b=2"},
                                   {"Set-Cookie", "c=3"},
                                   {"Content-Type", "text/html"},
                                   {"Content-Length", "4"}}));
  const auto sent = game_.requests();
  ASSERT_EQ(sent.size(), 3u);
  // The form is posted to the first address alone; the 302 turns the next hop into a GET.
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Cookie"), "PHPSESSID=abc123");
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_EQ(sent[1].header("Cookie"), "a=1");
  EXPECT_EQ(sent[2].header("Cookie"), "c=3");

  const std::string base = game_.baseUri();
  // Each followed redirect writes four lines and the final page none. Cookie values are masked by
  // eight asterisks whatever their length, while names and attributes such as path stay readable.
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{
                "set-cookie_single: a=********",
                "  DEBUG singlereq gotpage: " + base + "/one.php",
                R"(    hdrs: [("Location","/two.php"),("Set-Cookie","a=********; path=/"),("Set-Cookie","b=********"),("Content-Length","0")])",
                R"(    constructed cookie: Just "a=********")",
                "set-cookie_single: c=********",
                "  DEBUG singlereq gotpage: " + base + "/two.php",
                R"(    hdrs: [("Location","/three.php"),("Set-Cookie","c=********"),("Content-Length","0")])",
                R"(    constructed cookie: Just "c=********")",
            }));
}

// A redirect that sets no cookie leaves the current one in force, and a request that began without
// a cookie goes on without the header, not with an empty one.
TEST_F(SingleRequestTest, WithoutSetCookieTheSameCookieOrNoneGoesOn) {
  game_.route("/a.php", FakeResponse::redirect(303, "/b.php"));
  game_.route("/b.php", FakeResponse::html("b"));
  ConsoleCapture console;
  request(Uri::parse("/a.php"), std::nullopt, identity(), false);
  request(Uri::parse("/a.php"), std::nullopt, identity(std::nullopt), false);
  // Filtering by target drops the two /a.php requests, which leaves one entry per call, in the
  // order of the calls.
  const auto sent = game_.requestsTo("/b.php");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("Cookie"), "PHPSESSID=abc123");
  EXPECT_EQ(sent[1].header("Cookie"), std::nullopt);
  EXPECT_TRUE(console.waitForLine(R"(    constructed cookie: Just "PHPSESSID=********")"));
  EXPECT_TRUE(console.waitForLine("    constructed cookie: Nothing"));
}

// The blank becomes a plus sign and the request goes on with the repaired target, here
// /page+one.php. The console names both spellings, the received one first.
TEST_F(SingleRequestTest, LocationWithABlankIsRepaired) {
  game_.route("/start.php", FakeResponse::redirect(302, "page one.php"));
  game_.route("/page+one.php", FakeResponse::html("repaired"));
  ConsoleCapture console;
  EXPECT_EQ(request(Uri::parse("/start.php"), std::nullopt, identity(), false).body, "repaired");
  EXPECT_TRUE(console.waitForLine(
      R"(QEL SERVER BUG: parse failure, invalid URL received from server: "page one.php" (shout at Brom or Vassle))"));
  EXPECT_TRUE(console.waitForLine(R"(  using "page+one.php" instead)"));
}

// The bracket opens a host that is never closed. There is no blank to repair here, so the request
// ends with an exception.
TEST_F(SingleRequestTest, UnreadableLocationFails) {
  game_.route("/start.php", FakeResponse::redirect(302, "http://[bad"));
  ConsoleCapture console;
  EXPECT_THROW(request(Uri::parse("/start.php"), std::nullopt, identity(), false), TavixException);
}

// The session cookie belongs to the game server: it is withheld from the other server, and it is
// sent again once the chain returns.
TEST_F(SingleRequestTest, RedirectToAnotherHostGoesWithoutCookieAndItsCookieIsNotKept) {
  FakeGameServer other;
  game_.route("/away.php", FakeResponse::redirect(302, other.baseUri() + "/landing"));
  // This answer redirects back to the game server, so a cookie wrongly taken from it would show up
  // in the request for /home.php.
  other.route("/landing", withHeaders(FakeResponse::redirect(302, game_.baseUri() + "/home.php"),
                                      {{"Set-Cookie", "PHPSESSID=planted"}}));
  game_.route("/home.php", withHeaders(FakeResponse::html("home"), {{"Set-Cookie", "kept=1"}}));
  ConsoleCapture console;
  Page page = request(Uri::parse("/away.php"), std::nullopt, identity(), false);
  EXPECT_EQ(page.body, "home");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(game_.requestsTo("/home.php")[0].header("Cookie"), "PHPSESSID=abc123");
  // In contrast to a redirect within the game server, the other server's Set-Cookie is missing
  // from the collected headers too.
  EXPECT_EQ(page.headers,
            (Headers{{"Content-Type", "text/html"}, {"Set-Cookie", "kept=1"}, {"Content-Length", "4"}}));
}

TEST_F(SingleRequestTest, RedirectLoopStopsAfterTwentyHops) {
  game_.route("/loop.php", FakeResponse::redirect(302, game_.baseUri() + "/loop.php"));
  ConsoleCapture console;
  try {
    request(Uri::parse("/loop.php"), std::nullopt, identity(), false);
    FAIL() << "a redirect loop ended";
  } catch (const TavixException& e) {
    EXPECT_STREQ(e.what(), "Internal error: too many redirects (more than 20)");
  }
  // The first request plus twenty followed redirects make 21; the redirect in the last answer is
  // the one that raises the error.
  EXPECT_EQ(game_.requests().size(), 21u);
}

TEST_F(SingleRequestTest, SimpleRequestsSendNoCookieAndKeepEveryByte) {
  // The body holds all 256 byte values, among them NUL, CR and LF, so cutting at a NUL or
  // converting line ends or text encoding would show.
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  game_.route("/data.bin", FakeResponse::html(bytes));
  game_.route("/post.php", [](const RecordedRequest& r) { return FakeResponse::html("got " + r.body); });
  const Uri data = Uri::parse(game_.baseUri() + "/data.bin");
  const Uri post = Uri::parse(game_.baseUri() + "/post.php");
  EXPECT_EQ(test::withDeadline("simpleHttpGet", [data] { return simpleHttpGet("agent/1", data); }), bytes);
  // An empty field list still makes a POST, with an empty body; the echoing route then returns
  // just its prefix.
  EXPECT_EQ(test::withDeadline("simpleHttpPost", [post] { return simpleHttpPost("agent/1", post, {}); }), "got ");
  EXPECT_EQ(test::withDeadline("simpleHttpPost",
                               [post] { return simpleHttpPost("agent/1", post, {{"a", "1"}, {"b", "x y"}}); }),
            "got a=1&b=x+y");
  const auto sent = game_.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[1].method, "POST");
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("Cookie"), std::nullopt);
    EXPECT_EQ(r.header("User-Agent"), "agent/1");
  }
}

// The given "http" address with port 8080 supplies the host alone: "/login.php?x=1" becomes https
// on that host, without port or /game/. The 302 is returned with its body and not followed, as the
// single recorded request shows.
TEST(SingleRequestHttps, GoesToPort443OfTheServersHostAndReturnsOnlyTheSetCookieHeaders) {
  // The TLS server on port 443 of an address of this test's own; the game server's address names
  // another scheme and port of that host, and the upstream proxy is set (a closed port).
  const test::LoopbackBinding https(443);
  const std::string address = https.address();
  test::TestCa ca(address, address);
  test::TlsTestServer server(ca, test::TlsOptions{.hostName = address, .binding = https});
  // The client has to find the test's own authority here before the request starts, or it could
  // not verify the server's certificate.
  test::ScopedEnv trust("SSL_CERT_FILE", ca.caFile());
  const test::ReservedPort closed;
  // Nothing listens on the reserved port, so a request sent through this proxy would fail; success
  // shows a direct connection.
  test::ScopedEnv proxy("TAVIX_USE_PROXY_SERVER", "127.0.0.1:" + std::to_string(closed.number()));
  FakeResponse answer = withHeaders(FakeResponse::redirect(302, "/main.php"),
                                    {{"Set-Cookie", "a=1; path=/"}, {"X-Other", "1"}, {"Set-Cookie", "b=2"}});
  answer.body = "moved";
  server.route("/login.php", answer);
  const ConnectionIdentity identity{std::nullopt, "agent/1", Uri::parse("http://" + address + ":8080/game/")};
  Page page = test::withDeadline("singleRequestHttps of /login.php", [identity] {
    return singleRequestHttps(Uri::parse("/login.php?x=1"), FormFields{{"loginname", "me"}}, identity, false);
  });
  EXPECT_EQ(page.body, "moved");
  EXPECT_EQ(page.uri.text(), "https://" + address + "/login.php?x=1");
  EXPECT_EQ(page.headers, (Headers{{"Set-Cookie", "a=1; path=/"}, {"Set-Cookie", "b=2"}}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "loginname=me");
  // Port 443 is the default for https, so the Host header carries the bare address.
  EXPECT_EQ(server.requests()[0].header("Host"), address);
}

}  // namespace
}  // namespace tavix::qel::http
