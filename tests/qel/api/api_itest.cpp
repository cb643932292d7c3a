// The status answer, inventory, raw pages, item data and player lookup through a real session
// worker against the fake game server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "qel/api/api.hpp"
#include "qel/http/http.hpp"
#include "qel/http/test_session.hpp"
#include "qel/util/util.hpp"
#include "support/deadline.hpp"
#include "support/fake_game_server.hpp"
#include "support/temp_dir.hpp"

namespace tavix::qel::api {
namespace {

using namespace std::chrono_literals;
using test::FakeGameServer;
using test::FakeResponse;
using test::RecordedRequest;
using test::TestSession;
using test::withDeadline;

// Limits how long the fake server holds back a status answer, so a test that stops early does not
// leave the handler blocked for good.
constexpr auto kDeadline = 10s;

// An /api.php status answer whose character name counts the loads.
FakeResponse statusAnswer(int load, const std::string& inventory = R"({"25":"3","1438":2})") {
  // The members mix numbers and numeric texts, as in "turnsplayed":"100" beside "ascensions":2, so
  // both readings are used. The space and the ampersand in pwd would break a query that was not
  // encoded.
  return FakeResponse::json(R"({"status":{"name":"Hero )" + std::to_string(load) +
                            R"(","pwd":"p w&d","turnsplayed":"100","ascensions":2,"daysthisrun":5},"inventory":)" +
                            inventory + "}");
}

// The fake server answers status queries with a name built from a counter, so a test can tell from
// "Hero 1" or "Hero 2" which load it is reading. Member order matters: the handlers use loads_ and
// the session needs the server's address, so the session is destroyed first and the counter last.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest() : session_(game_.baseUri()) {
    game_.route("/api.php", [this](const RecordedRequest& r) {
      // Only status queries raise the counter; other /api.php queries get an empty object unless a
      // test sets its own route.
      if (r.query.rfind("what=status", 0) == 0) return statusAnswer(++loads_);
      return FakeResponse::json("{}");
    });
    game_.route("/main.php", FakeResponse::html("main"));
  }
  const RefType& ref() const { return session_.ref; }
  // A page fetch with a status refresh, as the page stage makes it.
  void refreshStatus() {
    // The last argument asks for the status refresh. Only the page part of the result is awaited,
    // so the status load may still be running when this returns; getApiInfo waits for it.
    withDeadline("/main.php with a status refresh",
                 qel::http::httpRequest(ref(), Uri::parse("/main.php"), std::nullopt, true).first);
  }
  // The character name of the current status load.
  std::string apiName() const {
    return withDeadline("the current status load", [r = ref()] { return getApiInfo(r).apiName(); });
  }
  std::string rawText(std::string url) const {
    return withDeadline(url, [r = ref(), url] { return rawGetPageText(url, r); });
  }

  std::atomic<int> loads_{0};
  FakeGameServer game_;
  TestSession session_;
};

TEST_F(ApiTest, StatusRecordAndInventoryOfTheCurrentLoad) {
  refreshStatus();
  const ApiInfo info = withDeadline("the current status load", [r = ref()] { return getApiInfo(r); });
  EXPECT_EQ(info.apiName(), "Hero 1");
  EXPECT_EQ(info.apiTurnsPlayed(), 100);
  // The answer says 2 ascensions, and the record gives the one in progress, 2 + 1 = 3.
  EXPECT_EQ(info.apiAscension(), 3);
  EXPECT_EQ(info.apiDaysThisRun(), 5);
  EXPECT_EQ(info.apiPwd(), "p w&d");
  EXPECT_EQ(getStatusObject(ref())["name"], "Hero 1");
  // The pairs keep the order of the answer. Sorting the keys as text would put "1438" before "25".
  EXPECT_EQ(getInventoryCounts(ref()), (std::vector<std::pair<std::int64_t, std::int64_t>>{{25, 3}, {1438, 2}}));
}

TEST_F(ApiTest, InventoryForms) {
  struct Case {
    const char* inventory;
    std::vector<std::pair<std::int64_t, std::int64_t>> counts;
    std::string failure;
  };
  // Counts may be numbers or numeric texts, and halves round to the even neighbour: 1.5 gives 2,
  // 2.5 gives 2 and "0x10" gives 16. One bad key or count fails the whole inventory, where a null
  // count gives a message of its own naming the item.
  const std::vector<Case> cases = {
      {"{}", {}, ""},
      {R"({"7":1.5,"3":"0x10","-1":2.5})", {{7, 2}, {3, 16}, {-1, 2}}, ""},
      {R"({"x":1})", {}, "Internal error: read_e error: for type Maybe Integer: (\"x\",Nothing)"},
      {R"({"1":"many"})", {}, "Internal error: read_e error: for type Maybe Integer: (\"many\",Nothing)"},
      {R"({"1":null})", {}, "Internal error: Error parsing API inventory count of 1"},
      {R"([1])", {}, "Internal error: API answer without inventory object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inventory);
    // A mailbox filled beforehand takes the place of the session's current one, so the reader
    // finds its answer at once and no request is needed. Each case gets a new one.
    StatusMailbox box;
    box.tryPut(std::make_shared<const Json>(Json::parse(std::string(R"({"status":{},"inventory":)") + c.inventory + "}")));
    refSessionData(ref()).apiStatusBoxRef.set(box);
    try {
      EXPECT_EQ(getInventoryCounts(ref()), c.counts);
      // Reached when the reading succeeded, so a case that should have failed is reported here.
      EXPECT_EQ(c.failure, "");
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.failure);
    }
  }
}

