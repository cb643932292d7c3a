/*
 * Sends hand-written HTTP bytes to a FakeGameServer over real sockets and compares the answers,
 * and the requests it recorded, with what is expected. A test sets up routes, connects a RawClient
 * to the server's port, sends, reads, and then looks at the recorded requests. Reading everything
 * ends when the server closes the connection, so such requests ask for a close or get an answer
 * that forces one; on a connection that stays open a single response is read instead. Later tests
 * cover blocked and failing handlers, malformed input, large bodies and stopping with connections
 * still open.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/fake_game_server.hpp"
#include "support/temp_dir.hpp"
#include "testsupport/raw_client.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;
using Framing = FakeResponse::Framing;

// A chunk size of 0 puts the whole body into one chunk; an empty body gives just the closing zero
// chunk.
FakeResponse chunked(std::string body, std::size_t chunkSize) {
  FakeResponse r;
  r.body = std::move(body);
  r.framing = Framing::Chunked;
  r.chunkSize = chunkSize;
  return r;
}

// Replaces the whole header list instead of adding to it, so a Content-Type set by
// FakeResponse::html would be lost.
FakeResponse withHeaders(FakeResponse r, std::vector<std::pair<std::string, std::string>> headers) {
  r.headers = std::move(headers);
  return r;
}

TEST(FakeGameServer, WritesEachFramingExactly) {
  FakeResponse closeDelimited = withHeaders({}, {{"X-A", "1"}});
  closeDelimited.body = "until the end";
  closeDelimited.framing = Framing::CloseDelimited;
  // A raw answer is written byte for byte, with no status line, header or length added by the
  // server.
  FakeResponse raw;
  raw.raw = "HTTP/1.0 200 whatever\r\n\r\npartial";
  // The server adds its own Content-Length only when the answer has none, so the expected text
  // holds the header once.
  FakeResponse ownLength = withHeaders({}, {{"Content-Length", "3"}});
  ownLength.body = "abc";

  struct Case {
    const char* name;
    std::string method;
    bool requestClose;  // false for answers after which the server must close on its own
    FakeResponse answer;
    std::string expected;
  };
  // Ten bytes in chunks of 4 go out as 4, 4 and 2, followed by the zero chunk. The HEAD answer
  // still announces the length 5 of the body it leaves out.
  const Case cases[] = {
      {"content-length", "GET", true, FakeResponse::html("hello"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nhello"},
      {"json", "GET", true, FakeResponse::json("{}"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"},
      {"chunked in pieces", "GET", true, chunked("abcdefghij", 4),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n4\r\nefgh\r\n2\r\nij\r\n0\r\n\r\n"},
      {"chunked in one piece", "GET", true, chunked("abc", 0),
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"chunked empty", "GET", true, chunked("", 0), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"close-delimited", "GET", false, closeDelimited, "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nuntil the end"},
      {"raw", "GET", false, raw, "HTTP/1.0 200 whatever\r\n\r\npartial"},
      {"redirect", "GET", true, FakeResponse::redirect(302, "/main.php"),
       "HTTP/1.1 302 Found\r\nLocation: /main.php\r\nContent-Length: 0\r\n\r\n"},
      {"own Content-Length kept", "GET", true, ownLength, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"},
      {"HEAD gets the head only", "HEAD", true, FakeResponse::html("hello"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGameServer server;
    server.route("/p", c.answer);
    RawClient client(server.port());
    // For the close-delimited and raw answers the request does not ask for a close. The client can
    // then read to the end only because the server closes by itself, which is the sole mark of
    // where such a body ends.
    client.send(c.method + " /p HTTP/1.1\r\nHost: x\r\n" + (c.requestClose ? "Connection: close\r\n" : "") + "\r\n");
    EXPECT_EQ(client.readAll(), c.expected);
  }
}

TEST(FakeGameServer, RecordsRequestsAsSent) {
  FakeGameServer server;
  server.route("/login.php", FakeResponse::html("ok"));
  // Uses the absolute form of the target, as a client sends it to a proxy. The Content-Length of 9
  // is the size of "a=1&b=x+y", which is sent with the head below.
  const std::string head = "POST http://127.0.0.1:" + std::to_string(server.port()) +
                           "/login.php?x=1&y HTTP/1.1\r\n"
                           "Connection: close\r\nCookie: c=1\r\nUser-Agent: u\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n"
                           "Host: 127.0.0.1:" +
                           std::to_string(server.port()) + "\r\n\r\n";
  RawClient client(server.port());
  client.send(head + "a=1&b=x+y");
  EXPECT_EQ(client.readAll(), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nok");

  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest r = server.requests()[0];
  EXPECT_EQ(r.raw, head + "a=1&b=x+y");
  EXPECT_EQ(r.method, "POST");
  // The target is kept as sent, while path and query are split from it: the path loses scheme,
  // host and port, and the query comes without its question mark.
  EXPECT_EQ(r.target, "http://127.0.0.1:" + std::to_string(server.port()) + "/login.php?x=1&y");
  EXPECT_EQ(r.path, "/login.php");
  EXPECT_EQ(r.query, "x=1&y");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Connection", "close"}, {"Cookie", "c=1"},
      {"User-Agent", "u"},     {"Content-Type", "application/x-www-form-urlencoded"},
      {"Content-Length", "9"}, {"Host", "127.0.0.1:" + std::to_string(server.port())}};
  // Compared as a list: headers keep the order and spelling in which they were sent.
  EXPECT_EQ(r.headers, headers);
  // Lookup by name ignores case: the header was sent as "Content-Length".
  EXPECT_EQ(r.header("content-length"), "9");
  EXPECT_EQ(r.header("X-Missing"), std::nullopt);
  EXPECT_EQ(r.body, "a=1&b=x+y");
}

TEST(FakeGameServer, DecodesAChunkedRequestBody) {
  FakeGameServer server;
  // Chunk sizes are hexadecimal, so "A" announces the ten digits. The extension after the
  // semicolon is ignored, and the trailer follows the zero chunk.
  const std::string sent =
      "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n";
  RawClient client(server.port());
  client.send(sent);
  // No route is set, so the answer is 404, yet the request is recorded all the same.
  EXPECT_EQ(client.readAll().substr(0, 22), "HTTP/1.1 404 Not Found");
  ASSERT_EQ(server.requests().size(), 1u);
  const RecordedRequest r = server.requests()[0];
  EXPECT_EQ(r.body, "abc0123456789");
  // The raw text keeps the chunk framing that the decoded body has lost.
  EXPECT_EQ(r.raw, sent);
  // Trailers are appended to the ordinary headers.
  EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>{"X-Trailer", "t"}));
}

TEST(FakeGameServer, RoutesAbsoluteFormTargetsByPath) {
  FakeGameServer server;
  server.route("/game.php", FakeResponse::html("game"));
  server.route("/", FakeResponse::html("root"));
  const std::string self = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string target, path, query, body;
  };
  // Scheme and host do not affect the route. A target without a path, even one with a query right
  // after the host, is treated as "/".
  const Case cases[] = {
      {"/game.php", "/game.php", "", "game"},
      {"/game.php?a=b&c", "/game.php", "a=b&c", "game"},
      {self + "/game.php?a=b", "/game.php", "a=b", "game"},
      {"https://localhost/game.php", "/game.php", "", "game"},
      {"http://example.test", "/", "", "root"},
      {"http://example.test?q=1", "/", "q=1", "root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // One server handles all the cases, so the record is emptied to make the single request below
    // the one of this case.
    server.clearRequests();
    RawClient client(server.port());
    client.send("GET " + c.target + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    const std::string answer = client.readAll();
    EXPECT_EQ(answer.substr(answer.size() - c.body.size()), c.body);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, c.target);
    EXPECT_EQ(server.requests()[0].path, c.path);
    EXPECT_EQ(server.requests()[0].query, c.query);
  }
}

TEST(FakeGameServer, KeepsConnectionsAliveAsHttp11Says) {
  struct Case {
    const char* name;
    std::string version, requestHeaders;
    FakeResponse answer;
    bool staysOpen;
  };
  FakeResponse saysClose = FakeResponse::html("x");
  saysClose.headers.emplace_back("Connection", "close");
  // HTTP/1.1 keeps the connection unless the request or the answer says close; HTTP/1.0 closes it
  // unless the request says keep-alive. In a list holding both words close wins, in any letter
  // case.
  const Case cases[] = {
      {"1.1 default", "HTTP/1.1", "", FakeResponse::html("x"), true},
      {"1.1 asks to close", "HTTP/1.1", "Connection: close\r\n", FakeResponse::html("x"), false},
      {"1.1 asks to close, mixed case", "HTTP/1.1", "connection: Keep-Alive, CLOSE\r\n", FakeResponse::html("x"),
       false},
      {"1.0 default", "HTTP/1.0", "", FakeResponse::html("x"), false},
      {"1.0 keep-alive", "HTTP/1.0", "Connection: keep-alive\r\n", FakeResponse::html("x"), true},
      {"answer says close", "HTTP/1.1", "", saysClose, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGameServer server;
    server.route("/a", c.answer);
    RawClient client(server.port());
    const std::string request = "GET /a " + c.version + "\r\n" + c.requestHeaders + "\r\n";
    client.send(request);
    // Reads just one response, because waiting for the end of the stream would hang in the cases
    // where the connection stays open.
    const std::string answer = client.readResponse();
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.back(), 'x');
    if (c.staysOpen) {
      // The second request goes over the same socket, and the count of one accepted connection
      // confirms that no other was opened.
      client.send(request);
      EXPECT_EQ(client.readResponse().substr(0, 15), "HTTP/1.1 200 OK");
      EXPECT_EQ(server.connectionsAccepted(), 1u);
    } else {
      EXPECT_TRUE(client.closedByServer());
    }
  }
}

TEST(FakeGameServer, ServesPipelinedRequestsInOrderOnOneConnection) {
  FakeGameServer server;
  server.route("/a", FakeResponse::html("first"));
  server.route("/b", FakeResponse::html("second"));
  RawClient client(server.port());
  // Both requests go out in one send, so the server may read the start of the second along with
  // the first and must keep those bytes for the next round.
  client.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.readResponse(), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nfirst");
  EXPECT_EQ(client.readResponse(), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 6\r\n\r\nsecond");
  client.send("\r\nGET /a HTTP/1.1\r\nConnection: close\r\n\r\n");  // a stray line end before a request is skipped
  EXPECT_EQ(client.readResponse(), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\n\r\nfirst");
  EXPECT_TRUE(client.closedByServer());
  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requestsTo("/a").size(), 2u);
  // The recorded text begins and ends exactly at this request's own bytes, with nothing of its
  // neighbours.
  EXPECT_EQ(server.requests()[1].raw, "GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(server.connectionsAccepted(), 1u);
}

TEST(FakeGameServer, BlockedHandlerDoesNotHoldUpAnotherConnection) {
  FakeGameServer server;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Opens the gate at most once, since a second set_value on a promise throws. It is declared
  // after the server and so destroyed before it: when an assertion ends the test early, the slow
  // handler is let go before the server is torn down.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void now() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { now(); }
  } releaser{release};
  server.route("/slow", [released](const RecordedRequest&) {
    // Bounded, so that the handler ends even if the gate is never opened.
    released.wait_for(10s);
    return FakeResponse::html("slow");
  });
  server.route("/fast", FakeResponse::html("fast"));

  RawClient slow(server.port());
  slow.send("GET /slow HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(server.waitForRequests(1, 10s));  // the slow handler is running now

  RawClient fast(server.port());
  fast.send("GET /fast HTTP/1.1\r\nConnection: close\r\n\r\n");
  const auto started = std::chrono::steady_clock::now();
  const std::string fastAnswer = fast.readAll();
  // The limit is well below the slow handler's 10 seconds, so a fast answer that had to queue
  // behind it would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(fastAnswer.substr(fastAnswer.size() - 4), "fast");
  // The gate is still shut, so the fast answer really came while the slow handler was blocked.
  EXPECT_EQ(released.wait_for(0s), std::future_status::timeout);

  releaser.now();
  const std::string slowAnswer = slow.readAll();
  EXPECT_EQ(slowAnswer.substr(slowAnswer.size() - 4), "slow");
}

TEST(FakeGameServer, FallbackAndFailingHandlers) {
  FakeGameServer server;
  // The exception's text becomes the body of the 500 answer.
  server.route("/boom", [](const RecordedRequest&) -> FakeResponse { throw std::runtime_error("boom"); });
  // Opens a new connection for each request, so every call adds exactly one recorded request.
  auto get = [&](const std::string& path) {
    RawClient client(server.port());
    client.send("GET " + path + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    return client.readAll();
  };
  EXPECT_EQ(get("/boom"),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nboom");
  EXPECT_EQ(get("/nowhere"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nNot Found");
  // The fallback takes over from the built-in 404 for paths without a route. It sees the path
  // without the query, hence the 17 bytes of "fallback /nowhere".
  server.setFallback([](const RecordedRequest& r) { return FakeResponse::html("fallback " + r.path); });
  EXPECT_EQ(get("/nowhere?x"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 17\r\n\r\nfallback /nowhere");
  server.route("/boom", FakeResponse::html("mended"));  // a route can be replaced
  EXPECT_EQ(get("/boom").substr(get("/boom").size() - 6), "mended");

  EXPECT_EQ(server.requestsTo("/nowhere").size(), 2u);
  // One /boom, two /nowhere, and two more /boom, because the line that checks the replaced route
  // calls get twice.
  EXPECT_EQ(server.requests().size(), 5u);
  server.clearRequests();
  EXPECT_TRUE(server.requests().empty());
  // Waiting counts what is in the record now: the five requests cleared above no longer satisfy
  // it.
  EXPECT_FALSE(server.waitForRequests(1, 50ms));
}

TEST(FakeGameServer, AnswersMalformedRequestsWith400AndCloses) {
  // Covers a broken request line, a missing version, a header without a colon, lengths that are
  // negative, not a plain number or contradictory, an unsupported transfer coding, and a chunk
  // size that is not hexadecimal.
  const char* cases[] = {
      "garbage\r\n\r\n",
      "GET /p\r\n\r\n",
      "GET /p HTTP/1.1\r\nNoColon\r\n\r\n",
      "POST /p HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST /p HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n",
      "POST /p HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "POST /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  // Shared by all the cases, so each one also shows that the malformed request before it did not
  // stop the server.
  FakeGameServer server;
  for (const char* request : cases) {
    SCOPED_TRACE(request);
    RawClient client(server.port());
    client.send(request);
    // None of the requests asks for a close, so reading to the end relies on the server closing
    // after the 400.
    EXPECT_EQ(client.readAll().substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
  }
  // A request that cannot be parsed is answered but never recorded.
  EXPECT_TRUE(server.requests().empty());
}

TEST(FakeGameServer, LargeBodiesBothWays) {
  FakeGameServer server;
  std::string big(3 << 20, 'x');
  // Varies a letter every 997 bytes, so that a lost, repeated or swapped piece of the otherwise
  // uniform body shows. The step differs from the chunk size of 1000, so the marks do not fall at
  // the same place in each chunk.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  server.route("/echo", [](const RecordedRequest& r) { return chunked(r.body, 1000); });
  RawClient client(server.port());
  // The head goes first and the 3 MiB body follows on its own thread while this one reads. Sending
  // and reading in turn could leave both sides stuck on full socket buffers if the answer began
  // before the body was complete.
  client.send("POST /echo HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\nConnection: close\r\n\r\n");
  // Joined on every way out of the test, a failing read included.
  std::jthread sender([&] { client.send(big); });
  const std::string answer = client.readAll();
  sender.join();
  ASSERT_EQ(server.requests().size(), 1u);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, megabytes each, on a
  // failure.
  EXPECT_TRUE(server.requests()[0].body == big);
  // Undo the chunking to compare.
  std::string decoded;
  std::size_t at = answer.find("\r\n\r\n") + 4;
  while (true) {
    const std::size_t eol = answer.find("\r\n", at);
    const std::size_t size = std::stoul(answer.substr(at, eol - at), nullptr, 16);
    if (size == 0) break;
    decoded.append(answer, eol + 2, size);
    // Skips the line end after the size, the data, and the line end after the data. For
    // "4\r\nabcd\r\n" starting at 0, eol is 1, the data starts at 3 and the next size line at 9.
    at = eol + 2 + size + 2;
  }
  EXPECT_TRUE(decoded == big);
}

TEST(FakeGameServer, StopsPromptlyWithIdleAndHalfSentConnections) {
  const auto started = std::chrono::steady_clock::now();
  {
    // The server and its clients live in this inner block, so the time measured after it includes
    // the server's destruction.
    FakeGameServer server;
    RawClient idle(server.port());
    RawClient halfHead(server.port());
    halfHead.send("GET /p HTTP/1.1\r\nHo");
    RawClient halfBody(server.port());
    halfBody.send("POST /p HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    // Its answer has been read and nobody asked for a close, so this connection sits between two
    // requests.
    RawClient keptAlive(server.port());
    keptAlive.send("GET /p HTTP/1.1\r\n\r\n");
    keptAlive.readResponse();
    // A client can be connected before the server has accepted it, so the test waits until all
    // four are in the server's hands before the block ends.
    ASSERT_TRUE(eventually([&] { return server.connectionsAccepted() == 4; }, 10s));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

}  // namespace
}  // namespace tavix::test
