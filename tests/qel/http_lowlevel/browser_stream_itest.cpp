// The browser side over a real socket pair: receiveHTTP reads what a browser sent, writeResponse
// puts an answer on the wire and the quick close ends it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "qel/http_lowlevel/message_reader.hpp"
#include "qel/http_lowlevel/message_writer.hpp"
#include "support/deadline.hpp"

namespace tavix::qel::http_lowlevel {
namespace {

// A connected pair: the stream under test on one end, the peer's raw socket on the other. A read or
// write on either end that waits past the test's deadline fails.
struct Pair {
  // With `nonBlocking`, the stream's socket sends what fits and leaves the rest to a later send.
  explicit Pair(bool nonBlocking = false) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    for (int fd : fds) test::limitSocketWaits(fd);
    if (nonBlocking && ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK) != 0)
      throw std::runtime_error("fcntl");
    stream = std::make_unique<HttpStream>(Socket(fds[0]));
    peer = Socket(fds[1]);
  }
  // Sends the bytes and ends the peer's sending side, as a browser that has sent everything.
  void sendAndShutdown(const std::string& bytes) {
    sendAll(peer.get(), bytes);
    ::shutdown(peer.get(), SHUT_WR);
  }
  std::string readPeerToEnd() {
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(peer.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::unique_ptr<HttpStream> stream;
  Socket peer;
};

ReadResult<Request> receive(const std::string& bytes) {
  Pair pair;
  pair.sendAndShutdown(bytes);
  return receiveHTTP(*pair.stream);
}

struct RequestCase {
  std::string name;
  std::string bytes;
  std::string method;  // name of the method; custom methods keep their spelling
  bool customMethod;
  std::string uri;
  Headers headers;
  std::string body;
};

class ReceiveHttp : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ReceiveHttp, ReadsMethodUriHeadersAndBody) {
  const RequestCase& c = GetParam();
  auto result = receive(c.bytes);
  ASSERT_FALSE(isError(result)) << printConnError(std::get<ConnError>(result));
  const Request& r = std::get<Request>(result);
  EXPECT_EQ(r.method.name(), c.method);
  EXPECT_EQ(r.method.kind() == RequestMethod::Kind::Custom, c.customMethod);
  EXPECT_EQ(r.uri.text(), c.uri);
  EXPECT_EQ(r.headers, c.headers);
  EXPECT_EQ(r.body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, ReceiveHttp,
    ::testing::Values(
        RequestCase{"Get", "GET /main.php?x=1 HTTP/1.1\r\nhost: a\r\nCookie: c=1\r\n\r\n", "GET", false,
                    "/main.php?x=1", {{"Host", "a"}, {"Cookie", "c=1"}}, ""},
        RequestCase{"LowerCaseMethodIsCustom", "get / HTTP/1.1\r\n\r\n", "get", true, "/", {}, ""},
        RequestCase{"CustomMethod", "PURGE /x HTTP/1.1\r\n\r\n", "PURGE", true, "/x", {}, ""},
        RequestCase{"EveryKnownMethod", "OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", false, "*", {}, ""},
        RequestCase{"NoVersionNoVersionHeader", "GET /\r\n\r\n", "GET", false, "/", {}, ""},
        RequestCase{"OldVersionHeaderInFront", "GET / HTTP/1.0\r\nHost: a\r\n\r\n", "GET", false, "/",
                    {{"X-HTTP-Version", "HTTP/1.0"}, {"Host", "a"}}, ""},
        RequestCase{"WordsAfterVersionIgnored", "HEAD /a HTTP/1.1 extra words\r\n\r\n", "HEAD", false, "/a", {}, ""},
        RequestCase{"AbsoluteUri", "DELETE http://h:1/p HTTP/1.1\r\n\r\n", "DELETE", false, "http://h:1/p", {}, ""},
        RequestCase{"BlankLinesBeforeRequestLine", "\r\n\r\nPUT /p HTTP/1.1\r\n\r\n", "PUT", false, "/p", {}, ""},
        RequestCase{"HeadEndsAtEndOfInput", "TRACE /t HTTP/1.1\r\nA: 1\r\n", "TRACE", false, "/t", {{"A", "1"}}, ""},
        RequestCase{"ContentLengthBody", "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\na=1EXTRA", "POST", false, "/x",
                    {{"Content-Length", "3"}}, "a=1"},
        RequestCase{"ContentLengthFirstNumberThatReads", "POST /x HTTP/1.1\r\nContent-Length: 3abc\r\n\r\na=1",
                    "POST", false, "/x", {{"Content-Length", "3abc"}}, "a=1"},
        RequestCase{"ChunkedBodyTrailerAndLength",
                    "POST /c HTTP/1.1\r\nTransfer-Encoding:  Chunked \r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n"
                    "X-Trailer: t\r\n\r\n",
                    "POST", false, "/c",
                    {{"Transfer-Encoding", "Chunked"}, {"X-Trailer", "t"}, {"Content-Length", "5"}}, "abcde"},
        RequestCase{"ChunkedGarbledSizeEndsBody",
                    "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\n\r\n", "POST", false,
                    "/c", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "2"}}, "ab"},
        RequestCase{"BodyWithoutLengthIgnored", "POST /x HTTP/1.1\r\n\r\na=1", "POST", false, "/x", {}, ""}),
    [](const auto& info) { return info.param.name; });