TEST_F(ApiTest, ReadersOfARunningLoadAllWaitForTheSameAnswer) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  game_.route("/api.php", [this, released](const RecordedRequest&) {
    // The handler holds the status answer until the test releases it, which keeps the load running
    // while both readers start.
    released.wait_for(kDeadline);
    return statusAnswer(++loads_);
  });
  auto pending = qel::http::queueHttpRequest(ref(), Uri::parse("/main.php"), std::nullopt, true);
  auto first = test::startDetached([r = ref()] { return getApiInfo(r).apiName(); });
  auto second = test::startDetached([r = ref()] { return getApiInfo(r).apiName(); });
  // A reader that did not wait would finish or fail within this time. It has to be checked before
  // the release below.
  EXPECT_FALSE(first.finishedWithin(50ms));
  release.set_value();
  EXPECT_EQ(first.await("the first reader of the status load"), "Hero 1");
  // The counter moves with each load, so a second reader that had started its own would see "Hero
  // 2".
  EXPECT_EQ(second.await("the second reader of the status load"), "Hero 1");
  EXPECT_EQ(withDeadline("/main.php", pending.page).body, "main");
}

TEST_F(ApiTest, RawPagesCheckWhereTheRequestEnded) {
  game_.route("/actionbar.php", FakeResponse::redirect(302, "/login.php"));
  game_.route("/maintained.php", FakeResponse::redirect(302, "/maint.php"));
  game_.route("/dead.php", FakeResponse::redirect(302, "/afterlife.php"));
  // The redirect targets answer with ordinary pages, so each request succeeds as HTTP and the
  // final path alone decides the outcome.
  for (const char* page : {"/login.php", "/maint.php", "/afterlife.php"}) game_.route(page, FakeResponse::html(page));

  for (const char* url : {"/actionbar.php", "/maintained.php"}) {
    try {
      // rawGetPage returns an action, and the second pair of parentheses runs it and waits for the
      // body. Ending at the login or maintenance page counts as not being logged in.
      withDeadline(url, [r = ref(), url] { return rawGetPage(url, r)(); });
      FAIL() << url;
    } catch (const TavixException& e) {
      EXPECT_EQ(e.kind(), TavixException::Kind::NotLoggedInException) << url;
    }
  }
  // Capturing starts after the loop above, so the lines compared below belong to the afterlife
  // case alone.
  test::ConsoleCapture console;
  try {
    rawText("/dead.php?x=1");
    FAIL() << "ending at the afterlife passed";
  } catch (const TavixException& e) {
    // An end at some other path is a mismatch, not a lost login. The message gives the requested
    // URL with its query and the full address received.
    EXPECT_EQ(e.kind(), TavixException::Kind::UrlMismatchException);
    EXPECT_EQ(std::string(e.what()), "Error loading URL: /dead.php?x=1, received: " + game_.baseUri() + "/afterlife.php");
  }
  EXPECT_EQ(console.lines(), std::vector<std::string>{"got uri: " + game_.baseUri() +
                                                      "/afterlife.php when raw-getting /dead.php?x=1"});
}

TEST_F(ApiTest, OnlyThePathIsCompared) {
  game_.route("/api.php", [](const RecordedRequest& r) {
    // The redirect changes the query but stays on /api.php, so the answer is accepted although the
    // final address differs from the requested one.
    if (r.query == "what=item") return FakeResponse::redirect(302, "/api.php?what=other");
    return FakeResponse::json(R"({"answer":")" + r.query + R"("})");
  });
  EXPECT_EQ(rawText("/api.php?what=item"), R"({"answer":"what=other"})");
}

TEST_F(ApiTest, RawTextKeepsEveryByte) {
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes += static_cast<char>(c);
  game_.route("/bytes.php", FakeResponse::html(bytes));
  BodyAction body = rawGetPage("/bytes.php", ref());
  EXPECT_EQ(withDeadline("/bytes.php", body), bytes);
  EXPECT_EQ(withDeadline("/bytes.php again", body), bytes);  // the action can run again without a second request
  EXPECT_EQ(game_.requestsTo("/bytes.php").size(), 1u);
}

