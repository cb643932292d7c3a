// Upstream sessions, request contexts and the upstream user agent.
#include <gtest/gtest.h>

#include <string>

#include "qel/http_lowlevel/message.hpp"
#include "qel/util/util.hpp"
#include "support/temp_dir.hpp"
#include "tavix_server/sessions.hpp"

namespace tavix::tavix_server {
namespace {

using qel::http_lowlevel::Request;

// An opener that throws std::logic_error when called. The sessions of these tests have no database
// behind them, so both openers can be this one.
DbOpener unusedOpener() {
  return [](const std::string&, DbAction) { throw std::logic_error("no database in this test"); };
}

// The URI is fixed at /main.php whatever path a test is about; a test that needs another path
// passes it separately.
Request browserRequest(Headers headers) {
  Request request;
  request.uri = Uri::parse("/main.php");
  request.headers = std::move(headers);
  return request;
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty session map.
// The checks on the map's size and on its first entry rely on that.
class SessionsTest : public ::testing::Test {
 protected:
  // Goes through the fixture's one map, so a second call with an equal key gives back the session
  // of the first. Tests see whether two results are the same session by asking whether they share
  // a queue.
  ServerSessionType session(const std::optional<std::string>& cookie, const std::string& server = "http://g/") {
    return get_server_session(cookie, server, sessions_, unusedOpener(), unusedOpener());
  }
  // Removes a proxy setting inherited from the surrounding environment, which would otherwise
  // replace the server in the session key.
  test::ScopedEnv noProxy_{"TAVIX_USE_PROXY_SERVER", std::nullopt};
  SessionMap sessions_;
};

TEST_F(SessionsTest, SessionsAreKeptApartByTheGameSessionCookieOnly) {
  ServerSessionType none = session(std::nullopt);
  // A cookie header without PHPSESSID counts like no cookie header at all.
  EXPECT_TRUE(session(std::string("other=1")).pageConnChan.sameQueue(none.pageConnChan));

  ServerSessionType a = session(std::string("PHPSESSID=abc1; x=1"));
  EXPECT_FALSE(a.pageConnChan.sameQueue(none.pageConnChan));
  // Neither the position of PHPSESSID in the header nor the cookies around it matter.
  EXPECT_TRUE(session(std::string("y=2; PHPSESSID=abc1")).pageConnChan.sameQueue(a.pageConnChan));
  ServerSessionType b = session(std::string("PHPSESSID=def2"));
  EXPECT_FALSE(b.pageConnChan.sameQueue(a.pageConnChan));
  EXPECT_FALSE(b.serverSessionData.apiStatusBoxRef.sameCell(a.serverSessionData.apiStatusBoxRef));
  // Another game server is another session.
  EXPECT_FALSE(session(std::string("PHPSESSID=abc1"), "http://h/").pageConnChan.sameQueue(a.pageConnChan));
  EXPECT_EQ(sessions_.get().size(), 4u);
}

TEST_F(SessionsTest, UpstreamProxyReplacesTheServerInTheKey) {
  EXPECT_EQ(upstream_text("http://g/"), "http://g/");
  // Overrides the fixture's unset variable until the end of this test. The changed answer on the
  // next line shows that the setting is read on each call, not once at the start.
  test::ScopedEnv proxy("TAVIX_USE_PROXY_SERVER", "host:3128");
  EXPECT_EQ(upstream_text("http://g/"), "proxy://host:3128/");
  ServerSessionType viaProxy = session(std::nullopt, "http://g/");
  // With a proxy the key no longer holds the game server, so g and h share one session.
  EXPECT_TRUE(session(std::nullopt, "http://h/").pageConnChan.sameQueue(viaProxy.pageConnChan));
  EXPECT_EQ(sessions_.get().begin()->first.second, "proxy://host:3128/");
}

TEST_F(SessionsTest, NewSessionStartsEmptyWithTwoWorkers) {
  ServerSessionType s = session(std::nullopt);
  EXPECT_FALSE(s.pageConnChan.sameQueue(s.chatConnChan));
  // Two separate cells that start with equal values: page and chat requests each keep their own
  // time from here on.
  EXPECT_FALSE(s.pageLastRequestEnd.sameCell(s.chatLastRequestEnd));
  EXPECT_EQ(s.pageLastRequestEnd.get(), s.chatLastRequestEnd.get());
  const SessionDataType& data = s.serverSessionData;
  EXPECT_FALSE(data.apiStatusBoxRef.get().isFilled());
  EXPECT_FALSE(data.lastApiStatusResult.get().has_value());
  EXPECT_EQ(data.lastApiStatus.get(), nullptr);
  EXPECT_EQ(data.loadedState.get(), nullptr);
  EXPECT_TRUE(data.luaStateCache.get().empty());
  EXPECT_FALSE(data.lastStoredServerState.get().has_value());
}

TEST(UserAgentTest, VersionPlatformAndTheBrowsersAgent) {
  const std::string prefix = "tavix/3.9-2-devidevo (linux)";
  const std::string workaround = " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
  struct Case {
    std::optional<std::string> agent;
    std::string expected;
  };
  // The suffix is added when the agent names Safari but not Chrome. An agent with both words gets
  // none, and lower-case "safari" does not match.
  const Case cases[] = {
      {std::nullopt, prefix},
      {"Mozilla/5.0 Firefox/1", prefix + " Mozilla/5.0 Firefox/1"},
      {"Mozilla/5.0 Safari/605", prefix + " Mozilla/5.0 Safari/605" + workaround},
      {"Mozilla/5.0 Chrome/1 Safari/537", prefix + " Mozilla/5.0 Chrome/1 Safari/537"},
      {"mozilla safari", prefix + " mozilla safari"},
  };
  for (const Case& c : cases) {
    Headers headers{{"Host", "localhost"}};
    if (c.agent) {
      headers.emplace_back("User-Agent", *c.agent);
      headers.emplace_back("User-Agent", "second");  // only the first counts
    }
    EXPECT_EQ(make_user_agent(browserRequest(headers)), c.expected) << c.agent.value_or("(none)");
  }
}

TEST_F(SessionsTest, ChatRequestsUseTheChatWorkerAndTheDiscardingLog) {
  ServerSessionType s = session(std::string("PHPSESSID=abc"));
  // Two distinct channels, so that sameQueue can tell which of them a request context was given.
  LogChannel mainLog, dropLog;
  GlobalRefStuff global;
  global.shutdownSecretKey = "k";
  const Uri server = Uri::parse("http://g/");
  const Request request = browserRequest({{"User-Agent", "B"}});
  const std::optional<std::string> cookie = "PHPSESSID=abc; z=1";
  // The three chat paths, compared exactly and case-sensitively; the query is not part of the path.
  struct Case {
    const char* path;
    bool chat;
  };
  const Case cases[] = {
      {"/newchatmessages.php", true}, {"/submitnewchat.php", true},   {"/favicon.ico", true},
      {"/favicon.ico?x=1", true},     {"/main.php", false},           {"/favicon.ico/", false},
      {"/NEWCHATMESSAGES.PHP", false}, {"/Favicon.ico", false},        {"/submitnewchat.php.x", false},
      {"/x/newchatmessages.php", false},
  };
  for (const auto& [path, chat] : cases) {
    EXPECT_EQ(isChatRequest(Uri::parse(path)), chat) << path;
    // The request itself says /main.php in every round, so the choice between chat and page can
    // only follow the path passed as the third argument.
    RefType ref = make_request_ref(request, cookie, Uri::parse(path), server, s, mainLog, dropLog, global);
    const ConnectionType& conn = refConnection(ref);
    EXPECT_EQ(conn.connTag, chat ? "w" : "s") << path;
    EXPECT_TRUE(conn.connRequestChan.sameQueue(chat ? s.chatConnChan : s.pageConnChan)) << path;
    EXPECT_TRUE(conn.connLastRequestEnd.sameCell(chat ? s.chatLastRequestEnd : s.pageLastRequestEnd)) << path;
    EXPECT_TRUE(ref.refLog.logChannel.sameQueue(chat ? dropLog : mainLog)) << path;
    // The main log stays reachable from a chat request too; only its ordinary log channel is the
    // discarding one.
    EXPECT_TRUE(ref.refLog.mainLogChannel.sameQueue(mainLog)) << path;
    EXPECT_EQ(conn.connCookie, cookie);
    EXPECT_EQ(conn.connUserAgent, "tavix/3.9-2-devidevo (linux) B");
    EXPECT_EQ(conn.connServerUri, server);
    // Page and chat contexts have different connections but share the data of the one session.
    EXPECT_TRUE(refSessionData(ref).apiStatusBoxRef.sameCell(s.serverSessionData.apiStatusBoxRef));
    EXPECT_FALSE(ref.refStateLoaded);
    EXPECT_FALSE(ref.refSkipPrinter);
    EXPECT_EQ(ref.refGlobal.shutdownSecretKey, "k");
  }
}

}  // namespace
}  // namespace tavix::tavix_server