TEST(ReceiveHttpErrors, RefusedFormsAndTheirPrintedErrors) {
  struct Case {
    std::string bytes;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"", "ErrorClosed"},
      {"\r\n\r\n", "ErrorClosed"},
      {"GET\r\n\r\n", "ErrorParse \"parseRequestHead Request command line parse failure: GET\\r\\n\""},
      {"GET /a\x01{b} HTTP/1.1\r\n\r\n",
       "ErrorParse \"parseRequestHead Request command line parse failure: GET /a\\SOH{b} HTTP/1.1\\r\\n\""},
      {"\n\r\n", "ErrorParse \"parseRequestHead Request command line parse failure: \\n\""},
      {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
       "ErrorParse \"unrecognized Content-Length value abc\""},
      {"POST / HTTP/1.1\r\nContent-Length: -3\r\n\r\nabc", "ErrorParse \"unrecognized Content-Length value -3\""},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "ErrorParse \"receiveHTTP Unknown Transfer-Encoding\""},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nshort", "ErrorClosed"},
      // Lengths past what a short block takes, up to far more than could ever be held.
      {"POST / HTTP/1.1\r\nContent-Length: 300000\r\n\r\nshort", "ErrorClosed"},
      {"POST / HTTP/1.1\r\nContent-Length: 1000000000000\r\n\r\nshort", "ErrorClosed"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", "ErrorClosed"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n", "ErrorClosed"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       "ErrorParse \"receiveHTTP Chunk size out of range: 10000000000000000\\r\\n\""},
  };
  for (const auto& c : cases) {
    auto result = receive(c.bytes);
    ASSERT_TRUE(isError(result)) << c.bytes;
    EXPECT_EQ(printConnError(std::get<ConnError>(result)), c.printed) << c.bytes;
  }
}

