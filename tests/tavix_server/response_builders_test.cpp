/*
 * Builds responses through each builder and compares code, reason, headers and body with what the
 * caller passed in. Headers are compared as ordered lists, so a default that moved, replaced a
 * caller's header or was merged with one fails the test. A second test sends raw bytes through the
 * HTML builder and renders the head, to show that the body stays unchanged and no length header
 * appears.
 */
#include "tavix_server/response_builders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/http_lowlevel/message_writer.hpp"

namespace tavix::tavix_server {
namespace {

const Headers kDefaults = {{"Content-Type", "text/html; charset=UTF-8"}, {"Cache-Control", "no-cache"}};

// Takes the first list by value, so the shared constants stay unchanged; the second list goes
// behind it, which is the order expected of caller headers and defaults.
Headers concat(Headers a, const Headers& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ResponseBuilders, StatusReasonAndHeaderOrder) {
  // The lower-case name collides with a default and the cookie name repeats: the HTML builder must
  // return all five headers, the caller's three first.
  const Headers extra = {{"content-type", "text/plain"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "a=2"}};
  struct Case {
    std::string name;
    Response response;
    int code;
    Headers headers;
  };
  const std::vector<Case> cases = {
      {"make_response", make_response(ResponseCode::of(500), extra, "b"), 500, extra},
      {"make_response empty", make_response(ResponseCode::of(503), {}, "b"), 503, {}},
      {"make_html_response", make_html_response("b", extra), 200, concat(extra, kDefaults)},
      {"make_html_response empty", make_html_response("b", {}), 200, kDefaults},
      {"make_ok_response", make_ok_response("b", extra), 200, extra},
      {"make_ok_response empty", make_ok_response("b", {}), 200, {}},
      {"make_redirect_response", make_redirect_response("b", {{"Location", "/main.php"}}), 302,
       concat({{"Location", "/main.php"}}, kDefaults)},
      {"make_redirect_response without Location", make_redirect_response("b", {}), 302, kDefaults},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.response.code, ResponseCode::of(c.code)) << c.name;
    EXPECT_EQ(c.response.reason, "") << c.name;
    EXPECT_EQ(c.response.headers, c.headers) << c.name;
    EXPECT_EQ(c.response.body, "b") << c.name;
  }
}

TEST(ResponseBuilders, BodyPassesThroughAndNoLengthIsAdded) {
  // The explicit length is needed because the text starts with a NUL; without it the string would
  // be empty. Ten is 1 + 1 + 6 + 2 bytes.
  const std::string body("\0\xFF<html>\r\n", 10);
  const Response r = make_html_response(body, {});
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(qel::http_lowlevel::renderResponseHead(r),
            "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n");
}

}  // namespace
}  // namespace tavix::tavix_server
