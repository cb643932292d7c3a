// Reading HTTP/1.1 messages: a server's answer on any connection that offers the five connection
// operations (`switchResponse`), and a browser's request on an accepted stream (`receiveHTTP`).
// Failures of the message come back as reading errors; failures of the connection itself are raised.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qel/http_lowlevel/message.hpp"
#include "qel/http_lowlevel/tcp.hpp"

namespace tavix::qel::http_lowlevel {

// The connection interface the response reader works on.
class ConnFunctionsBundle {
 public:
  virtual ~ConnFunctionsBundle() = default;
  // Exactly n bytes.
  virtual std::string connGetBlock(std::size_t n) = 0;
  // One line, its line feed included (a CR before it stays).
  virtual std::string connGetLine() = 0;
  // Buffers the bytes; nothing is sent until connFlush.
  virtual void connPut(std::string_view text) = 0;
  virtual void connFlush() = 0;
  // Every byte up to the end of the connection.
  virtual std::string connGetContents() = 0;
};

// Bounds of a message head, on both readers (a request's chunked trailer and a response's count as
// heads too): a line longer than this, not counting its line end, and more header lines than this
// behind the start line, are parse errors. Bodies have no bound.
inline constexpr std::size_t kMaxHeadLineBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 256;

// The lines of a message head up to and including the first line that is exactly CR LF; a parse
// error (location "readHeaderLines") past the bounds above.
ReadResult<std::vector<std::string>> readHeaderLines(ConnFunctionsBundle& conn);

// readHeaderLines, then the response-head parser.
ReadResult<ResponseHead> readResponseHead(ConnFunctionsBundle& conn);

// Reads the rest of the answer to `request` whose head is `head`: further heads after 1xx, one resend
// after 417 (while `retryAllowed`), then the body by Transfer-Encoding, Content-Length or the end of
// the connection (after printing "WARNING! No content-length header!").
ReadResult<Response> switchResponse(ConnFunctionsBundle& conn, bool retryAllowed, bool bodySent,
                                    ReadResult<ResponseHead> head, const Request& request);

namespace detail {
// readHeaderLines for a head with `startLines` lines in front of its header lines (a trailer has none).
ReadResult<std::vector<std::string>> readHeadLines(ConnFunctionsBundle& conn, std::size_t startLines);

// switchResponse with the console warning for a body without a length chosen by the caller: the
// simple client reads such a body quietly.
ReadResult<Response> switchResponseWith(ConnFunctionsBundle& conn, bool retryAllowed, bool bodySent,
                                        ReadResult<ResponseHead> head, const Request& request,
                                        bool warnWithoutLength);
}  // namespace detail

// A browser's request target with each byte that may not stand where it is percent-encoded (upper-case
// hex), as browsers leave some of them in a query: the double quote, "<", ">", the backslash, "^", the
// backtick, "{", "|", "}", every byte from 0x80 up, "[" and "]" outside an authority (where they enclose
// an IP literal), and a "%" that starts no escape. Escapes already there and every other byte stay;
// control bytes too, so a target holding one is still no URI reference.
std::string encodeRequestTarget(std::string_view target);

// The head of a browser request: (method, URI, headers). An "X-HTTP-Version" header in front of the
// others tells a version other than HTTP/1.1.
ReadResult<std::tuple<RequestMethod, Uri, Headers>> parseRequestHead(const std::vector<std::string>& lines);

// One request from the stream, its body delimited by Transfer-Encoding: chunked or Content-Length.
ReadResult<Request> receiveHTTP(HttpStream& stream);

}  // namespace tavix::qel::http_lowlevel
