// A real browser through the proxy: headless Chromium loads game pages from the proxy's own address
// (the tavix program with the example scripts, the fake game server behind it) and the DOM it ends
// with is checked. The browser logs in as a player does: the game's login form, posted to the proxy's
// /login.php, gives it the game's session cookie through the login relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "chromium.hpp"
#include "support/game_world.hpp"

namespace tavix::test {
namespace {

// The value of a field of a form body ("" when absent).
std::string formValue(const std::string& body, const std::string& name) {
  const std::string lead = name + "=";
  for (std::size_t at = 0; at <= body.size();) {
    const std::size_t end = std::min(body.find('&', at), body.size());
    if (body.compare(at, lead.size(), lead) == 0) return body.substr(at + lead.size(), end - at - lead.size());
    at = end + 1;
  }
  return "";
}

// Text as a DOM dump writes it: "&", "<" and ">" as references.
std::string htmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// The fake game's login. GET: a login form whose page has already answered the challenge (the password
// field is empty) and that submits itself; the page to go to afterwards is the whole query (e.g.
// "/login.php?main.php"). POST: the session cookie and a redirect to that page.
FakeResponse loginPage(const RecordedRequest& request) {
  if (request.method == "POST") {
    FakeResponse answer = FakeResponse::redirect(302, "/" + formValue(request.body, "next"));
    answer.headers.insert(answer.headers.begin(), {"Set-Cookie", std::string(kSessionCookie) + "; path=/"});
    return answer;
  }
  return FakeResponse::html(
      gamePage("Login",
               "<form method=\"post\" action=\"login.php\"><input name=\"loginname\" value=\"Tester\">"
               "<input name=\"password\" type=\"password\" value=\"\"><input name=\"response\" value=\"abc\">"
               "<input name=\"next\" value=\"" +
                   request.query +
                   "\"></form>"
                   "<script>document.forms[0].submit();</script>"));
}

class BrowserE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* skip = std::getenv("TAVIX_SKIP_BROWSER");
    if (skip != nullptr && std::string(skip) == "1") GTEST_SKIP() << "TAVIX_SKIP_BROWSER=1";
    // tools/deps installs the browser unless told not to, so its absence here is a fault of the setup.
    ASSERT_TRUE(chromiumAvailable()) << kChromiumPath << " is missing; run tools/deps or set TAVIX_SKIP_BROWSER=1";
    world.game.route("/login.php", loginPage);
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

TEST_F(BrowserE2e, LogsInThroughTheGamesFormAndTheNextPageIsLoggedIn) {
  const std::string dom = domOf("/login.php?main.php");
  EXPECT_NE(dom.find(kPrinterMark), std::string::npos) << dom;
  EXPECT_NE(dom.find("Welcome to the game."), std::string::npos) << dom;
  // The login form went to the game through the relay, without cookie and with the empty password.
  const auto logins = world.game.requestsTo("/login.php");
  const auto posted =
      std::find_if(logins.begin(), logins.end(), [](const RecordedRequest& r) { return r.method == "POST"; });
  ASSERT_NE(posted, logins.end());
  EXPECT_EQ(posted->body, "loginname=Tester&password=&response=abc&next=main.php");
  EXPECT_EQ(posted->header("Cookie"), std::nullopt);
  // The next page went the way of a logged-in session: the game saw the cookie, and intercept.lua ran,
  // which it does only with the character's state loaded.
  EXPECT_GE(loggedInRequestsTo("/main.php"), 1u);
  EXPECT_GE(loggedInRequestsTo("/api.php"), 1u);
  const auto timing = world.logLinesOnceWritten("timing-log.txt", "printing: /main.php");
  EXPECT_TRUE(anyLineContains(timing, "] intercepting: /main.php"));
}

TEST_F(BrowserE2e, FollowsALinkToASecondPage) {
  // The first page follows its relative link by itself once it carries the printer's mark, as a click
  // would; the browser resolves the link against the proxy's address.
  world.game.route(
      "/links.php",
      FakeResponse::html(gamePage("Links",
                                  "<a id=\"next\" href=\"second.php\">To the second page</a><script>"
                                  "if (document.getElementById('tavix-mark')) document.getElementById('next').click();"
                                  "</script>")));
  const std::string dom = domOf("/login.php?links.php");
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

// An address whose query holds what Chromium leaves unencoded there ("{", "}", "|", "^", the backtick,
// "[", "]", a "%" that starts no escape) loads through the proxy: the game gets those bytes encoded, and
// the scripts get the values the address meant.
TEST_F(BrowserE2e, AnAddressWithCharactersBrowsersLeaveInTheQueryLoads) {
  world.game.route("/a%7Cb%5Ec.php", FakeResponse::html(gamePage("Odd", "An odd address.")));
  // The printer shows the request as the scripts see it: path, query, then the parameters of the
  // requested address (those of the retrieved one follow, the same again).
  world.writeScript("printer.lua", R"(local function html(s)
  return (string.gsub(s, "[&<>]", {["&"] = "&amp;", ["<"] = "&lt;", [">"] = "&gt;"}))
end
return function(input)
  local shown = input.requestpath .. "\n" .. input.requestquery .. "\n"
  for _, p in ipairs(parse_request_param_string(input.raw_input_params)) do
    shown = shown .. p.key .. "=" .. p.value .. "\n"
  end
  return "<html><body><pre>" .. html(shown) .. "</pre></body></html>"
end
)");
  const std::string dom = domOf("/a|b^c.php?x={1}|y^z`w\"q<r>&a[]=1&p=100%&e=%zz&u=\xC3\xA9");

  // Chromium encoded the path's "|" and "^", and the query's double quote, "<", ">" and "é" itself.
  const std::string path = "/a%7Cb%5Ec.php";
  const std::string query = "?x=%7B1%7D%7Cy%5Ez%60w%22q%3Cr%3E&a%5B%5D=1&p=100%25&e=%25zz&u=%C3%A9";
  const auto received = world.game.requestsTo(path);
  ASSERT_EQ(received.size(), 1u) << dom;
  EXPECT_EQ(received[0].target, world.game.baseUri() + path + query);
  const std::string params = "x={1}|y^z`w\"q<r>\na[]=1\np=100%\ne=%zz\nu=\xC3\xA9\n";
  EXPECT_NE(dom.find("<pre>" + htmlText(path + "\n" + query + "\n" + params + params) + "</pre>"), std::string::npos)
      << dom;
}

// What a game page loads from the game's own host, each as the game sends it: a 3x2 PNG, a script that
// holds a body tag in a string (as some libraries do), a style sheet whose first rule counts, JSON with
// markup in a value, and an HTML fragment.
const char kPngBytes[] =
    "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A\x00\x00\x00\x0D\x49\x48\x44\x52"
    "\x00\x00\x00\x03\x00\x00\x00\x02\x08\x02\x00\x00\x00\x12\x16\xF1"
    "\x4D\x00\x00\x00\x10\x49\x44\x41\x54\x78\xDA\x63\x38\x21\x27\x07"
    "\x41\x0C\x70\x16\x00\x41\x00\x06\x19\xD4\x44\xEE\x19\x00\x00\x00"
    "\x00\x49\x45\x4E\x44\xAE\x42\x60\x82";
const std::string kPng(kPngBytes, sizeof kPngBytes - 1);
const std::string kScript =
    "/*! game.js */\n"
    "var frameStart = \"<!doctype html><html><body>\";\n"
    "document.getElementById('scripted').textContent = 'script ran';\n";
const std::string kStyleSheet = "#styled { width: 123px; }\n#other { color: red; }\n";
const std::string kJson = R"({"answer":42,"note":"<body class=\"x\">markup</body>"})";
const std::string kFragment = "<p id=\"inserted\">A fragment.</p>\n";

// A game page without a doctype, as the game's are: its script, image and style sheet, then the JSON and
// the fragment fetched once it has loaded. Each finding is written into the page.
const std::string kResourcesPage =
    "<html><head><title>Resources</title><link rel=\"stylesheet\" href=\"/css/game.css?v=2\"></head>"
    "<body class=\"game\"><div id=\"styled\">styled</div><div id=\"scripted\">not run</div>"
    "<img id=\"picture\" src=\"/images/dot.png\"><div id=\"json\">not fetched</div><div id=\"fragment\"></div>"
    "<div id=\"found\"></div><script src=\"/js/game.js?v=2\"></script><script>\n"
    "window.addEventListener('load', function () {\n"
    "  document.getElementById('found').textContent = 'width ' +\n"
    "      getComputedStyle(document.getElementById('styled')).width + ', picture ' +\n"
    "      document.getElementById('picture').naturalWidth + 'x' + document.getElementById('picture').naturalHeight;\n"
    "  fetch('/data.php?what=answer').then(function (r) { return r.json(); }).then(function (j) {\n"
    "    document.getElementById('json').textContent = 'parsed ' + j.answer;\n"
    "  });\n"
    "  fetch('/fragment.php').then(function (r) { return r.text(); }).then(function (t) {\n"
    "    document.getElementById('fragment').innerHTML = t;\n"
    "  });\n"
    "});\n"
    "</script></body></html>";

// The same style sheet, and a module script, in a page with a doctype (standards mode).
const std::string kStandardsPage =
    "<!DOCTYPE html><html><head><title>Standards</title><link rel=\"stylesheet\" href=\"/css/game.css?v=2\">"
    "<script type=\"module\" src=\"/js/game.js?v=2\"></script></head>"
    "<body><div id=\"styled\">styled</div><div id=\"scripted\">not run</div><div id=\"found\"></div><script>\n"
    "window.addEventListener('load', function () {\n"
    "  document.getElementById('found').textContent = 'width ' +\n"
    "      getComputedStyle(document.getElementById('styled')).width;\n"
    "});\n"
    "</script></body></html>";

// The number of times `part` occurs in `text`.
std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class BrowserResourcesE2e : public BrowserE2e {
 protected:
  void SetUp() override {
    world.game.route("/resources.php", FakeResponse::html(kResourcesPage));
    world.game.route("/standards.php", FakeResponse::html(kStandardsPage));
    world.game.route("/images/dot.png", resource("image/png", kPng));
    world.game.route("/js/game.js", resource("text/javascript", kScript));
    world.game.route("/css/game.css", resource("text/css", kStyleSheet));
    world.game.route("/data.php", resource("application/json", kJson));
    world.game.route("/fragment.php", resource("text/html; charset=UTF-8", kFragment));
    BrowserE2e::SetUp();
  }

  static FakeResponse resource(const std::string& type, const std::string& body) {
    FakeResponse answer;
    answer.headers = {{"Content-Type", type}};
    answer.body = body;
    return answer;
  }

  // The DOM once the page at `target` (after the login) has run its scripts and its fetches came in.
  std::string settledDomOf(const std::string& target) {
    const DumpedDom dumped = dumpDom("http://127.0.0.1:" + std::to_string(world.port) + target,
                                     std::chrono::seconds(90), std::chrono::seconds(5));
    EXPECT_EQ(dumped.exitStatus, 0) << dumped.errors;
    return dumped.dom;
  }
};

TEST_F(BrowserResourcesE2e, AGamePagesOwnScriptImageStyleSheetJsonAndFragmentWork) {
  const std::string dom = settledDomOf("/login.php?resources.php");
  EXPECT_NE(dom.find("<div id=\"scripted\">script ran</div>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<div id=\"found\">width 123px, picture 3x2</div>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<div id=\"json\">parsed 42</div>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<div id=\"fragment\"><p id=\"inserted\">A fragment.</p>\n</div>"), std::string::npos) << dom;
  // One banner: the page's, right after its body tag.
  EXPECT_EQ(occurrences(dom, kPrinterMark), 1u) << dom;
  EXPECT_NE(dom.find("<body class=\"game\">" + std::string(kPrinterMark)), std::string::npos) << dom;
  // Each went the logged-in way, through intercept.lua.
  for (const char* path : {"/images/dot.png", "/js/game.js", "/css/game.css", "/data.php", "/fragment.php"}) {
    EXPECT_EQ(loggedInRequestsTo(path), 1u) << path;
  }
  const auto timing = world.logLinesOnceWritten("timing-log.txt", "printing: /fragment.php");
  EXPECT_TRUE(anyLineContains(timing, "] intercepting: /images/dot.png"));

  // Fetched through the proxy, each comes as the game sent it, byte for byte; the page differs from the
  // game's by the banner after its body tag alone.
  struct Fetched {
    std::string target;
    std::string sent;
  };
  const std::vector<Fetched> fetched = {{"/images/dot.png", kPng},     {"/js/game.js?v=2", kScript},
                                        {"/css/game.css?v=2", kStyleSheet}, {"/data.php?what=answer", kJson},
                                        {"/fragment.php", kFragment}};
  for (const Fetched& f : fetched) {
    SCOPED_TRACE(f.target);
    const auto answer = world.get(f.target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body(), f.sent);
  }
  const auto page = world.get("/resources.php");
  ASSERT_TRUE(page);
  const std::string body = page->body();
  const std::string tag = "<body class=\"game\">";
  const std::size_t tagEnd = kResourcesPage.find(tag) + tag.size();
  ASSERT_TRUE(body.starts_with(kResourcesPage.substr(0, tagEnd) + std::string(kPrinterMark))) << body;
  const std::size_t markEnd = body.find("</div>", tagEnd) + std::string("</div>").size();
  EXPECT_EQ(body.substr(markEnd), kResourcesPage.substr(tagEnd)) << body;
}

// Every answer reaches the browser as an HTML page of UTF-8 text, without the game's own headers. In a
// page with a doctype, Chromium then ignores a style sheet and runs no module script.
TEST_F(BrowserResourcesE2e, APageWithADoctypeGetsNeitherItsStyleSheetNorItsModuleScript) {
  const std::string dom = settledDomOf("/login.php?standards.php");
  EXPECT_NE(dom.find("<div id=\"scripted\">not run</div>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<div id=\"found\">width "), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<div id=\"found\">width 123px</div>"), std::string::npos) << dom;
  EXPECT_EQ(world.game.requestsTo("/css/game.css").size(), 1u);
  EXPECT_EQ(world.game.requestsTo("/js/game.js").size(), 1u);
  const auto css = world.get("/css/game.css?v=2");
  ASSERT_TRUE(css);
  EXPECT_NE(css->head().find("Content-Type: text/html; charset=UTF-8"), std::string::npos) << css->head();
}

}  // namespace
}  // namespace tavix::test
