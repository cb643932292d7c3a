// Console forms of the request layer: server URIs repaired, cookie values masked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/http/http.hpp"
#include "support/temp_dir.hpp"

namespace tavix::qel::http {
namespace {

// Checks two console helpers without a server. Each address text goes through parseServerUri, and
// both the resulting URI and the console lines must match, so a silent repair fails as surely as a
// wrong one. The masking test then compares whole strings, which also pins separators and header
// order.
TEST(ParseServerUri, ParsesOrRepairsBlanks) {
  struct Case {
    const char* text;
    std::optional<std::string> uri;
    std::vector<std::string> console;
  };
  const std::vector<Case> cases = {
      {"/main.php", "/main.php", {}},
      {"main.php?x=1", "main.php?x=1", {}},
      {"http://h:8/a", "http://h:8/a", {}},
      {"page one.php",
       "page+one.php",
       {R"(QEL SERVER BUG: parse failure, invalid URL received from server: "page one.php" (shout at Brom or Vassle))",
        R"(  using "page+one.php" instead)"}},
      {"http://[bad", std::nullopt,
       {R"(QEL SERVER BUG: parse failure, invalid URL received from server: "http://[bad" (shout at Brom or Vassle))",
        R"(  using "http://[bad" instead)"}},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps one case's console lines out of the next comparison.
    test::ConsoleCapture console;
    auto uri = parseServerUri(c.text);
    EXPECT_EQ(uri ? std::optional<std::string>(uri->text()) : std::nullopt, c.uri) << c.text;
    EXPECT_EQ(console.lines(), c.console) << c.text;
  }
}

TEST(MaskCookie, MasksValuesAndKeepsNamesAndAttributes) {
  EXPECT_EQ(maskCookie("PHPSESSID=abc; appserver=www4"), "PHPSESSID=********; appserver=********");
  // Text without "=" has no name to keep, so all of it is masked.
  EXPECT_EQ(maskCookie("bare"), "********");
  // Only the first "=" splits name from value: "b=x=y" becomes "b=********".
  EXPECT_EQ(maskCookie("a=1;b=x=y"), "a=********;b=********");
  // In Set-Cookie only the leading pair is masked, while Cookie has every pair masked. Other
  // headers pass through unchanged.
  EXPECT_EQ(maskCookieHeaders({{"Set-Cookie", "a=1; path=/; HttpOnly"},
                               {"Cookie", "x=1; y=2"},
                               {"Location", "/a?PHPSESSID=1"}}),
            (Headers{{"Set-Cookie", "a=********; path=/; HttpOnly"},
                     {"Cookie", "x=********; y=********"},
                     {"Location", "/a?PHPSESSID=1"}}));
}

}  // namespace
}  // namespace tavix::qel::http
