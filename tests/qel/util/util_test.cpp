// URIs, form data, MD5, POSIX regular expressions, the session id and environment lookup.
#include "qel/util/util.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/deadline.hpp"
#include "support/temp_dir.hpp"

namespace tavix::qel::util {
namespace {

using namespace std::string_literals;

TEST(VersionTest, Texts) {
  EXPECT_EQ(versionString, "3.9-2-devidevo");
  EXPECT_EQ(versionTag, "tavix/3.9-2-devidevo");
}

// ---------------------------------------------------------------------------------------------
// URIs

struct UriCase {
  std::string text;
  std::string scheme, host, port, path, query, fragment, pathAndQuery;
};

TEST(UriTest, ParsesPartsAndPrintsWhatWasParsed) {
  const std::vector<UriCase> cases = {
      {"http://www.example.test/game.php?x=1&y=%41#top", "http", "www.example.test", "", "/game.php", "?x=1&y=%41",
       "#top", "/game.php?x=1&y=%41"},
      {"https://u@h.test:8443", "https", "h.test", "8443", "", "", "", "/"},
      {"http://127.0.0.1:8080/", "http", "127.0.0.1", "8080", "/", "", "", "/"},
      {"http://h.test/a//b/?", "http", "h.test", "", "/a//b/", "?", "", "/a//b/?"},
      {"/api.php?what=status", "", "", "", "/api.php", "?what=status", "", "/api.php?what=status"},
      {"main.php", "", "", "", "main.php", "", "", "main.php"},
      {"?q=1", "", "", "", "", "?q=1", "", "/?q=1"},
      {"", "", "", "", "", "", "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Uri uri = mkUri(c.text);
    EXPECT_EQ(uri.text(), c.text);
    EXPECT_EQ(uri.scheme(), c.scheme);
    EXPECT_EQ(uri.isAbsolute(), !c.scheme.empty());
    EXPECT_EQ(uri.hasAuthority(), !c.host.empty());
    EXPECT_EQ(uri.host(), c.host);
    EXPECT_EQ(uri.port(), c.port);
    EXPECT_EQ(uri.path(), c.path);
    EXPECT_EQ(uri.query(), c.query);
    EXPECT_EQ(uri.fragment(), c.fragment);
    EXPECT_EQ(uri.pathAndQuery(), c.pathAndQuery);
  }
  EXPECT_EQ(mkUri("https://u:pw@h.test/").userInfo(), "u:pw");
}

TEST(UriTest, ShowsAPasswordInTheUserInformationAsDots) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:secret@host.test/p.php?a=1#f", "http://user:...@host.test/p.php?a=1#f"},
      {"https://u:p%40ss:w@h.test:8443/", "https://u:...@h.test:8443/"},  // the first colon ends the user
      {"//u:pw@h.test/x", "//u:...@h.test/x"},
      {"http://pw@pw.test/pw:pw@", "http://pw@pw.test/pw:pw@"},  // no password
      {"http://u:@h.test/", "http://u:@h.test/"},               // an empty one
      {"/p.php?a=1", "/p.php?a=1"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(mkUri(text).shownText(), shown) << text;
}

TEST(UriTest, RejectsTextThatIsNotAReference) {
  for (const std::string& text :
       {"http://h.test/a b"s, "http://h.test/?a=%zz"s, "http://h.test:port/"s, "ht tp://x"s, "a\0b"s, "<html>"s}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(mkUri(text), std::invalid_argument);
    EXPECT_FALSE(Uri::tryParse(text).has_value());
  }
}

TEST(UriTest, ResolvesReferencesAgainstABase) {
  const Uri base = mkUri("http://a.test/b/c/d;p?q");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"g", "http://a.test/b/c/g"},
      {"./", "http://a.test/b/c/"},
      {"../g", "http://a.test/b/g"},
      {"../../../g", "http://a.test/g"},
      {"/g", "http://a.test/g"},
      {"//g.test", "http://g.test"},
      {"?y", "http://a.test/b/c/d;p?y"},  // a query-only reference keeps the path
      {"#s", "http://a.test/b/c/d;p?q#s"},
      {"g?y#s", "http://a.test/b/c/g?y#s"},
      {"", "http://a.test/b/c/d;p?q"},
      {"https://other.test:8443/login.php?x=1", "https://other.test:8443/login.php?x=1"},  // absolute redirect
      {"http://a.test/./x/../y", "http://a.test/y"},
  };
  for (const auto& [ref, expected] : cases) {
    SCOPED_TRACE(ref);
    const Uri resolved = mkUri(ref).resolvedAgainst(base);
    EXPECT_EQ(resolved.text(), expected);
    // The parts of the result are filled, not only its text.
    EXPECT_EQ(resolved, mkUri(expected));
    EXPECT_EQ(resolved.host(), mkUri(expected).host());
    EXPECT_EQ(resolved.pathAndQuery(), mkUri(expected).pathAndQuery());
  }
  const Uri server = mkUri("http://127.0.0.1:8080");
  const Uri page = mkUri("main.php?x=1").resolvedAgainst(server);
  EXPECT_EQ(page.text(), "http://127.0.0.1:8080/main.php?x=1");
  EXPECT_EQ(page.port(), "8080");
  EXPECT_EQ(page.pathAndQuery(), "/main.php?x=1");

