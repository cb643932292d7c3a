/*
 * Checks how the pieces of an HTTP message turn from text into values and back: errors, header
 * lines, request targets, method words, status lines and codes. The functions are called directly
 * on literals, with no connection, and the tests share no state. parseResponseHead returns a
 * variant, so its tests first assert which alternative came back and then read it. Header and
 * status lines go in with their line ends still on.
 */
#include "qel/http_lowlevel/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavix::qel::http_lowlevel {
namespace {

TEST(PrintConnError, EveryKindInItsPrintedForm) {
  struct Case {
    ConnError error;
    std::string printed;
  };
  // Closed and reset print as a bare word; parse and misc errors add their text in quotes. The
  // two-argument parse joins its texts with one space. Quotes, backslashes, tabs, CR and LF inside
  // the text come out as escapes, so an error stays on one printed line.
  const std::vector<Case> cases = {
      {ConnError::closed(), "ErrorClosed"},
      {ConnError::reset(), "ErrorReset"},
      {ConnError{ConnError::Kind::Parse, "Unknown value"}, "ErrorParse \"Unknown value\""},
      {ConnError::parse("switchResponse", "Unknown Transfer-Encoding"),
       "ErrorParse \"switchResponse Unknown Transfer-Encoding\""},
      {ConnError::parse("parseRequestHead", "Request command line parse failure: GET\r\n"),
       "ErrorParse \"parseRequestHead Request command line parse failure: GET\\r\\n\""},
      {ConnError::misc("say \"hi\"\\\tnow"), "ErrorMisc \"say \\\"hi\\\"\\\\\\tnow\""},
  };
  for (const auto& c : cases) EXPECT_EQ(printConnError(c.error), c.printed) << c.printed;
}

TEST(ParseHeaderLines, KnownNamesCanonicalCustomNamesAsWritten) {
  // A line without a colon is dropped, and a repeated name stays as two entries in order. A line
  // starting with a space or tab continues the value above it: CR, LF and the tab count as one
  // space each, giving three before "second", and CR, LF and two spaces give four before "third".
  const std::vector<std::string> lines = {
      "content-TYPE: text/html\r\n",  "X-Custom-thing:   spaced value  \r\n", "no colon here\r\n",
      "set-cookie: a=1\r\n",          "Set-Cookie: b=2\r\n",                   "X-Folded: first\r\n",
      "\tsecond\r\n",                 "  third\r\n",                           "Empty:\r\n",
      "Tabs:\tx\ty\t\r\n",            "Colon: a:b\r\n",                        "\r\n",
  };
  const Headers expected = {
      {"Content-Type", "text/html"}, {"X-Custom-thing", "spaced value"},
      {"Set-Cookie", "a=1"},         {"Set-Cookie", "b=2"},
      {"X-Folded", "first   second    third"}, {"Empty", ""},
      {"Tabs", "x y"},               {"Colon", "a:b"},
  };
  EXPECT_EQ(parseHeaderLines(lines), expected);
}

TEST(FindHeader, FirstOfTheNameWithoutRegardToCase) {
  const Headers headers = {{"A", "1"}, {"content-length", "5"}, {"Content-Length", "6"}};
  ASSERT_NE(findHeader(headers, "Content-Length"), nullptr);
  EXPECT_EQ(*findHeader(headers, "Content-Length"), "5");
  EXPECT_EQ(findHeader(headers, "B"), nullptr);
}

TEST(RequestTarget, PathGetsALeadingSlashAndTheFragmentStaysBehind) {
  // The cut at the first # takes everything behind it, even more query fields: /main.php?q=#1&n=2
  // loses n=2.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://s/main.php#top", "http://s/main.php"},
      {"http://s?x=1#a", "http://s/?x=1"},
      {"http://s#a", "http://s/"},
      {"/main.php?q=#1&n=2", "/main.php?q="},
      {"http://s/a?x=1#b?c=/d", "http://s/a?x=1"},
      {"http://s/a#", "http://s/a"},
      {"http://s", "http://s/"},
      {"http://s/main.php?x=1", "http://s/main.php?x=1"},
      {"http://s?x=1", "http://s/?x=1"},
      {"https://s:8443/a/b", "https://s:8443/a/b"},
      {"/main.php", "/main.php"},
      {"main.php?a", "/main.php?a"},
      {"?a=1", "/?a=1"},
  };
  for (const auto& [uri, target] : cases) EXPECT_EQ(requestTarget(Uri::parse(uri)), target) << uri;
}

TEST(RequestMethod, KnownWordsExactlyOthersCustom) {
  for (const char* word : {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE", "CONNECT"}) {
    const RequestMethod m = RequestMethod::fromWord(word);
    EXPECT_NE(m.kind(), RequestMethod::Kind::Custom) << word;
    EXPECT_EQ(m.name(), word);
  }
  const RequestMethod lower = RequestMethod::fromWord("get");
  EXPECT_EQ(lower.kind(), RequestMethod::Kind::Custom);
  EXPECT_EQ(lower.name(), "get");
}

TEST(ParseResponseHead, StatusLineAndHeaders) {
  auto head = parseResponseHead({"HTTP/1.1 302 Found it\r\n", "location: /x\r\n", "\r\n"});
  ASSERT_EQ(head.index(), 1u);
  const auto& h = std::get<ResponseHead>(head);
  EXPECT_EQ(h.code, ResponseCode::of(302));
  EXPECT_EQ(h.reason, "Found it");
  EXPECT_EQ(h.headers, (Headers{{"Location", "/x"}}));

  // A status line may stop right after the code; the reason is then empty, not an error.
  auto noReason = parseResponseHead({"HTTP/1.0 200\r\n", "\r\n"});
  ASSERT_EQ(noReason.index(), 1u);
  EXPECT_EQ(std::get<ResponseHead>(noReason).reason, "");
}

TEST(ParseResponseHead, MalformedStatusLinesAreParseErrors) {
  // The code must be exactly three digits, so 20 and 2000 both fail. The message repeats the raw
  // line, CR LF included.
  for (const char* line : {"HTTP/1.1 2x0 OK\r\n", "HTTP/1.1 20 OK\r\n", "HTTP/1.1 2000 OK\r\n", "ICY 200 OK\r\n",
                           "\r\n", "HTTP/1.1\r\n"}) {
    auto head = parseResponseHead({line, "\r\n"});
    ASSERT_EQ(head.index(), 0u) << line;
    EXPECT_EQ(std::get<ConnError>(head),
              ConnError::parse("parseResponseHead", std::string("Response status line parse failure: ") + line));
  }
}

TEST(ResponseCode, DigitsAndText) {
  // Digits are stored hundreds first, and text() keeps leading zeros. Code 600 can be held here;
  // it is switchResponse that turns it down.
  EXPECT_EQ(ResponseCode::of(417).digits, (std::array<std::uint8_t, 3>{4, 1, 7}));
  EXPECT_EQ(ResponseCode::of(204).text(), "204");
  EXPECT_EQ(ResponseCode::of(5).text(), "005");
  EXPECT_EQ(ResponseCode::of(600).number(), 600);
}

}  // namespace
}  // namespace tavix::qel::http_lowlevel
