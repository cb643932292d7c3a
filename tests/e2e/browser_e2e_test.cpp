// A real browser through the proxy: headless Chromium loads game pages from the proxy's own address
// (the tavix program with the example scripts, the fake game server behind it) and the DOM it ends
// with is checked. The session cookie reaches the browser the way a page can set it, by a script on a
// game page; the login relay is not involved.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "chromium.hpp"
#include "support/game_world.hpp"

namespace tavix::test {
namespace {

// The fake game's way into the session: sets the session cookie for the proxy's address, then goes to
// the page named by the query (the whole query, e.g. "/enter.php?main.php").
FakeResponse enterPage(const RecordedRequest& request) {
  return FakeResponse::html(gamePage(
      "Enter", "<script>document.cookie = '" + std::string(kSessionCookie) + "; path=/'; location.replace('/" +
                   request.query + "');</script>"));
}

class BrowserE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* skip = std::getenv("TAVIX_SKIP_BROWSER");
    if (skip != nullptr && std::string(skip) == "1") GTEST_SKIP() << "TAVIX_SKIP_BROWSER=1";
    // tools/deps installs the browser unless told not to, so its absence here is a fault of the setup.
    ASSERT_TRUE(chromiumAvailable()) << kChromiumPath << " is missing; run tools/deps or set TAVIX_SKIP_BROWSER=1";
    world.game.route("/enter.php", enterPage);
    world.start();
  }

  // The DOM Chromium ends with after loading the proxy's address for `target`.
  std::string domOf(const std::string& target) {
    const DumpedDom dumped = dumpDom("http://127.0.0.1:" + std::to_string(world.port) + target);
    EXPECT_EQ(dumped.exitStatus, 0) << dumped.errors;
    return dumped.dom;
  }

  // The requests the game got for `path` carrying the session cookie.
  std::size_t loggedInRequestsTo(const std::string& path) const {
    const auto requests = world.game.requestsTo(path);
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [](const RecordedRequest& r) {
      auto cookie = r.header("Cookie");
      return cookie && cookie->find(kSessionCookie) != std::string::npos;
    }));
  }

  GameWorld world;
};

TEST_F(BrowserE2e, GamePageShowsThePrintersMark) {
  const std::string dom = domOf("/enter.php?main.php");
  EXPECT_NE(dom.find(kPrinterMark), std::string::npos) << dom;
  EXPECT_NE(dom.find("Welcome to the game."), std::string::npos) << dom;
  // The page went the way of a logged-in session: the game saw the cookie, and intercept.lua ran,
  // which it does only with the character's state loaded.
  EXPECT_GE(loggedInRequestsTo("/main.php"), 1u);
  EXPECT_GE(loggedInRequestsTo("/api.php"), 1u);
  const auto timing = world.logLinesOnceWritten("timing-log.txt", "printing: /main.php");
  EXPECT_TRUE(anyLineContains(timing, "] intercepting: /main.php"));
}

TEST_F(BrowserE2e, FollowsALinkToASecondPage) {
  // The first page follows its relative link by itself once it carries the printer's mark, as a click
  // would; the browser resolves the link against the proxy's address.
  world.game.route("/links.php",
                   FakeResponse::html(gamePage(
                       "Links", "<a id=\"next\" href=\"second.php\">To the second page</a><script>"
                                "if (document.getElementById('tavix-mark')) document.getElementById('next').click();"
                                "</script>")));
  const std::string dom = domOf("/enter.php?links.php");
  EXPECT_NE(dom.find("The second page."), std::string::npos) << dom;
  EXPECT_EQ(dom.find("To the second page"), std::string::npos) << dom;
  EXPECT_NE(dom.find(kPrinterMark), std::string::npos) << dom;

  const auto paths = world.requestedPaths();
  const auto links = std::find(paths.begin(), paths.end(), "GET /links.php");
  ASSERT_NE(links, paths.end());
  EXPECT_NE(std::find(links, paths.end(), "GET /second.php"), paths.end());
  EXPECT_EQ(loggedInRequestsTo("/second.php"), 1u);
  const auto timing = world.logLinesOnceWritten("timing-log.txt", "printing: /second.php");
  EXPECT_TRUE(anyLineContains(timing, "] intercepting: /second.php"));
}

}  // namespace
}  // namespace tavix::test
