/*
 * Checks how requests are built and which server a plain connection goes to. buildRequest yields
 * the URI and the request, and several tests compare the rendered bytes, so header order counts.
 * Its last argument chooses between the whole URI and just the path with query on the request
 * line. plainAddress depends on the proxy setting in the environment, so a test sets or clears
 * that variable before calling it.
 */
#include "qel/http_lowlevel/request_builder.hpp"

#include <gtest/gtest.h>

#include "qel/http_lowlevel/session_worker.hpp"
#include "support/temp_dir.hpp"

namespace tavix::qel::http_lowlevel {
namespace {

// The rendered head already ends in the blank line, so the body follows directly.
std::string wire(const Request& request) { return renderRequestHead(request) + request.body; }

TEST(BuildRequest, GetWithCookieInHeaderOrder) {
  auto [uri, request] = buildRequest("u", std::string("c"), Uri::parse("http://s/main.php?x=1"), std::nullopt, true);
  EXPECT_EQ(uri.text(), "http://s/main.php?x=1");
  EXPECT_EQ(wire(request), "GET http://s/main.php?x=1 HTTP/1.1\r\nCookie: c\r\nUser-Agent: u\r\nHost: s\r\n\r\n");
}

TEST(BuildRequest, PostWithFormBodyAndLength) {
  auto [uri, request] =
      buildRequest("u", std::nullopt, Uri::parse("http://s:8080/x.php"), FormFields{{"a", "1"}, {"b", "x y"}}, true);
  // Content-Length counts the encoded body: a=1&b=x+y is 9 bytes.
  EXPECT_EQ(wire(request),
            "POST http://s:8080/x.php HTTP/1.1\r\nUser-Agent: u\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\nHost: s:8080\r\n\r\na=1&b=x+y");
}

TEST(BuildRequest, EmptyFieldListIsStillAPost) {
  // An absent field list gives a GET, an empty one a POST with an explicit length of 0.
  auto [uri, request] = buildRequest("u", std::nullopt, Uri::parse("http://s/"), FormFields{}, true);
  EXPECT_EQ(request.method.kind(), RequestMethod::Kind::POST);
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(*findHeader(request.headers, "Content-Length"), "0");
}

// A server named by its IPv6 address: the Host header keeps the brackets, and the address is found
// again in it.
TEST(BuildRequest, TheHostOfAnIpv6AddressKeepsItsBrackets) {
  // Without this, a proxy set in the environment would be returned in place of the Host header's
  // address.
  test::ScopedEnv noProxy("TAVIX_USE_PROXY_SERVER", std::nullopt);
  auto [uri, request] = buildRequest("u", std::nullopt, Uri::parse("http://[::1]:8080/x"), std::nullopt, true);
  EXPECT_EQ(*findHeader(request.headers, "Host"), "[::1]:8080");
  const Authority address = plainAddress(request);
  EXPECT_EQ(address.host, "::1");
  EXPECT_EQ(address.port, 8080);
}

TEST(BuildRequest, NotForProxyCarriesPathAndQueryOnly) {
  auto [uri, request] = buildRequest("u", std::nullopt, Uri::parse("http://s:81/a?b=1"), std::nullopt, false);
  EXPECT_EQ(wire(request), "GET /a?b=1 HTTP/1.1\r\nUser-Agent: u\r\nHost: s:81\r\n\r\n");
  EXPECT_EQ(uri.text(), "http://s:81/a?b=1");
}

TEST(FormEncode, EscapesExactlyTheFormCharactersAndNonUriBytes) {
  struct Case {
    std::string value;
    std::string encoded;
  };
  // Space becomes +, so a real + has to be escaped, as do & and =, which separate names, values
  // and pairs. A byte outside ASCII or a control character is escaped singly with uppercase hex:
  // byte E9 gives %E9.
  const std::vector<Case> cases = {
      {"x y", "x+y"},
      {"&=+", "%26%3D%2B"},
      {":/?#[]@!$'()*,;", ":/?#[]@!$'()*,;"},  // reserved characters stay
      {"AZaz09-._~", "AZaz09-._~"},
      {"100%", "100%25"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"caf\xE9\n\x01", "caf%E9%0A%01"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formEncode({{"n", c.value}}), "n=" + c.encoded) << c.value;
  EXPECT_EQ(formEncode({{"a b", "1"}, {"", ""}, {"c", "2"}}), "a+b=1&=&c=2");
}

// As a query every pair reaches the server whole: "[", "]" and "#" are escaped (the "#" kept only for
// a link), everything else as the form encoding has it, escapes already there escaped again.
TEST(FormEncodeQuery, EscapesTheBracketsAndTheHashThatTheFormEncodingKeeps) {
  // The rule covers names as well as values: a[] becomes a%5B%5D, and the % of %23 turns into %25.
  const FormFields pairs = {{"a[]", "#1 x&y"}, {"q#", "%23]["}, {"u", ":/?@"}};
  EXPECT_EQ(formEncodeQuery(pairs), "a%5B%5D=%231+x%26y&q%23=%2523%5D%5B&u=:/?@");
  EXPECT_EQ(formEncodeQuery(pairs, QueryHash::Kept), "a%5B%5D=#1+x%26y&q#=%2523%5D%5B&u=:/?@");
  EXPECT_EQ(formEncodeQuery({}), "");
}

TEST(NormalizeRequest, CloseGoesInFrontReplacingAnyOtherConnection) {
  Request request;
  request.uri = Uri::parse("http://s:9/p");
  // Both spellings of the name go and a single close takes their place; Host, missing here, is
  // appended from the URI with its port 9.
  request.headers = {{"User-Agent", "u"}, {"connection", "keep-alive"}, {"Connection", "Upgrade"}};
  normalizeRequest(request, true);
  EXPECT_EQ(request.headers, (Headers{{"Connection", "close"}, {"User-Agent", "u"}, {"Host", "s:9"}}));
  normalizeRequest(request, true);  // idempotent
  EXPECT_EQ(request.headers.size(), 3u);
}

TEST(PlainAddress, ProxySettingOrHostHeader) {
  Request request;
  request.uri = Uri::parse("https://game.example:8443/x");
  request.headers = {{"Host", "game.example:8443"}};
  struct Case {
    std::optional<std::string> proxy;
    std::string host;
    int port;
  };
  // The proxy setting wins over the Host header. Credentials before the @ are dropped, and a
  // missing port means 80.
  const std::vector<Case> cases = {
      {std::nullopt, "game.example", 8443},  // https still goes to the named port on the plain road
      {"p:8080", "p", 8080},
      {"p", "p", 80},
      {"user:pw@p:3128", "p", 3128},
      {"10.0.0.1", "10.0.0.1", 80},
      {"p:65535", "p", 65535},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env("TAVIX_USE_PROXY_SERVER", c.proxy);
    const Authority a = plainAddress(request);
    EXPECT_EQ(a.host, c.host) << c.proxy.value_or("-");
    EXPECT_EQ(a.port, c.port) << c.proxy.value_or("-");
  }
  // With neither proxy nor Host header, the host comes from the URI.
  request.headers.clear();
  test::ScopedEnv unset("TAVIX_USE_PROXY_SERVER", std::nullopt);
  EXPECT_EQ(plainAddress(request).host, "game.example");

  // With no port named, the plain road uses 80 even for https.
  request.uri = Uri::parse("https://game.example/x");
  EXPECT_EQ(plainAddress(request).port, 80);
}

TEST(PlainAddress, UnusableProxySettingIsRaised) {
  Request request;
  request.uri = Uri::parse("http://s/");
  // A port above 65535, characters trailing the port, an empty host or a space in the host raises
  // an error instead of falling back on the URI's host.
  for (const char* setting : {"p:99999", "p:65536", "p:80x", ":8080", "bad host"}) {
    test::ScopedEnv env("TAVIX_USE_PROXY_SERVER", std::string(setting));
    EXPECT_THROW(plainAddress(request), std::invalid_argument) << setting;
  }
}

}  // namespace
}  // namespace tavix::qel::http_lowlevel
