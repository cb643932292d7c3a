// How a browser's request URI is read before anything else uses it, and the busy page.
#include <gtest/gtest.h>

#include <string>

#include "qel/http_lowlevel/message_writer.hpp"
#include "tavix_server/connection.hpp"
#include "tavix_server/server.hpp"

namespace tavix::tavix_server {
namespace {

TEST(RequestUriTest, AbsoluteFormKeepsOnlyPathAndQueryAndLeadingSlashesBecomeOne) {
  struct Case {
    std::string asRead;
    std::string handled;
  };
  const Case cases[] = {
      {"/main.php?a=1", "/main.php?a=1"},
      {"//main.php", "/main.php"},
      {"////main.php?x=//y", "/main.php?x=//y"},
      {"http://other.invalid:81/main.php?a=1", "/main.php?a=1"},
      {"https://user@other.invalid/x//y", "/x//y"},
      {"http://other.invalid", "/"},
      {"http://other.invalid?q=1", "/?q=1"},
      {"http://other.invalid//evil.invalid/x", "/evil.invalid/x"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalise_request_uri(reduce_absolute_form(Uri::parse(c.asRead))).text(), c.handled) << c.asRead;
  }
  // Without a scheme, "//host/x" is no absolute form: it is a path with extra slashes.
  EXPECT_EQ(reduce_absolute_form(Uri::parse("//other.invalid/x")).text(), "//other.invalid/x");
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