  EXPECT_THROW(mkUri("g").resolvedAgainst(mkUri("/relative/base")), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Form data

TEST(UriParamsTest, DecodesTheQuery) {
  struct Case {
    std::string uri;
    std::optional<FormFields> fields;
  };
  const std::vector<Case> cases = {
      {"http://h.test/main.php", std::nullopt},
      {"/main.php#frag?x=1", std::nullopt},
      {"http://h.test/main.php?", FormFields{}},
      {"/p?a=1&b", FormFields{{"a", "1"}, {"b", ""}}},
      {"/p?x=%41+b", FormFields{{"x", "A b"}}},
      {"/p?c=%2B", FormFields{{"c", "+"}}},
      {"/p?a=b=c&%3D=%26", FormFields{{"a", "b=c"}, {"=", "&"}}},
      {"/p?n=%e9%C3%A9", FormFields{{"n", "\xe9\xc3\xa9"}}},  // each escape is one byte, never combined
      {"?a=1&&b=2", FormFields{{"a", "1"}, {"", ""}, {"b", "2"}}},
      {"/p?a=1#f", FormFields{{"a", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(uriParams(mkUri(c.uri)), c.fields);
  }
}

TEST(DecodeFormDataTest, MalformedEscapesStay) {
  const std::vector<std::pair<std::string, FormFields>> cases = {
      {"", {}},
      {"a=%4", {{"a", "%4"}}},
      {"a=%g1%", {{"a", "%g1%"}}},
      {"a=%%41", {{"a", "%A"}}},
      {"a=%+1", {{"a", "% 1"}}},
      {"k=%00%ff", {{"k", "\0\xff"s}}},
  };
  for (const auto& [text, fields] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decodeFormData(text), fields);
  }
}

// ---------------------------------------------------------------------------------------------
// MD5

TEST(Md5HexTest, DigestsBytes) {
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5Hex("a\0b\xff\x80"s), "26394b457eab9c7312ccb32af5e86600");
}

// ---------------------------------------------------------------------------------------------
// Regular expressions

struct RegexCase {
  std::string name;
  std::string pattern;
  std::string text;
  RegexMatches plain;
  RegexMatches newlineSensitive;
};

TEST(RegexGroupsTest, BothModes) {
  const std::vector<RegexCase> cases = {
      {"no match is an empty list", "PHPSESSID=([0-9a-z]+)", "foo=bar", {}, {}},
      {"unanchored search", "PHPSESSID=([0-9a-z]+)", "x=1; PHPSESSID=ab12; y=2", {{"ab12"}}, {{"ab12"}}},
      {"longest alternative", "(a|ab)", "ab", {{"ab"}}, {{"ab"}}},
      {"earlier groups take the longest text", "(a+)(a*)", "aaa", {{"aaa", ""}}, {{"aaa", ""}}},
      {"earlier groups take the longest text that still matches", "(.*)=(.*)", "x=y=z", {{"x=y", "z"}}, {{"x=y", "z"}}},
      {"a repeated group holds its last iteration", "(a|b)+", "ab", {{"b"}}, {{"b"}}},
      {"group outside the match is empty", "(a)|(b)", "b", {{"", "b"}}, {{"", "b"}}},
      {"successive matches never overlap", "(aa)", "aaaaa", {{"aa"}, {"aa"}}, {{"aa"}, {"aa"}}},
      {"matches in order", "([0-9]+)", "12 345 6", {{"12"}, {"345"}, {"6"}}, {{"12"}, {"345"}, {"6"}}},
      {"dot and line feed", "(a.b)", "a\nb", {{"a\nb"}}, {}},
      {"negated bracket and line feed", "([^x]+)", "a\nb", {{"a\nb"}}, {{"a"}, {"b"}}},
      {"caret", "^([a-z])", "ab\ncd", {{"a"}}, {{"a"}, {"c"}}},
      {"dollar", "([a-z])$", "ab\ncd", {{"d"}}, {{"b"}, {"d"}}},
      {"whole lines", "^([a-z]+)$", "ab\ncd", {}, {{"ab"}, {"cd"}}},
      {"caret only at the very start for later matches", "^(a)", "aaa", {{"a"}}, {{"a"}}},
      {"case-sensitive", "(lua)", "LUA lua", {{"lua"}}, {{"lua"}}},
      {"text after a NUL byte is searched", "(b+)", "a\0bb\0c"s, {{"bb"}}, {{"bb"}}},
      {"empty matches advance", "(x*)", "ab", {{""}, {""}, {""}}, {{""}, {""}, {""}}},
      {"no groups", "a", "aXa", {{}, {}}, {{}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(regexGroups(c.pattern, c.text), c.plain);
    EXPECT_EQ(regexGroups(c.pattern, c.text, RegexMode::Plain), c.plain);
    EXPECT_EQ(regexGroups(c.pattern, c.text, RegexMode::NewlineSensitive), c.newlineSensitive);
    // A compiled expression gives the same, and again on reuse.
    const Regex compiled(c.pattern);
    EXPECT_EQ(compiled.allGroups(c.text), c.plain);
    EXPECT_EQ(compiled.allGroups(c.text), c.plain);
  }
}

TEST(RegexGroupsTest, PatternThatDoesNotCompileThrows) {
  for (const std::string& pattern : {"("s, "a[b"s, "*a"s, "x{2,1}"s, "a\0b"s}) {
    SCOPED_TRACE(pattern);
    EXPECT_THROW(regexGroups(pattern, "abc"), std::invalid_argument);
  }
}

TEST(RegexGroupsTest, ManyMatchesInALargeTextStayLinear) {
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer's regexec wrapper measures the whole text on every call, which makes this
  // pattern of use quadratic under it alone.
  constexpr int kCount = 3000;
#else
  constexpr int kCount = 100000;
#endif
  std::string text;
  for (int i = 0; i < kCount; ++i) text += "<b>" + std::to_string(i) + "</b>\n";
  const auto matches = regexGroups("<b>([0-9]+)</b>", text);
  ASSERT_EQ(matches.size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(matches.back(), std::vector<std::string>{std::to_string(kCount - 1)});
}

// ---------------------------------------------------------------------------------------------
// Session id and environment

TEST(PhpSessionIdHashTest, Cases) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"PHPSESSID=abc123", md5Hex("abc123")},
      {"appserver=x; PHPSESSID=abc123; other=1", md5Hex("abc123")},
      {"xPHPSESSID=ab", md5Hex("ab")},
      {"PHPSESSID=abC12", md5Hex("ab")},  // the value ends at the first character outside 0-9 a-z
      {"PHPSESSID=Abc", std::nullopt},
      {"PHPSESSID=ab; PHPSESSID=cd", std::nullopt},
      {"phpsessid=ab", std::nullopt},
  };
  for (const auto& [cookie, id] : cases) {
    SCOPED_TRACE(cookie.value_or("<absent>"));
    EXPECT_EQ(phpSessionIdHash(cookie), id);
  }
  EXPECT_EQ(phpSessionIdHash("PHPSESSID=abc123"), "e99a18c428cb38d5f260853678922e03");

  // Cookies asked about in turn, one again after others, with and without a session id between: each
  // gives its own answer (the MD5 of the session id's text).
  const std::optional<std::string> abc = "e99a18c428cb38d5f260853678922e03", ab = "187ef4436122d1cc2f40dc2b92f0eba0",
                                   zz9 = "e0df37ad690a0effed4b5accbe85f047";
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> turns = {
      {"PHPSESSID=abc123", abc}, {"PHPSESSID=ab", ab},        {"PHPSESSID=abc123", abc},
      {"other=1", std::nullopt}, {"other=1", std::nullopt},   {"PHPSESSID=abc123", abc},
      {std::nullopt, std::nullopt}, {"PHPSESSID=abc123", abc}, {"a=1; PHPSESSID=zz9", zz9},
      {"a=1; PHPSESSID=zz9", zz9}, {"PHPSESSID=ab", ab},      {std::nullopt, std::nullopt},
      {"PHPSESSID=ab", ab},
  };
  for (std::size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE(std::to_string(i) + ": " + turns[i].first.value_or("<absent>"));
    EXPECT_EQ(phpSessionIdHash(turns[i].first), turns[i].second);
  }

  // Sessions of several threads asking at once, each about its own cookies in turn.
  const std::vector<std::pair<std::string, std::optional<std::string>>> perThread[] = {
      {{"PHPSESSID=abc123", abc}, {"other=1", std::nullopt}},
      {{"PHPSESSID=ab", ab}, {"a=1; PHPSESSID=zz9", zz9}},
      {{"a=1; PHPSESSID=zz9", zz9}, {"PHPSESSID=abc123", abc}},
  };
  std::vector<test::Pending<int>> runs;
  for (const auto& own : perThread) {
    runs.push_back(test::startDetached([own] {
      int wrong = 0;
      for (int i = 0; i < 3000; ++i) {
        const auto& [cookie, id] = own[static_cast<std::size_t>(i % 2)];
        if (phpSessionIdHash(cookie) != id) ++wrong;
      }
      return wrong;
    }));
  }
  for (const auto& run : runs) EXPECT_EQ(run.await("a thread asking about its cookies"), 0);

  // Requests that bring these cookies one after the other, each twice: a request's session id is always
  // that of its own cookie.
  RefType ref;
  for (int round = 0; round < 2; ++round) {
    for (const auto& [cookie, id] : cases) {
      SCOPED_TRACE(cookie.value_or("<absent>"));
      ref.refOther.connection.connCookie = cookie;
      EXPECT_EQ(getSessionId(ref), id);
      EXPECT_EQ(getSessionId(ref), id);
    }
  }
}

TEST(GetEnvMaybeTest, ExactCaseAndReadAnew) {
  test::ScopedEnv upper("TAVIX_PORT", std::nullopt);
  test::ScopedEnv lower("tavix_port", "8081");
  EXPECT_EQ(getEnvMaybe("TAVIX_PORT"), std::nullopt);
  EXPECT_EQ(getEnvMaybe("tavix_port"), "8081");
  {
    test::ScopedEnv set("TAVIX_PORT", "9000");
    EXPECT_EQ(getEnvMaybe("TAVIX_PORT"), "9000");
  }
  EXPECT_EQ(getEnvMaybe("TAVIX_PORT"), std::nullopt);
  test::ScopedEnv empty("TAVIX_UTIL_TEST_EMPTY", "");
  EXPECT_EQ(getEnvMaybe("TAVIX_UTIL_TEST_EMPTY"), "");
}

}  // namespace
}  // namespace tavix::qel::util
