// Request targets as browsers send them: the bytes a URI may not hold where they stand are
// percent-encoded before the request line is read, so the request is read as the browser meant it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/http_lowlevel/message_reader.hpp"

namespace tavix::qel::http_lowlevel {
namespace {

// The URI of "GET <target> HTTP/1.1" as the head parser reads it, or its printed error.
std::string readTarget(const std::string& target) {
  auto head = parseRequestHead({"GET " + target + " HTTP/1.1\r\n", "\r\n"});
  if (isError(head)) return printConnError(std::get<ConnError>(head));
  return std::get<1>(std::get<1>(head)).text();
}

TEST(BrowserTarget, BytesNotAllowedWhereTheyStandAreEncoded) {
  struct Case {
    std::string target;
    std::string uri;
  };
  const std::vector<Case> cases = {
      // What Chromium sent for two addresses: the path's "|" and "^" it encoded itself, the query's not.
      {"/a%7Cb%5Ec.php?x={1}|y^z`w%22q%3Cr%3E", "/a%7Cb%5Ec.php?x=%7B1%7D%7Cy%5Ez%60w%22q%3Cr%3E"},
      {"/a.php?x=100%&y=%zz&z=%C3%A9", "/a.php?x=100%25&y=%25zz&z=%C3%A9"},
      {"/main.php?x={1}|2", "/main.php?x=%7B1%7D%7C2"},
      {"/main.php?q=a^b`c", "/main.php?q=a%5Eb%60c"},
      {"/main.php?a=[1]", "/main.php?a=%5B1%5D"},
      {"/main.php?a[]=1&a[]=2", "/main.php?a%5B%5D=1&a%5B%5D=2"},
      {"/main.php?a=100%", "/main.php?a=100%25"},
      {"/main.php?a=%zz", "/main.php?a=%25zz"},
      {"/main.php?a=%4", "/main.php?a=%254"},
      {"/main.php?a=%4g%", "/main.php?a=%254g%25"},
      {"/main.php?z=\xC3\xA9&b=\x80\xFF", "/main.php?z=%C3%A9&b=%80%FF"},
      {"/main.php?q=\"<x>\\", "/main.php?q=%22%3Cx%3E%5C"},
      {"/a|b^c/[d]{e}.php", "/a%7Cb%5Ec/%5Bd%5D%7Be%7D.php"},
      {"<bad>", "%3Cbad%3E"},
      {"/p#[x]", "/p#%5Bx%5D"},
      // Brackets around an IP literal are the authority's own; elsewhere in the same target they are not.
      // (The parser writes an IPv6 address in full.)
      {"http://[::1]:8080/p[1]?a=[1]", "http://[0000:0000:0000:0000:0000:0000:0000:0001]:8080/p%5B1%5D?a=%5B1%5D"},
      {"//[::1]/p?a=[1]", "//[0000:0000:0000:0000:0000:0000:0000:0001]/p?a=%5B1%5D"},
      {"http:///[x]", "http:///%5Bx%5D"},
      {"http:[x]", "http:%5Bx%5D"},
      {"http://h/a|b?x={1}", "http://h/a%7Cb?x=%7B1%7D"},
  };
  for (const Case& c : cases) EXPECT_EQ(readTarget(c.target), c.uri) << c.target;
}

TEST(BrowserTarget, AllowedBytesAndEscapesStayAsTheyAre) {
  const std::vector<std::string> targets = {
      "/main.php?x=%7B1%7D%7C2",
      "/main.php?a='x'",
      "/main.php?a=%C3%A9",
      "/main.php?a=%c3%a9",  // an escape keeps its case
      "/main.php?a=%25zz",
      "/~user/a-b_c.d/!$&'()*+,;=:@?a=1&b=!$'()*+,;=:@/?",
      "/%2F%2Fh/x",
      "http://user@h:80/p?q",
      "*",
      "h:80",
  };
  for (const auto& target : targets) EXPECT_EQ(readTarget(target), target);
}

TEST(BrowserTarget, ATargetWithAControlByteIsStillRefusedAsSent) {
  const std::vector<std::string> targets = {
      std::string("/a\x01{b}"),
      std::string("/main.php?a=[\x7F]"),
      std::string("/main.php?a=\x1F|"),
      std::string("/p?a=\0", 6),
      // Bytes that are not on the list stay, and still make no URI.
      "/p#a#b",
      "http://h[1]/p",
      "http://[::1/p",
  };
  for (const auto& target : targets) {
    const std::string line = "GET " + target + " HTTP/1.1\r\n";
    auto head = parseRequestHead({line, "\r\n"});
    ASSERT_TRUE(isError(head)) << target;
    EXPECT_EQ(printConnError(std::get<ConnError>(head)),
              printConnError(ConnError::parse("parseRequestHead", "Request command line parse failure: " + line)))
        << target;
  }
}

}  // namespace
}  // namespace tavix::qel::http_lowlevel
