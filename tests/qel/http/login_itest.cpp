// The challenge-response login against the fake game server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/http/http.hpp"
#include "qel/util/util.hpp"
#include "support/deadline.hpp"
#include "support/fake_game_server.hpp"
#include "support/temp_dir.hpp"

namespace tavix::qel::http {
namespace {

using test::FakeGameServer;
using test::FakeResponse;

// Runs loginWithChallenge against a local fake server: it fetches the front page, reads the hidden
// challenge, posts an answer derived from this hash and returns the cookies joined as one string.
// Tests set the routes first, call login(), then inspect the result and the recorded requests.
const std::string kHash = "5f4dcc3b5aa765d61d8327deb882cf99";

FakeResponse frontPage(const std::string& fields) {
  return FakeResponse::html("<html><form action=login.php method=post>" + fields + "</form></html>");
}

class LoginTest : public ::testing::Test {
 protected:
  // Passes on the joined cookies, or nullopt when the answer set none; exceptions reach the test.
  // The lambda copies the URI, so it uses neither the fixture nor this frame.
  std::optional<std::string> login() {
    test::ConsoleCapture console;
    const Uri server = Uri::parse(game_.baseUri() + "/");
    return test::withDeadline("the login", [server] {
      return loginWithChallenge({"tavix-test-agent", server}, "Some Name", kHash);
    });
  }
  // GoogleTest builds a new fixture for every test, so routes and recorded requests start empty
  // each time.
  FakeGameServer game_;
};

TEST_F(LoginTest, AnswersTheChallengeAndJoinsTheCookies) {
  game_.route("/", FakeResponse::redirect(302, "/front.php"));
  game_.route("/front.php", frontPage("<input type=hidden name=challenge value=\"0a1b2c\"><input name=x>"));
  FakeResponse answer = FakeResponse::redirect(302, "/main.php");
  answer.headers.emplace_back("Set-Cookie", "a=1; path=/");
  answer.headers.emplace_back("X-Other", "1");
  answer.headers.emplace_back("Set-Cookie", "b=2");
  game_.route("/login.php", answer);

  EXPECT_EQ(login(), "a=1; b=2");
  const auto sent = game_.requests();
  ASSERT_EQ(sent.size(), 3u);  // the 302 of the login is not followed
  EXPECT_EQ(sent[2].method, "POST");
  EXPECT_EQ(sent[2].path, "/login.php");
  // The response is the MD5 of hash, colon and challenge, here kHash + ":0a1b2c". Form encoding
  // turns the space in the name into "+".
  EXPECT_EQ(sent[2].body, "loginname=Some+Name&challenge=0a1b2c&response=" + util::md5Hex(kHash + ":0a1b2c") +
                              "&secure=1&loggingin=Yup.");
  for (const auto& r : sent) EXPECT_EQ(r.header("Cookie"), std::nullopt);
}

// A browser keeps one value per cookie name, the last one set; a PHP login that gives the session a
// new id sets PHPSESSID twice.
TEST_F(LoginTest, ALaterCookieOfANameTakesThePlaceOfItsEarlierValue) {
  game_.route("/", frontPage("<input type=hidden name=challenge value=\"0a\">"));
  struct Case {
    std::vector<std::string> setCookies;
    std::string cookie;
  };
  // A replaced value stays at its name's first position: a=1, PHPSESSID=old, b=2, PHPSESSID=new,
  // a=3 gives "a=3; PHPSESSID=new; b=2". An empty value still replaces, and names match whole, so
  // "ab" and "a" stay separate.
  const std::vector<Case> cases = {
      {{"PHPSESSID=old; path=/", "PHPSESSID=new; path=/; HttpOnly"}, "PHPSESSID=new"},
      {{"a=1; path=/", "PHPSESSID=old", "b=2", "PHPSESSID=new", "a=3; HttpOnly"}, "a=3; PHPSESSID=new; b=2"},
      {{"a=", "a=5"}, "a=5"},
      {{"a=5", "a="}, "a="},
      {{"ab=1", "a=2", "b=3"}, "ab=1; a=2; b=3"},
  };
  for (const Case& c : cases) {
    FakeResponse answer = FakeResponse::redirect(302, "/main.php");
    for (const auto& value : c.setCookies) answer.headers.emplace_back("Set-Cookie", value);
    // Routing the same path again swaps the answer for this case; the front page stays as set
    // above.
    game_.route("/login.php", answer);
    EXPECT_EQ(login(), c.cookie) << ::testing::PrintToString(c.setCookies);
  }
}

TEST_F(LoginTest, EmptyChallengeAndAnswerWithoutCookie) {
  // An empty challenge is still answered, by hashing kHash + ":".
  game_.route("/", frontPage("<input type=hidden name=challenge value=\"\">"));
  game_.route("/login.php", FakeResponse::redirect(302, "/login.php?bad=1"));
  EXPECT_EQ(login(), std::nullopt);
  const auto posts = game_.requestsTo("/login.php");
  ASSERT_EQ(posts.size(), 1u);
  // The closing "&" makes the match cover the whole digest.
  EXPECT_NE(posts[0].body.find("&challenge=&response=" + util::md5Hex(kHash + ":") + "&"), std::string::npos);
}

TEST_F(LoginTest, FrontPageWithoutExactlyOneChallengeFailsBeforePosting) {
  // Each of the first four pages departs in one detail from the accepted form: quoted type,
  // attribute order, unquoted value, upper-case hex. The last two hold two challenges and none.
  const std::vector<std::string> pages = {
      "<input type=\"hidden\" name=challenge value=\"ab\">",
      "<input name=challenge type=hidden value=\"ab\">",
      "<input type=hidden name=challenge value=ab>",
      "<input type=hidden name=challenge value=\"AB\">",
      "<input type=hidden name=challenge value=\"ab\"><input type=hidden name=challenge value=\"cd\">",
      "",
  };
  for (const auto& page : pages) {
    game_.route("/", frontPage(page));
    EXPECT_THROW(login(), TavixException) << page;
  }
  // Checked once after the loop, this covers every page.
  EXPECT_TRUE(game_.requestsTo("/login.php").empty());
}

}  // namespace
}  // namespace tavix::qel::http
