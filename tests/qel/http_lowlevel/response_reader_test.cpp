// The response reader over an in-memory connection that serves a fixed byte sequence with the same
// line and block semantics as the TLS connection, and records what the reader writes back.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "qel/http_lowlevel/message_reader.hpp"
#include "support/temp_dir.hpp"

namespace tavix::qel::http_lowlevel {
namespace {

// Reads walk pos_ forward through input_, which itself stays unchanged, so unread() shows exactly
// where the reader stopped. Writes collect in pending_ and reach sent_ only on a flush; a reader
// that forgets to flush therefore leaves sent() empty. A line or block that runs past the input
// throws.
class BytesConn final : public ConnFunctionsBundle {
 public:
  explicit BytesConn(std::string input) : input_(std::move(input)) {}

  std::string connGetBlock(std::size_t n) override {
    // Compared as a difference because pos_ + n could wrap for a huge n, while pos_ stays within
    // the input. Without the check substr would quietly return a shorter block.
    if (input_.size() - pos_ < n) throw std::runtime_error("input ended inside a block");
    std::string out = input_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::string connGetLine() override {
    // A line ends at the line feed, which is returned with it, and a CR before it stays too. The
    // reader needs both to tell a blank CR LF line from a bare line feed.
    const auto at = input_.find('\n', pos_);
    if (at == std::string::npos) throw std::runtime_error("input ended inside a line");
    std::string out = input_.substr(pos_, at + 1 - pos_);
    pos_ = at + 1;
    return out;
  }
  void connPut(std::string_view text) override { pending_ += text; }
  void connFlush() override {
    sent_ += pending_;
    pending_.clear();
    ++flushes_;
  }
  std::string connGetContents() override {
    std::string out = input_.substr(pos_);
    pos_ = input_.size();
    return out;
  }

  std::string unread() const { return input_.substr(pos_); }
  const std::string& sent() const { return sent_; }
  int flushes() const { return flushes_; }

 private:
  std::string input_;
  std::size_t pos_ = 0;
  std::string pending_;
  std::string sent_;
  int flushes_ = 0;
};

// No Content-Length is set for a body, so a resent request shows Host as its only header.
Request requestOf(RequestMethod method, std::string body = {}) {
  Request r;
  r.uri = Uri::parse("https://s/p");
  r.method = method;
  r.headers = {{"Host", "s"}};
  r.body = std::move(body);
  return r;
}

// readResponseHead runs first, as an argument, and takes one head off the connection; heads behind
// an interim answer or a 417 are read by switchResponse itself. bodySent false stands for a
// request whose body is still held back.
ReadResult<Response> read(BytesConn& conn, const Request& request, bool bodySent = true) {
  return switchResponse(conn, true, bodySent, readResponseHead(conn), request);
}

// Its length is 26, hex 1A, the size announced by the first chunk in the table below.
const std::string k26 = "abcdefghijklmnopqrstuvwxyz";

struct BodyCase {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  std::string name;
  RequestMethod method;
  std::string input;
  std::string body;    // expected body, when no error
  std::string error;   // expected printed reading error, or empty
  std::string unread;  // what the reader must leave unread
};

class SwitchResponseBody : public ::testing::TestWithParam<BodyCase> {};

// Method and code decide first whether there is a body at all: HEAD, 204, 205 and 304 leave the
// five announced bytes unread, and a 101 is done at its head, while 100 and 102 are passed over to
// the next head. A 404 or 500 keeps its body.
TEST_P(SwitchResponseBody, ReadsExactlyTheBody) {
  const BodyCase& c = GetParam();
  BytesConn conn(c.input);
  auto result = read(conn, requestOf(c.method));
  if (!c.error.empty()) {
    ASSERT_TRUE(isError(result));
    EXPECT_EQ(printConnError(std::get<ConnError>(result)), c.error);
  } else {
    // The message is evaluated only on failure, when the result does hold an error; otherwise
    // std::get would throw.
    ASSERT_FALSE(isError(result)) << printConnError(std::get<ConnError>(result));
    EXPECT_EQ(std::get<Response>(result).body, c.body);
  }
  // Checked for error rows too, as it shows how far the reader went before giving up.
  EXPECT_EQ(conn.unread(), c.unread);
  EXPECT_EQ(conn.sent(), "");
}

const RequestMethod GET = RequestMethod::Kind::GET;
const RequestMethod HEAD = RequestMethod::Kind::HEAD;

// Transfer-Encoding is looked at before Content-Length. In the first chunked row 1A gives 26
// bytes, 3 gives three more and 0 ends the data, after which the trailer is read up to its blank
// line, leaving NEXT. A size that is not hex, such as zz, ends the body like 0. Text between a
// chunk's data and the line end is discarded. Seventeen hex digits do not fit in 64 bits and are
// an error, not a wrapped size. A garbled status line is reported after its whole head has been
// read, so just "rest" is left.
INSTANTIATE_TEST_SUITE_P(
    Table, SwitchResponseBody,
    ::testing::Values(
        BodyCase{"ContentLength", GET, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloNEXT", "hello", "", "NEXT"},
        BodyCase{"ContentLengthZero", GET, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nNEXT", "", "", "NEXT"},
        // The length is read as a printed integer: parentheses and hexadecimal are numbers too.
        BodyCase{"ContentLengthPrinted", GET, "HTTP/1.1 200 OK\r\nContent-Length: (0x3)\r\n\r\nabcd", "abc", "", "d"},
        BodyCase{"ContentLengthGarbled", GET, "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nx", "",
                 "ErrorParse \"unrecognized content-length value 12abc\"", "x"},
        BodyCase{"ContentLengthNegative", GET, "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nx", "",
                 "ErrorParse \"unrecognized content-length value -1\"", "x"},
        BodyCase{"ContentLengthTooLarge", GET, "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nx",
                 "", "ErrorParse \"unrecognized content-length value 99999999999999999999\"", "x"},
        BodyCase{"ChunkedWithExtensionAndTrailer", GET,
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A;name=x\r\n" + k26 +
                     "\r\n3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\nNEXT",
                 k26 + "abc", "", "NEXT"},
        BodyCase{"ChunkedGarbledSizeEndsBody", GET,
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\nzz\r\n\r\nNEXT", "abc", "", "NEXT"},
        BodyCase{"ChunkedLineAfterDataNotChecked", GET,
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcjunk\r\n0\r\n\r\n", "abc", "", ""},
        BodyCase{"ChunkedValueFolded", GET,
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED;\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok", "", ""},
        BodyCase{"ChunkedSizeOutOfRange", GET,
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11111111111111111\r\n", "",
                 "ErrorParse \"switchResponse Chunk size out of range: 11111111111111111\\r\\n\"", ""},
        BodyCase{"TransferEncodingWinsOverLength", GET,
                 "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
                 "ok", "", ""},
        BodyCase{"UnknownTransferEncoding", GET,
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "",
                 "ErrorParse \"switchResponse Unknown Transfer-Encoding\"", "2\r\nok\r\n0\r\n\r\n"},
        BodyCase{"HeadHasNoBody", HEAD, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "", "", "hello"},
        BodyCase{"NoContentHasNoBody", GET, "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", "", "",
                 "hello"},
        BodyCase{"ResetContentHasNoBody", GET, "HTTP/1.1 205 R\r\nContent-Length: 5\r\n\r\nhello", "", "", "hello"},
        BodyCase{"NotModifiedHasNoBody", GET, "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello", "", "",
                 "hello"},
        BodyCase{"SwitchingProtocolsIsDone", GET, "HTTP/1.1 101 Switching\r\n\r\nrest", "", "", "rest"},
        BodyCase{"InterimAnswersSkipped", GET,
                 "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                 "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno",
                 "no", "", ""},
        BodyCase{"ErrorStatusStillHasBody", GET, "HTTP/1.1 500 Oops\r\nContent-Length: 3\r\n\r\nbad", "bad", "", ""},
        BodyCase{"BareLineFeedDoesNotEndHead", GET,
                 "HTTP/1.1 200 OK\nX: y\n\nContent-Length: 2\r\n\r\nok", "ok", "", ""},
        BodyCase{"UnknownFirstDigit", GET, "HTTP/1.1 600 Odd\r\nContent-Length: 0\r\n\r\n", "",
                 "ErrorParse \"Invalid response: Response code 600 not recognised\"", ""},
        BodyCase{"ZeroFirstDigit", GET, "HTTP/1.1 099 Odd\r\n\r\n", "",
                 "ErrorParse \"Invalid response: Response code 099 not recognised\"", ""},
        BodyCase{"GarbledStatusLine", GET, "garbage\r\n\r\nrest", "",
                 "ErrorParse \"parseResponseHead Response status line parse failure: garbage\\r\\n\"", "rest"}),
    [](const auto& info) { return info.param.name; });

TEST(SwitchResponse, HeadersKeptAsReceivedNothingAdded) {
  BytesConn conn("HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nX-Thing: 2\r\nContent-Length: 0\r\n\r\n");
  auto result = read(conn, requestOf(GET));
  ASSERT_FALSE(isError(result));
  const Response& r = std::get<Response>(result);
  EXPECT_EQ(r.code, ResponseCode::of(200));
  EXPECT_EQ(r.reason, "OK");
  EXPECT_EQ(r.headers, (Headers{{"Set-Cookie", "a=1"}, {"X-Thing", "2"}, {"Content-Length", "0"}}));
}

TEST(SwitchResponse, NoLengthWarnsAndReadsToTheEnd) {
  // Must exist before the read to catch the warning printed during it. With neither length nor
  // encoding the body runs to the end of the input, CR LF included.
  test::ConsoleCapture console;
  BytesConn conn("HTTP/1.1 200 OK\r\nX: 1\r\n\r\nall of\r\nthe rest");
  auto result = read(conn, requestOf(GET));
  ASSERT_FALSE(isError(result));
  EXPECT_EQ(std::get<Response>(result).body, "all of\r\nthe rest");
  EXPECT_EQ(console.lines(), std::vector<std::string>{"WARNING! No content-length header!"});
}

TEST(SwitchResponse, ContinueSendsABodyNotYetSentOnce) {
  const std::string input =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // The first 100 releases the held-back body, and the second must not send it again; hence one
  // flush.
  BytesConn notSent(input);
  auto result = read(notSent, requestOf(RequestMethod::Kind::POST, "a=1"), false);
  ASSERT_FALSE(isError(result));
  EXPECT_EQ(std::get<Response>(result).body, "ok");
  EXPECT_EQ(notSent.sent(), "a=1");
  EXPECT_EQ(notSent.flushes(), 1);

  BytesConn sent(input);
  result = read(sent, requestOf(RequestMethod::Kind::POST, "a=1"), true);
  ASSERT_FALSE(isError(result));
  EXPECT_EQ(sent.sent(), "");
}

TEST(SwitchResponse, ExpectationFailedResendsTheRequestOnceOnly) {
  const Request request = requestOf(RequestMethod::Kind::POST, "a=1");
  // The resend covers head and body, although the body had already been sent once.
  const std::string resent = "POST https://s/p HTTP/1.1\r\nHost: s\r\n\r\na=1";

  BytesConn once("HTTP/1.1 417 Expectation Failed\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  auto result = read(once, request);
  ASSERT_FALSE(isError(result));
  EXPECT_EQ(std::get<Response>(result).body, "ok");
  EXPECT_EQ(once.sent(), resent);

  // A server that keeps answering 417 gets one resend; its second 417 is the answer.
  BytesConn always(
      "HTTP/1.1 417 E\r\n\r\nHTTP/1.1 417 E\r\nContent-Length: 3\r\n\r\nno!HTTP/1.1 417 E\r\n\r\n");
  // The first 417 is dropped at the end of its head and triggers the resend. The second is read
  // like a normal answer, with its three bytes of body.
  result = read(always, request);
  ASSERT_FALSE(isError(result));
  EXPECT_EQ(std::get<Response>(result).code, ResponseCode::of(417));
  EXPECT_EQ(std::get<Response>(result).body, "no!");
  EXPECT_EQ(always.sent(), resent);
  EXPECT_EQ(always.flushes(), 1);
}

TEST(SwitchResponse, HeadErrorIsPassedOn) {
  BytesConn conn("");
  // The connection is empty, so a line or block read here would throw; the error has to come back
  // without one.
  auto result = switchResponse(conn, true, true, ConnError::reset(), requestOf(GET));
  ASSERT_TRUE(isError(result));
  EXPECT_EQ(std::get<ConnError>(result), ConnError::reset());
}

TEST(ReadHeaderLines, StopsAfterTheFirstCrLfLine) {
  // The lone line feed in the middle is an ordinary line; the blank CR LF line ends the list and
  // is part of it.
  BytesConn conn("A\r\n\n\r\nB\r\n");
  EXPECT_EQ(readHeaderLines(conn), (ReadResult<std::vector<std::string>>{std::vector<std::string>{"A\r\n", "\n", "\r\n"}}));
  EXPECT_EQ(conn.unread(), "B\r\n");
}

// A head is at most 256 header lines of at most 64 KiB each (line end not counted), behind the status
// line; past that the answer is a parse error, which the roads report as a network failure.
TEST(SwitchResponse, HeadsPastTheLimitsAreParseErrors) {
  const std::string tooLong = "ErrorParse \"readHeaderLines Head line longer than 65536 bytes\"";
  const std::string tooMany = "ErrorParse \"readHeaderLines More than 256 header lines\"";
  const std::string statusLine = "HTTP/1.1 200 OK\r\n";
  // The name, colon and space take 8 bytes, so the line measures lineBytes without its end; a
  // count below 8 would wrap the unsigned subtraction.
  auto header = [](std::size_t lineBytes) { return "X-Long: " + std::string(lineBytes - 8, 'v'); };
  auto headers = [](std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
    return out;
  };
  const std::string chunked = statusLine + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    std::string printed;  // "" when the answer is read
  };
  // The text before the filler in the status line is 13 bytes, so 65536 - 13 more brings it
  // exactly to the limit. Content-Length counts as a header, so 255 + 1 = 256 passes and 256 + 1 =
  // 257 fails; the closing blank line is not counted. Trailers have a count of their own: 256 pass
  // although the head already held one header.
  const Case cases[] = {
      {"status line at the limit", "HTTP/1.1 200 " + std::string(65536 - 13, 'r') + "\r\nContent-Length: 0\r\n\r\n", ""},
      {"status line past it", "HTTP/1.1 200 " + std::string(65537 - 13, 'r') + "\r\nContent-Length: 0\r\n\r\n",
       tooLong},
      {"header line at the limit", statusLine + header(65536) + "\r\nContent-Length: 0\r\n\r\n", ""},
      {"header line past it", statusLine + header(65537) + "\r\nContent-Length: 0\r\n\r\n", tooLong},
      {"header line past it, bare line feed", statusLine + header(65537) + "\nContent-Length: 0\r\n\r\n", tooLong},
      {"256 header lines", statusLine + headers(255) + "Content-Length: 0\r\n\r\n", ""},
      {"257 header lines", statusLine + headers(256) + "Content-Length: 0\r\n\r\n", tooMany},
      {"257 header lines after an interim answer",
       "HTTP/1.1 100 Continue\r\n\r\n" + statusLine + headers(256) + "Content-Length: 0\r\n\r\n", tooMany},
      {"256 trailer lines", chunked + headers(256) + "\r\n", ""},
      {"257 trailer lines", chunked + headers(257) + "\r\n", tooMany},
  };
  for (const Case& c : cases) {
    BytesConn conn(c.bytes);
    auto result = read(conn, requestOf(GET));
    if (c.printed.empty()) {
      EXPECT_FALSE(isError(result)) << c.name << ": " << printConnError(std::get<ConnError>(result));
    } else {
      ASSERT_TRUE(isError(result)) << c.name;
      EXPECT_EQ(printConnError(std::get<ConnError>(result)), c.printed) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavix::qel::http_lowlevel