TEST_F(ApiTest, RawPostRefreshesTheStatusBehindIt) {
  game_.route("/actionbar.php", [](const RecordedRequest& r) { return FakeResponse::json(R"({"posted":")" + r.body + R"("})"); });
  refreshStatus();
  // Waits until the first status load is complete. This places its /api.php request before the
  // post in the order checked below.
  ASSERT_EQ(apiName(), "Hero 1");

  const FormFields form{{"action", "set"}, {"for", "tavix"}};
  EXPECT_EQ(withDeadline("the post to /actionbar.php", [r = ref(), form] { return rawPostPage("/actionbar.php", form, r); }),
            R"({"posted":"action=set&for=tavix"})");
  // The post starts a new status load, and a reader that comes after it waits for that load
  // instead of getting the old record.
  EXPECT_EQ(apiName(), "Hero 2");
  std::vector<std::string> order;
  for (const auto& r : game_.requests()) order.push_back(r.method + " " + r.path);
  // Two status requests in total: reading the name sends none, since it uses the load that a page
  // or post has started.
  EXPECT_EQ(order, (std::vector<std::string>{"GET /main.php", "GET /api.php", "POST /actionbar.php", "GET /api.php"}));
}

TEST_F(ApiTest, ItemDataFromTheApi) {
  game_.route("/api.php", [](const RecordedRequest& r) {
    // Of the ids used here, only 13 matches this text. For the others the name is built from what
    // follows the last '=', so id=4711 gives "item 4711".
    if (r.query.find("id=13") != std::string::npos) return FakeResponse::html("<html>not json</html>");
    return FakeResponse::json(R"({"name":"item )" + r.query.substr(r.query.rfind('=') + 1) + R"("})");
  });
  // The three requests are queued before any result is awaited, and the checks on sent below rely
  // on their arriving in this order.
  auto item = getApiItemInfo(4711, ref());
  auto negative = getApiItemInfo(-3, ref());
  auto broken = getApiItemInfo(13, ref());
  EXPECT_EQ(withDeadline("item 4711", item)["name"], "item 4711");
  EXPECT_EQ(withDeadline("item -3", negative)["name"], "item -3");
  try {
    // A body that is not JSON fails when its own result is read, so the items before it are
    // unaffected.
    withDeadline("item 13", broken);
    FAIL() << "an answer that is not JSON was read";
  } catch (const TavixException& e) {
    EXPECT_EQ(e.kind(), TavixException::Kind::ApiPageException);
  }
  const auto sent = game_.requestsTo("/api.php");
  ASSERT_EQ(sent.size(), 3u);
  // The spaces in the value of "for" must arrive as plus signs.
  EXPECT_EQ(sent[0].query, "what=item&for=tavix+" + std::string(util::versionString) + "+by+Ostrik&format=json&id=4711");
  EXPECT_EQ(sent[1].query.substr(sent[1].query.rfind('&')), "&id=-3");
  EXPECT_FALSE(std::ifstream("DEBUG-invalid-api-result.json").good());
}

TEST_F(ApiTest, PlayerIdOnlyFromExactlyOneLink) {
  const std::string link = R"(<a target=mainpane href="showplayer.php?who=)";
  game_.route("/submitnewchat.php", [link](const RecordedRequest& r) {
    const auto decoded = util::uriParams(Uri::parse("/?" + r.query));
    // The expected query has two pairs, pwd and then graf, so the chat line is the second. Any
    // other shape leaves graf empty and gets the unknown-player answer.
    const std::string graf = decoded && decoded->size() == 2 ? (*decoded)[1].second : "";
    if (graf == "/whois One Link") return FakeResponse::html("<b>" + link + "1234\">One Link</a> (#1234)</b>");
    if (graf == "/whois Two") return FakeResponse::html(link + "1\">a</a>" + link + "2\">b</a>");
    return FakeResponse::html("<font color=green>Unknown player.</font>");
  });
  // The chat request carries the pwd of the status record, so a status load has to be started
  // first.
  refreshStatus();
  auto playerId = [this](std::string name) {
    return withDeadline("the whois of " + name, [r = ref(), name] { return findPlayerId(name, r); });
  };
  EXPECT_EQ(playerId("One Link"), 1234);
  // Two links leave it open which player is meant, so the lookup gives no id instead of taking the
  // first.
  EXPECT_EQ(playerId("Two"), std::nullopt);
  EXPECT_EQ(playerId("Nobody/#?&"), std::nullopt);

  const auto sent = game_.requestsTo("/submitnewchat.php");
  ASSERT_EQ(sent.size(), 3u);
  // Decoding the query must give back the name with its '#', '?' and '&' intact. Unencoded, the
  // ampersand would start a further pair and the '#' would end the query.
  EXPECT_EQ(util::uriParams(Uri::parse("/?" + sent[2].query)),
            (std::optional<FormFields>(FormFields{{"pwd", "p w&d"}, {"graf", "/whois Nobody/#?&"}})));
}

}  // namespace
}  // namespace tavix::qel::api