// A head is at most 256 header lines of at most 64 KiB each (line end not counted); past that the
// request is refused before anything of it is used.
TEST(ReceiveHttpErrors, HeadsPastTheLimitsAreParseErrors) {
  const std::string tooLong = "ErrorParse \"receiveHTTP Head line longer than 65536 bytes\"";
  const std::string tooMany = "ErrorParse \"receiveHTTP More than 256 header lines\"";
  const std::string requestLine = "GET / HTTP/1.1\r\n";
  auto target = [](std::size_t lineBytes) { return "GET /" + std::string(lineBytes - 14, 'a') + " HTTP/1.1"; };
  auto header = [](std::size_t lineBytes) { return "X-Long: " + std::string(lineBytes - 8, 'v'); };
  auto headers = [](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
    return out;
  };
  const std::string chunkedPost = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::string printed;  // "" when the request is read
  };
  const Case cases[] = {
      {"request line at the limit", target(65536) + "\r\n\r\n", ""},
      {"request line past it", target(65537) + "\r\n\r\n", tooLong},
      {"request line past it, bare line feed", target(65537) + "\n\r\n", tooLong},
      {"header line at the limit", requestLine + header(65536) + "\r\n\r\n", ""},
      {"header line past it", requestLine + header(65537) + "\r\n\r\n", tooLong},
      {"a line that never ends", requestLine + std::string(100000, 'x'), tooLong},
      {"256 header lines", requestLine + headers(256) + "\r\n", ""},
      {"257 header lines", requestLine + headers(257) + "\r\n", tooMany},
      {"256 trailer lines", chunkedPost + headers(256) + "\r\n", ""},
      {"257 trailer lines", chunkedPost + headers(257) + "\r\n", tooMany},
      {"trailer line past the limit", chunkedPost + header(65537) + "\r\n\r\n", tooLong},
  };
  for (const Case& c : cases) {
    auto result = receive(c.bytes);
    if (c.printed.empty()) {
      EXPECT_FALSE(isError(result)) << c.name << ": " << printConnError(std::get<ConnError>(result));
    } else {
      ASSERT_TRUE(isError(result)) << c.name;
      EXPECT_EQ(printConnError(std::get<ConnError>(result)), c.printed) << c.name;
    }
  }
}

TEST(ReceiveHttpErrors, ResetByPeer) {
  // A TCP reset needs TCP: a listener on loopback, a client that aborts with unread data.
  Socket listener = openTcpSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  Socket client = connectTcp("127.0.0.1", ntohs(address.sin_port));
  Socket accepted(::accept(listener.get(), nullptr, nullptr));
  test::limitSocketWaits(accepted.get());
  HttpStream server(std::move(accepted));
  sendAll(client.get(), "GET / HTTP/1.1\r\n");
  const linger abort{1, 0};
  ASSERT_EQ(::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  client.reset();
  auto result = receiveHTTP(server);
  ASSERT_TRUE(isError(result));
  EXPECT_EQ(printConnError(std::get<ConnError>(result)), "ErrorReset");
}

TEST(ReceiveHttp, LargeChunkedBodyArrivingInPieces) {
  Pair pair;
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "chunk-" + std::to_string(i) + ";";
  std::string bytes = "POST /big HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    const std::string piece = body.substr(at, 1000);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    bytes += size + piece + "\r\n";
  }
  bytes += "0\r\n\r\n";
  std::thread writer([&] {
    try {
      for (std::size_t at = 0; at < bytes.size(); at += 777) sendAll(pair.peer.get(), bytes.substr(at, 777));
    } catch (const std::exception& e) {  // the reader stopped taking bytes: its wait is what failed
      ADD_FAILURE() << "the peer could not send the whole request: " << e.what();
    }
  });
  auto result = receiveHTTP(*pair.stream);
  writer.join();
  ASSERT_FALSE(isError(result));
  EXPECT_EQ(std::get<Request>(result).body, body);
}

// Every byte value, NUL included, in a pattern that does not repeat at any power of two.
std::string binaryBody(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return body;
}

// Bodies from a few bytes past what a short read takes to past what the announced length reserves at
// once, arriving in pieces, part of the body in the piece that ends the head.
TEST(ReceiveHttp, BodiesByLengthArrivingInPieces) {
  for (const std::size_t size : {std::size_t{70000}, std::size_t{300001}, std::size_t{16 * 1024 * 1024 + 5}}) {
    Pair pair;
    const std::string body = binaryBody(size);
    const std::string bytes = "POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
    std::thread writer([&] {
      try {
        for (std::size_t at = 0; at < bytes.size(); at += 7777) sendAll(pair.peer.get(), bytes.substr(at, 7777));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the peer could not send the whole request: " << e.what();
      }
    });
    auto result = receiveHTTP(*pair.stream);
    writer.join();
    ASSERT_FALSE(isError(result)) << size;
    const std::string& got = std::get<Request>(result).body;
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == body) << size;  // not printed: megabytes
  }
}

