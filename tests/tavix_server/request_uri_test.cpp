// How a browser's request URI is read before anything else uses it, and the busy page.
#include <gtest/gtest.h>

#include <string>

#include "qel/http_lowlevel/message_writer.hpp"
#include "tavix_server/connection.hpp"
#include "tavix_server/server.hpp"

namespace tavix::tavix_server {
namespace {

// What the handlers receive of a request target as read.
Uri handled(const std::string& asRead) { return normalise_request_uri(reduce_request_target(Uri::parse(asRead))); }

TEST(RequestUriTest, WhateverTheTargetHoldsTheHandlersGetOnePathOnTheGameServer) {
  struct Case {
    std::string asRead;
    std::string handled;
  };
  const Case cases[] = {
      {"/main.php?a=1", "/main.php?a=1"},
      {"/", "/"},
      // Leading slashes are one: a path with extra slashes, never a host.
      {"//main.php", "/main.php"},
      {"//h/x", "/h/x"},
      {"///h/x", "/h/x"},
      {"////main.php?x=//y", "/main.php?x=//y"},
      // An absolute form keeps its path and query only.
      {"http://other.invalid:81/main.php?a=1", "/main.php?a=1"},
      {"HTTP://h/x", "/x"},
      {"https://user@other.invalid/x//y", "/x//y"},
      {"http://h", "/"},
      {"http://other.invalid?q=1", "/?q=1"},
      {"http://other.invalid//evil.invalid/x", "/evil.invalid/x"},
      // A scheme without "//" leaves a path without a leading slash, which must not be read again as
      // the URI it spells.
      {"http:http://h/x", "/http://h/x"},
      {"http:h/x", "/h/x"},
      {"h:80", "/80"},
      {"http:", "/"},
      // Neither absolute nor from the root.
      {"*", "/*"},
      {"main.php?a=1", "/main.php?a=1"},
      // What only looks like a host stays in the path or the query.
      {"/%2F%2Fh/x", "/%2F%2Fh/x"},
      {"/x?y=http://h/", "/x?y=http://h/"},
      {"/.//h/x", "/.//h/x"},
  };
  const Uri game = Uri::parse("http://game.invalid/");
  for (const Case& c : cases) {
    const Uri uri = handled(c.asRead);
    EXPECT_EQ(uri.text(), c.handled) << c.asRead;
    // However it is read again, it names no scheme and no host, and resolves onto the game server.
    const Uri again = Uri::parse(uri.text());
    EXPECT_FALSE(again.isAbsolute()) << c.asRead;
    EXPECT_FALSE(again.hasAuthority()) << c.asRead;
    EXPECT_TRUE(again.path().starts_with("/") && !again.path().starts_with("//")) << c.asRead;
    const Uri resolved = again.resolvedAgainst(game);
    EXPECT_EQ(resolved.host(), "game.invalid") << c.asRead;
    EXPECT_EQ(resolved.port(), "") << c.asRead;
  }
}

TEST(RequestUriTest, FormFieldsOnlyForANonEmptyBody) {
  EXPECT_FALSE(request_form_fields("").has_value());
  EXPECT_EQ(request_form_fields("a=1&b"), (FormFields{{"a", "1"}, {"b", ""}}));
  EXPECT_EQ(request_form_fields("&"), (FormFields{{"", ""}, {"", ""}}));
}

TEST(BusyPageTest, IsA503PlainTextAnswer) {
  EXPECT_EQ(qel::http_lowlevel::renderResponseHead(busy_response()) + busy_response().body,
            "HTTP/1.1 503 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "Error: Tavix is still loading data files. Try again in a minute.");
}

}  // namespace
}  // namespace tavix::tavix_server
