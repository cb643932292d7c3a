// Queued requests through a real session worker against the fake game server: status mailboxes and
// the /api.php load behind a page, redirects through the worker and around it, the HTTP log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/http/http.hpp"
#include "qel/http_lowlevel/tcp.hpp"
#include "qel/http_lowlevel/warm_connections.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/util/printed_value.hpp"
#include "support/deadline.hpp"
#include "support/fake_game_server.hpp"
#include "support/temp_dir.hpp"
#include "test_session.hpp"

namespace tavix::qel::http {
namespace {

namespace hl = qel::http_lowlevel;

using namespace std::chrono_literals;
using test::FakeGameServer;
using test::FakeResponse;
using test::RecordedRequest;
using test::TestSession;
using test::withDeadline;

constexpr auto kDeadline = 10s;
const char* kStatus = R"({"status":{"name":"Hero","turnsplayed":"12"},"inventory":{}})";

std::vector<std::string> requestLines(const FakeGameServer& server) {
  std::vector<std::string> lines;
  for (const RecordedRequest& r : server.requests()) lines.push_back(r.method + " " + r.path);
  return lines;
}

Json waitForStatus(const StatusMailbox& box) { return *test::awaitMailbox("a status load", box); }

// The page of a queued request, waited for within the deadline.
Page pageOf(const FetchAction& page) { return withDeadline("a queued request's page", page); }

// The failure a mailbox holds, as its display text.
std::string statusFailure(const StatusMailbox& box) {
  try {
    waitForStatus(box);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

class QueuedRequestTest : public ::testing::Test {
 protected:
  QueuedRequestTest() : session_(game_.baseUri()) {
    game_.route("/main.php", FakeResponse::html("<html>main</html>"));
    game_.route("/api.php", FakeResponse::json(kStatus));
  }
  const RefType& ref() const { return session_.ref; }
  const SessionDataType& sessionData() const { return refSessionData(session_.ref); }

  FakeGameServer game_;
  TestSession session_;
};

TEST_F(QueuedRequestTest, RefreshingGetInstallsNewMailboxAndLoadsStatusBehindThePage) {
  // The status load is held until the test has seen that readers of the new mailbox wait for it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  game_.route("/api.php", [released](const RecordedRequest&) {
    released.wait_for(kDeadline);
    return FakeResponse::json(kStatus);
  });
  const StatusMailbox before = sessionData().apiStatusBoxRef.get();

  QueuedRequest request = queueHttpRequest(ref(), Uri::parse("/main.php"), std::nullopt, true);
  const StatusMailbox current = sessionData().apiStatusBoxRef.get();
  EXPECT_FALSE(current.sameMailbox(before));

  Page page = pageOf(request.page);
  EXPECT_EQ(page.body, "<html>main</html>");
  EXPECT_EQ(page.uri.text(), game_.baseUri() + "/main.php");
  EXPECT_EQ(page.headers, (Headers{{"Content-Type", "text/html"}, {"Content-Length", "17"}}));
  EXPECT_TRUE(request.statusBox().sameMailbox(current));
  EXPECT_FALSE(current.readFor(50ms).has_value());
  EXPECT_EQ(sessionData().lastApiStatus.get(), nullptr);

  release.set_value();
  EXPECT_EQ(waitForStatus(current), Json::parse(kStatus));
  ASSERT_NE(sessionData().lastApiStatus.get(), nullptr);
  EXPECT_EQ(*sessionData().lastApiStatus.get(), Json::parse(kStatus));
  ASSERT_TRUE(sessionData().lastApiStatusResult.get().has_value());
  EXPECT_FALSE(sessionData().lastApiStatusResult.get()->error);

  EXPECT_EQ(requestLines(game_), (std::vector<std::string>{"GET /main.php", "GET /api.php"}));
  const std::vector<RecordedRequest> sent = game_.requests();
  EXPECT_EQ(sent[1].target, game_.baseUri() + apiStatusUri().text());
  EXPECT_EQ(sent[1].header("Cookie"), "PHPSESSID=abc123");
  EXPECT_EQ(sent[0].header("User-Agent"), "tavix-test-agent");

  ASSERT_TRUE(session_.waitForHttpLogLines(2));
  const auto lines = session_.httpLogLines();
  EXPECT_EQ(test::httpLogMessage(lines[0]), "/main.php");
  EXPECT_EQ(test::httpLogMessage(lines[1]), apiStatusUri().text());
  EXPECT_EQ(lines[0].substr(0, 1), "[");
  EXPECT_NE(lines[0].find("] s ["), std::string::npos);
}

TEST_F(QueuedRequestTest, RefreshingPostWithRelativeRedirectLoadsStatusTwice) {
  // The game answers only once the test has seen the first mailbox: the redirect installs the next.
  Mailbox<bool> firstSeen;
  game_.route("/act.php", [firstSeen](const RecordedRequest&) {
    (void)firstSeen.readFor(std::chrono::seconds(10));
    FakeResponse r = FakeResponse::redirect(302, "/main.php");
    r.headers.emplace_back("X-Other", "dropped");
    r.headers.emplace_back("Set-Cookie", "a=1; path=/");
    return r;
  });
  const StatusMailbox before = sessionData().apiStatusBoxRef.get();
  const FormFields form{{"name", "value"}, {"password", "hunter2"}};

  QueuedRequest request = queueHttpRequest(ref(), Uri::parse("/act.php"), form, true);
  const StatusMailbox first = sessionData().apiStatusBoxRef.get();
  firstSeen.tryPut(true);
  Page page = pageOf(request.page);
  const StatusMailbox second = request.statusBox();

  EXPECT_FALSE(first.sameMailbox(before));
  EXPECT_FALSE(second.sameMailbox(first));
  EXPECT_TRUE(second.sameMailbox(sessionData().apiStatusBoxRef.get()));
  EXPECT_EQ(waitForStatus(first), Json::parse(kStatus));
  EXPECT_EQ(waitForStatus(second), Json::parse(kStatus));

  EXPECT_EQ(page.body, "<html>main</html>");
  EXPECT_EQ(page.uri.text(), game_.baseUri() + "/main.php");
  EXPECT_EQ(page.headers, (Headers{{"Location", "/main.php"},
                                   {"Set-Cookie", "a=1; path=/"},
                                   {"Content-Type", "text/html"},
                                   {"Content-Length", "17"}}));
  EXPECT_EQ(requestLines(game_),
            (std::vector<std::string>{"POST /act.php", "GET /api.php", "GET /main.php", "GET /api.php"}));
  EXPECT_EQ(game_.requests()[0].body, "name=value&password=hunter2");

  ASSERT_TRUE(session_.waitForHttpLogLines(4));
  std::vector<std::string> messages;
  for (const auto& line : session_.httpLogLines()) messages.push_back(test::httpLogMessage(line));
  EXPECT_EQ(messages, (std::vector<std::string>{R"(/act.php [("name","value"),("password","********")])",
                                                apiStatusUri().text(), "/main.php", apiStatusUri().text()}));
}

// Nobody runs either action: the request still goes to the game, writes its HTTP-log line and moves
// the connection's end time, and the status load behind it fills the new mailbox.
TEST_F(QueuedRequestTest, ARequestNobodyWaitsForIsFinishedAllTheSame) {
  const UtcTime before = refConnection(ref()).connLastRequestEnd.get();
  {
    QueuedRequest ignored = queueHttpRequest(ref(), Uri::parse("/main.php"), std::nullopt, true);
  }
  const StatusMailbox current = sessionData().apiStatusBoxRef.get();
  EXPECT_EQ(waitForStatus(current), Json::parse(kStatus));
  ASSERT_TRUE(session_.waitForHttpLogLines(2));
  const auto lines = session_.httpLogLines();
  EXPECT_EQ(test::httpLogMessage(lines[0]), "/main.php");
  EXPECT_EQ(test::httpLogMessage(lines[1]), apiStatusUri().text());
  EXPECT_GT(refConnection(ref()).connLastRequestEnd.get(), before);
  EXPECT_EQ(requestLines(game_), (std::vector<std::string>{"GET /main.php", "GET /api.php"}));
}

// Within a WaitsAtOnce scope the request queued next is kept for its waiter, who sends it in its own
// thread; a scope that ends without waiting hands it to the worker. Either way the page, the HTTP log,
// the requests the game sees and the status load behind a refreshing request are as without a scope.
TEST_F(QueuedRequestTest, ARequestQueuedInAWaitsAtOnceScopeIsSentByItsWaiterOrElseByTheWorker) {
  game_.route("/hop.php", FakeResponse::redirect(302, "/main.php"));
  const std::string api = apiStatusUri().text();
  struct Case {
    const char* name;
    const char* path;
    bool refresh;
    bool waitsInScope;
    std::vector<std::string> requests;  // what the game receives, in order
    std::vector<std::string> logged;    // the HTTP-log messages, in order
  };
  const std::vector<Case> cases = {
      {"waited for", "/main.php", false, true, {"GET /main.php"}, {"/main.php"}},
      {"refreshing, waited for", "/main.php", true, true, {"GET /main.php", "GET /api.php"}, {"/main.php", api}},
      {"not waited for", "/main.php", false, false, {"GET /main.php"}, {"/main.php"}},
      {"refreshing, not waited for", "/main.php", true, false, {"GET /main.php", "GET /api.php"}, {"/main.php", api}},
      {"redirected, refreshing, waited for", "/hop.php", true, true,
       {"GET /hop.php", "GET /api.php", "GET /main.php", "GET /api.php"}, {"/hop.php", api, "/main.php", api}},
      {"redirected, not waited for", "/hop.php", false, false, {"GET /hop.php", "GET /main.php"},
       {"/hop.php", "/main.php"}},
  };
  std::size_t loggedBefore = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The worker may still be finishing the last case's status load after its request went out; a
    // request is kept for its waiter only when the worker is idle.
    ASSERT_TRUE(test::eventually([&] { return refConnection(ref()).connRequestChan.idle(); }, kDeadline));
    game_.clearRequests();
    // What the queuing thread leaves: the request, the status mailbox it installed, its own thread and,
    // when it waited in the scope, the page.
    struct Queuer {
      QueuedRequest request;
      StatusMailbox status;
      std::thread::id thread;
      std::optional<Page> page;
    };
    Mailbox<bool> queued, go;
    Mailbox<std::thread::id> filler;  // the thread that put the game's answer into the reply
    test::Pending<Queuer> run = test::startDetached([r = ref(), c, queued, go, filler] {
      WaitsAtOnce waiting;
      Queuer out{queueHttpRequest(r, Uri::parse(c.path), std::nullopt, c.refresh),
                 refSessionData(r).apiStatusBoxRef.get(), std::this_thread::get_id(), std::nullopt};
      out.request.whenReplied([filler] { filler.tryPut(std::this_thread::get_id()); });
      queued.tryPut(true);
      (void)go.readFor(kDeadline);
      if (c.waitsInScope) out.page = out.request.page();
      return out;
    });
    test::awaitMailbox("the request queued", queued);
    // Kept: nothing goes out while the queuing thread has not waited yet.
    EXPECT_FALSE(game_.waitForRequests(1, 200ms));
    go.tryPut(true);
    Queuer queuer = run.await("the queuing thread");

    if (c.waitsInScope) {
      const std::thread::id answeredBy = test::awaitMailbox("the thread that filled the reply", filler);
      // Sent by its waiter in its own thread.
      EXPECT_EQ(answeredBy, queuer.thread);
      ASSERT_TRUE(queuer.page.has_value());
    } else {
      // Handed to the worker when the scope ended, it goes out with nobody waiting; the page can be had
      // from anywhere afterwards.
      EXPECT_TRUE(game_.waitForRequests(1, kDeadline));
      EXPECT_NE(test::awaitMailbox("the thread that filled the reply", filler), queuer.thread);
      queuer.page = pageOf(queuer.request.page);
    }
    EXPECT_EQ(queuer.page->body, "<html>main</html>");
    EXPECT_EQ(queuer.page->uri.text(), game_.baseUri() + "/main.php");
    if (c.refresh) {
      EXPECT_EQ(waitForStatus(queuer.status), Json::parse(kStatus));
      EXPECT_TRUE(queuer.request.statusBox().sameMailbox(sessionData().apiStatusBoxRef.get()));
    }

    ASSERT_TRUE(session_.waitForHttpLogLines(loggedBefore + c.logged.size()));
    ASSERT_TRUE(game_.waitForRequests(c.requests.size(), kDeadline));
    EXPECT_EQ(requestLines(game_), c.requests);
    const auto lines = session_.httpLogLines();
    std::vector<std::string> messages;
    for (std::size_t i = loggedBefore; i < lines.size(); ++i) {
      messages.push_back(test::httpLogMessage(lines[i]));
      EXPECT_NE(lines[i].find("] s ["), std::string::npos) << lines[i];
    }
    EXPECT_EQ(messages, c.logged);
    loggedBefore = lines.size();
  }
}

// Scopes nest: an inner scope keeps the first request queued in it, and the outer scope, once the inner
// has ended, the first request queued after that; a later request in a used scope goes out at once.
TEST_F(QueuedRequestTest, NestedWaitsAtOnceScopesEachKeepTheirOwnFirstRequest) {
  game_.route("/x.php", FakeResponse::html("x"));
  Mailbox<bool> queued, go, laterQueued, laterGo;
  Mailbox<std::thread::id> fillerInner, fillerOuter;
  struct Seen {
    std::thread::id thread;
    std::string inner, outer, later;
  };
  test::Pending<Seen> run = test::startDetached([r = ref(), queued, go, laterQueued, laterGo, fillerInner, fillerOuter] {
    Seen seen{std::this_thread::get_id(), "", "", ""};
    WaitsAtOnce outer;
    {
      WaitsAtOnce inner;
      QueuedRequest request = queueHttpRequest(r, Uri::parse("/main.php"), std::nullopt, false);
      request.whenReplied([fillerInner] { fillerInner.tryPut(std::this_thread::get_id()); });
      seen.inner = request.page().body;
    }
    QueuedRequest request = queueHttpRequest(r, Uri::parse("/x.php"), std::nullopt, false);
    request.whenReplied([fillerOuter] { fillerOuter.tryPut(std::this_thread::get_id()); });
    queued.tryPut(true);
    (void)go.readFor(kDeadline);
    seen.outer = request.page().body;
    // The outer scope is used up: this one goes to the worker while the scope lasts.
    QueuedRequest later = queueHttpRequest(r, Uri::parse("/main.php?later"), std::nullopt, false);
    laterQueued.tryPut(true);
    (void)laterGo.readFor(kDeadline);
    seen.later = later.page().body;
    return seen;
  });
  test::awaitMailbox("the outer scope's request queued", queued);
  EXPECT_FALSE(game_.waitForRequests(2, 200ms));  // the outer scope's request is kept
  go.tryPut(true);
  test::awaitMailbox("the later request queued", laterQueued);
  EXPECT_TRUE(game_.waitForRequests(3, kDeadline));
  laterGo.tryPut(true);
  const Seen seen = run.await("the thread with the scopes");
  EXPECT_EQ(seen.inner, "<html>main</html>");
  EXPECT_EQ(seen.outer, "x");
  EXPECT_EQ(seen.later, "<html>main</html>");
  EXPECT_EQ(test::awaitMailbox("the inner request's sender", fillerInner), seen.thread);
  EXPECT_EQ(test::awaitMailbox("the outer request's sender", fillerOuter), seen.thread);
  EXPECT_EQ(requestLines(game_), (std::vector<std::string>{"GET /main.php", "GET /x.php", "GET /main.php"}));
}

TEST_F(QueuedRequestTest, PostWithEmptyFormLogsAnEmptyList) {
  pageOf(queueHttpRequest(ref(), Uri::parse("/main.php"), FormFields{}, false).page);
  ASSERT_TRUE(session_.waitForHttpLogLines(1));
  EXPECT_EQ(test::httpLogMessage(session_.httpLogLines()[0]), "/main.php []");
  EXPECT_EQ(game_.requests()[0].method, "POST");
}

TEST_F(QueuedRequestTest, AbsoluteRedirectsGoAroundTheWorkerAndKeepTheCookieHome) {
  FakeGameServer other;
  // game /away -> other /landing (sets a cookie) -> game /back
  game_.route("/away", FakeResponse::redirect(302, other.baseUri() + "/landing"));
  other.route("/landing", [this](const RecordedRequest&) {
    FakeResponse r = FakeResponse::redirect(302, game_.baseUri() + "/back.php");
    r.headers.emplace_back("Set-Cookie", "PHPSESSID=stolen; path=/");
    return r;
  });
  game_.route("/back.php", FakeResponse::html("back home"));
  // game /self -> game /main.php, absolute
  game_.route("/self", FakeResponse::redirect(302, game_.baseUri() + "/main.php"));

  test::ConsoleCapture console;
  Page away = pageOf(queueHttpRequest(ref(), Uri::parse("/away"), std::nullopt, false).page);
  EXPECT_EQ(away.body, "back home");
  EXPECT_EQ(away.uri.text(), game_.baseUri() + "/back.php");
  for (const auto& [name, value] : away.headers) EXPECT_NE(name, "Set-Cookie") << value;
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Cookie"), std::nullopt);
  ASSERT_EQ(game_.requestsTo("/back.php").size(), 1u);
  EXPECT_EQ(game_.requestsTo("/back.php")[0].header("Cookie"), "PHPSESSID=abc123");
  EXPECT_TRUE(console.waitForLine("DEBUG ==> remote redirected " + game_.baseUri() + "/away => " + other.baseUri() +
                                  "/landing"));

  Page self = pageOf(queueHttpRequest(ref(), Uri::parse("/self"), std::nullopt, false).page);
  EXPECT_EQ(self.body, "<html>main</html>");
  // The redirect answer's own headers are not added on this road.
  EXPECT_EQ(self.headers, (Headers{{"Content-Type", "text/html"}, {"Content-Length", "17"}}));
  EXPECT_EQ(game_.requestsTo("/main.php")[0].header("Cookie"), "PHPSESSID=abc123");

  // Only the two requests that went through the worker are in the HTTP log.
  ASSERT_TRUE(session_.waitForHttpLogLines(2));
  EXPECT_EQ(session_.httpLogLines().size(), 2u);
}

TEST_F(QueuedRequestTest, NetworkPathRedirectToAnotherServerLeavesTheWorkerAndTheCookieBehind) {
  // "//127.0.0.1:<other port>/landing" is a relative reference by its form, another server in fact:
  // through the worker it would carry the session cookie there.
  FakeGameServer other;
  const std::string otherBase = other.baseUri();
  game_.route("/away", FakeResponse::redirect(302, otherBase.substr(otherBase.find("//")) + "/landing"));
  other.route("/landing", FakeResponse::html("elsewhere"));

  test::ConsoleCapture console;
  Page page = pageOf(queueHttpRequest(ref(), Uri::parse("/away"), std::nullopt, false).page);
  EXPECT_EQ(page.body, "elsewhere");
  EXPECT_EQ(page.uri.text(), otherBase + "/landing");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(game_.requests()[0].header("Cookie"), "PHPSESSID=abc123");
  // Only the request to the game server went through the worker, so only it is in the HTTP log.
  ASSERT_TRUE(session_.waitForHttpLogLines(1));
  EXPECT_EQ(session_.httpLogLines().size(), 1u);
}

TEST_F(QueuedRequestTest, APageSentAgainBecauseItsConnectionMadeAheadWasClosedHasOneLogLine) {
  // The server closes the connection made ahead on the request, before any byte of an answer.
  std::atomic<int> seen{0};
  game_.route("/main.php", [&seen](const RecordedRequest&) {
    if (seen++ > 0) return FakeResponse::html("<html>main</html>");
    FakeResponse closed;
    closed.raw = "";
    return closed;
  });
  const std::size_t madeBefore = hl::warmConnections().made();
  hl::keepWarmFor(Uri::parse(game_.baseUri() + "/"));
  ASSERT_TRUE(test::eventually(
      [&] { return hl::warmConnections().made() == madeBefore + hl::WarmConnections::kKeptPerTarget; }, kDeadline));

  EXPECT_EQ(pageOf(queueHttpRequest(ref(), Uri::parse("/main.php"), std::nullopt, false).page).body,
            "<html>main</html>");
  EXPECT_EQ(game_.requestsTo("/main.php").size(), 2u);
  ASSERT_TRUE(session_.waitForHttpLogLines(1));
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(session_.httpLogLines().size(), 1u);
  EXPECT_EQ(test::httpLogMessage(session_.httpLogLines()[0]), "/main.php");
}

TEST_F(QueuedRequestTest, RequestsForAnotherServerAreRefusedBeforeAnythingIsSent) {
  FakeGameServer other;
  const std::string otherBase = other.baseUri();
  const StatusMailbox before = sessionData().apiStatusBoxRef.get();
  for (const std::string& target : {otherBase + "/x", otherBase.substr(otherBase.find("//")) + "/x",
                                    "https:" + otherBase.substr(otherBase.find("//")) + "/x"}) {
    for (const bool refresh : {false, true}) {
      try {
        queueHttpRequest(ref(), Uri::parse(target), std::nullopt, refresh);
        ADD_FAILURE() << target << " was queued";
      } catch (const TavixException& e) {
        EXPECT_EQ(e.kind(), TavixException::Kind::InternalError) << target;
      }
    }
  }
  // The game server's own address in absolute form is the game server.
  EXPECT_EQ(pageOf(queueHttpRequest(ref(), Uri::parse(game_.baseUri() + "/main.php"), std::nullopt, false).page).body,
            "<html>main</html>");
  EXPECT_TRUE(sessionData().apiStatusBoxRef.get().sameMailbox(before));
  EXPECT_EQ(other.connectionsAccepted(), 0u);
}

TEST_F(QueuedRequestTest, RedirectLoopStopsAfterTwentyHops) {
  game_.route("/loop.php", FakeResponse::redirect(302, "/loop.php"));
  FetchAction page = queueHttpRequest(ref(), Uri::parse("/loop.php"), std::nullopt, false).page;
  try {
    pageOf(page);
    FAIL() << "a redirect loop ended";
  } catch (const TavixException& e) {
    EXPECT_STREQ(e.what(), "Internal error: too many redirects (more than 20)");
  }
  EXPECT_EQ(game_.requestsTo("/loop.php").size(), 21u);
}

TEST_F(QueuedRequestTest, StatusLoadOutcomeByWhereTheRequestEnded) {
  test::ScopedCwd cwd(session_.dir.path());
  const std::string base = game_.baseUri();
  for (const char* page : {"/login.php", "/maint.php", "/afterlife.php", "/other.php"})
    game_.route(page, FakeResponse::html("page"));
  struct Case {
    const char* name;
    FakeResponse api;
    std::string failure;                    // empty: the load succeeds
    std::optional<std::string> debugFile;  // the text DEBUG-invalid-api-result.json gets
    std::string consoleLine;
  };
  const std::vector<Case> cases = {
      {"json object", FakeResponse::json(kStatus), "", std::nullopt, ""},
      {"login", FakeResponse::redirect(302, "/login.php"), "Not logged in", std::nullopt, ""},
      {"maint", FakeResponse::redirect(302, "/maint.php"), "Not logged in", std::nullopt, ""},
      {"afterlife", FakeResponse::redirect(302, "/afterlife.php"), "In valhalla", std::nullopt, ""},
      {"json array", FakeResponse::json("[1,2]"), "Error loading API: the answer is not a JSON object", "[1,2]", ""},
      {"not json", FakeResponse::html("<html>oops</html>"), "Error loading API: ", "<html>oops</html>", ""},
      {"elsewhere", FakeResponse::redirect(302, "/other.php"),
       "Error loading URL: /api.php, received: " + base + "/other.php", std::nullopt,
       "WARNING: got uri: " + base + "/other.php when raw-getting API"},
  };
  const Json previous = Json::parse(R"({"status":{"name":"Before"}})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove("DEBUG-invalid-api-result.json");
    sessionData().lastApiStatus.set(std::make_shared<const Json>(previous));
    game_.route("/api.php", c.api);
    test::ConsoleCapture console;
    StatusMailbox box;
    withDeadline("the status load", [r = ref(), box] { loadApiStatus(r, box); });

    ASSERT_TRUE(box.isFilled());
    const auto result = sessionData().lastApiStatusResult.get();
    ASSERT_TRUE(result.has_value());
    if (c.failure.empty()) {
      EXPECT_EQ(waitForStatus(box), Json::parse(kStatus));
      EXPECT_EQ(*sessionData().lastApiStatus.get(), Json::parse(kStatus));
      EXPECT_FALSE(result->error);
    } else {
      EXPECT_EQ(statusFailure(box).substr(0, c.failure.size()), c.failure);
      EXPECT_EQ(displayText(result->error), statusFailure(box));
      EXPECT_EQ(*sessionData().lastApiStatus.get(), previous);
    }
    if (c.debugFile) {
      EXPECT_EQ(test::readFile("DEBUG-invalid-api-result.json"), *c.debugFile);
    } else {
      EXPECT_FALSE(std::ifstream("DEBUG-invalid-api-result.json").good());
    }
    if (!c.consoleLine.empty()) {
      EXPECT_EQ(console.lines(), std::vector<std::string>{c.consoleLine});
    }
  }
}

TEST_F(QueuedRequestTest, SecondFillOfAMailboxIsDroppedWithoutBlocking) {
  StatusMailbox box;
  box.tryPut(std::make_shared<const Json>(Json::parse(R"({"first":true})")));
  withDeadline("the status load", [r = ref(), box] { loadApiStatus(r, box); });
  EXPECT_EQ(waitForStatus(box), Json::parse(R"({"first":true})"));
  EXPECT_EQ(*sessionData().lastApiStatus.get(), Json::parse(kStatus));
}

TEST(QueuedRequestFailure, ASilentGameServerFailsThePageAsARefusedConnectionDoes) {
  hl::setConnectionTimeLimits({300ms, 300ms});
  struct Restore {
    ~Restore() { hl::setConnectionTimeLimits({}); }
  } restore;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeGameServer game;
  game.route("/silent.php", [released](const RecordedRequest&) {
    released.wait_for(kDeadline);
    return FakeResponse::html("too late");
  });
  game.route("/main.php", FakeResponse::html("main"));
  TestSession session(game.baseUri());
  std::string unreachable;
  {
    FakeGameServer gone;  // a port that was just free and is closed again
    unreachable = gone.baseUri();
  }
  std::string refusedText;
  {
    TestSession refused(unreachable);
    try {
      pageOf(queueHttpRequest(refused.ref, Uri::parse("/silent.php"), std::nullopt, false).page);
    } catch (const TavixException& e) {
      refusedText = e.what();
    }
  }
  QueuedRequest silent = queueHttpRequest(session.ref, Uri::parse("/silent.php"), std::nullopt, true);
  try {
    pageOf(silent.page);
    ADD_FAILURE() << "the silent page arrived";
  } catch (const TavixException& e) {
    EXPECT_EQ(e.kind(), TavixException::Kind::HttpRequestException);
    const std::string authority = game.baseUri().substr(game.baseUri().find("//") + 2);
    EXPECT_EQ(std::string(e.what()),
              "Network connection error while loading /silent.php (exception: receive from " + authority +
                  ": Connection timed out)");
  }
  // A refused connection is worded the same way.
  EXPECT_EQ(refusedText, "Network connection error while loading /silent.php (exception: connect to " +
                             unreachable.substr(unreachable.find("//") + 2) + ": Connection refused)");
  // Neither the page nor the status load behind it holds up the worker. The next page is made under the
  // usual limits: a loaded machine can keep even an answered page silent for the short one.
  hl::setConnectionTimeLimits({});
  QueuedRequest next = queueHttpRequest(session.ref, Uri::parse("/main.php"), std::nullopt, false);
  EXPECT_EQ(pageOf(next.page).body, "main");
  release.set_value();
}

TEST(QueuedRequestFailure, WorkerErrorFailsEveryRunWithTheSameError) {
  std::string unreachable;
  {
    FakeGameServer gone;  // a port that was just free and is closed again
    unreachable = gone.baseUri();
  }
  TestSession session(unreachable);
  const UtcTime lastEnd = refConnection(session.ref).connLastRequestEnd.get();
  FetchAction page = queueHttpRequest(session.ref, Uri::parse("/api.php?what=status"), std::nullopt, false).page;
  std::string texts[2];
  for (auto& text : texts) {
    try {
      pageOf(page);
      FAIL() << "request to a closed port succeeded";
    } catch (const TavixException& e) {
      EXPECT_EQ(e.kind(), TavixException::Kind::HttpRequestException);
      text = e.what();
    }
  }
  EXPECT_EQ(texts[0].rfind("Network connection error while loading /api.php (exception: ", 0), 0u) << texts[0];
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_EQ(refConnection(session.ref).connLastRequestEnd.get(), lastEnd);
  EXPECT_TRUE(session.httpLogLines().empty());
}

}  // namespace
}  // namespace tavix::qel::http