// ---------------------------------------------------------------------------------------------

std::string written(const Response& response) {
  Pair pair;
  writeResponse(*pair.stream, response);
  httpStreamClose(*pair.stream);
  return pair.readPeerToEnd();
}

TEST(WriteResponse, HeadThenBodyExactlyAsHeld) {
  struct Case {
    Response response;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {{ResponseCode::of(200), "", {{"Content-Type", "text/plain; charset=UTF-8"}}, "Tavix is alive."},
       "HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nTavix is alive."},
      {{ResponseCode::of(503), "", {}, ""}, "HTTP/1.1 503 \r\n\r\n"},
      {{ResponseCode::of(302), "Found", {{"Set-Cookie", "a=1"}, {"location", "/x"}, {"Set-Cookie", "b=2"}}, ""},
       "HTTP/1.1 302 Found\r\nSet-Cookie: a=1\r\nlocation: /x\r\nSet-Cookie: b=2\r\n\r\n"},
      {{ResponseCode::of(200), "", {{"A", "1"}, {"X-HTTP-Version", "HTTP/1.0"}, {"x-http-version", "HTTP/9"}}, "b"},
       "HTTP/1.0 200 \r\nA: 1\r\n\r\nb"},
      {{ResponseCode::of(200), "", {{"X-Bytes", "\xE9\xFF\x80"}}, std::string("\0\xFF", 2)},
       std::string("HTTP/1.1 200 \r\nX-Bytes: \xE9\xFF\x80\r\n\r\n") + std::string("\0\xFF", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(written(c.response), c.bytes);
}

// Answers far larger than the socket takes at once, the browser reading meanwhile: head and body arrive
// whole and in order, whether the part left unsent at a time ends in the head, in the body or between
// them, on a blocking socket and on a non-blocking one (whose sends stop part-way and go on later).
TEST(WriteResponse, AnswersLargerThanTheSocketTakesArriveWhole) {
  const std::string body = binaryBody(4 * 1024 * 1024 + 3);
  const std::string longValue(1024 * 1024 + 1, 'h');
  struct Case {
    const char* name;
    Response response;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"large body", {ResponseCode::of(200), "", {{"Content-Type", "text/html"}}, body},
       "HTTP/1.1 200 \r\nContent-Type: text/html\r\n\r\n" + body},
      {"large head, no body", {ResponseCode::of(204), "", {{"X-Long", longValue}}, ""},
       "HTTP/1.1 204 \r\nX-Long: " + longValue + "\r\n\r\n"},
      {"large head, large body", {ResponseCode::of(200), "", {{"X-Long", longValue}}, body},
       "HTTP/1.1 200 \r\nX-Long: " + longValue + "\r\n\r\n" + body},
      {"small head, small body", {ResponseCode::of(200), "", {}, "b"}, "HTTP/1.1 200 \r\n\r\nb"},
  };
  for (const bool nonBlocking : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (nonBlocking ? ", non-blocking" : ", blocking"));
      Pair pair(nonBlocking);
      std::string received;
      std::thread browser([&] { received = pair.readPeerToEnd(); });
      writeResponse(*pair.stream, c.response);
      httpStreamClose(*pair.stream);
      browser.join();
      EXPECT_EQ(received.size(), c.bytes.size());
      EXPECT_TRUE(received == c.bytes);  // not printed: megabytes
    }
  }
}

TEST(WriteResponse, BrowserGoneIsSilent) {
  Pair pair;
  pair.peer.reset();
  writeResponse(*pair.stream, Response{ResponseCode::of(200), "", {}, std::string(1 << 20, 'x')});
  httpStreamClose(*pair.stream);
  EXPECT_TRUE(pair.stream->isClosed());
  EXPECT_FALSE(pair.stream->writeBlock("more"));  // a closed stream refuses writes
  httpStreamClose(*pair.stream);                  // a second close is harmless
}

}  // namespace
}  // namespace tavix::qel::http_lowlevel
