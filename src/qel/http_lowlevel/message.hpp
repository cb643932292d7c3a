// The HTTP/1.1 message layer's records: requests, responses, header lists with the known header
// names, and the reading errors every reader returns. Also the printed form of a request head, which
// every road to a server writes. Bytes are text: one character per byte, never re-encoded.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qel/util/uri.hpp"
#include "qel/util_types.hpp"

namespace tavix::qel::http_lowlevel {

// ---------------------------------------------------------------------------------------------
// Reading errors

// What a reader returns instead of a message: the peer closed, the peer reset, a parse error with its
// text ("<location> <detail>"), or another failure with its text.
struct ConnError {
  enum class Kind { Closed, Reset, Parse, Misc };
  Kind kind = Kind::Closed;
  std::string text;

  static ConnError closed() { return {Kind::Closed, {}}; }
  static ConnError reset() { return {Kind::Reset, {}}; }
  static ConnError parse(std::string_view location, std::string_view detail);
  static ConnError misc(std::string text) { return {Kind::Misc, std::move(text)}; }
  friend bool operator==(const ConnError&, const ConnError&) = default;
};

// "ErrorClosed", "ErrorReset", "ErrorParse \"...\"", "ErrorMisc \"...\"" (the text as a quoted text).
std::string printConnError(const ConnError& error);

template <class T>
using ReadResult = std::variant<ConnError, T>;

template <class T>
bool isError(const ReadResult<T>& r) {
  return r.index() == 0;
}

// Raised (instead of returned) by connections whose operations cannot return a reading error; the
// caller that owns such a connection turns it back into the reading error.
class ConnErrorException : public std::exception {
 public:
  explicit ConnErrorException(ConnError error);
  const ConnError& error() const { return error_; }
  const char* what() const noexcept override { return printed_.c_str(); }

 private:
  ConnError error_;
  std::string printed_;
};

// ---------------------------------------------------------------------------------------------
// Headers

// The known header names (matched without regard to case when parsed) are kept in their canonical
// spelling; any other name is kept as written.
std::string canonicalHeaderName(std::string_view name);
bool headerNameEquals(std::string_view a, std::string_view b);  // without regard to case
// The value of the first header of that name; null when there is none.
const std::string* findHeader(const Headers& headers, std::string_view name);

// The header parser: a line that begins with a blank or a tab continues the previous one; CR, LF and
// tab become blanks; a line without a colon is skipped; the name is the text before the first colon
// (known names canonical), the value the rest with surrounding blanks removed.
Headers parseHeaderLines(std::span<const std::string> lines);

// The headers as text pairs in the order received; known names already carry their canonical spelling.
Headers headerPairs(Headers headers);

// ---------------------------------------------------------------------------------------------
// Requests

class RequestMethod {
 public:
  enum class Kind { GET, POST, HEAD, PUT, DELETE, OPTIONS, TRACE, CONNECT, Custom };
  RequestMethod() = default;
  RequestMethod(Kind kind) : kind_(kind) {}  // NOLINT: a known method converts implicitly
  // Exact comparison, case included: "get" is a custom method.
  static RequestMethod fromWord(std::string_view word);
  static RequestMethod custom(std::string name) { return RequestMethod(Kind::Custom, std::move(name)); }

  Kind kind() const { return kind_; }
  std::string_view name() const;
  friend bool operator==(const RequestMethod&, const RequestMethod&) = default;

 private:
  RequestMethod(Kind kind, std::string name) : kind_(kind), custom_(std::move(name)) {}
  Kind kind_ = Kind::GET;
  std::string custom_;
};

struct Request {
  Uri uri;
  RequestMethod method;
  Headers headers;
  std::string body;
};

// The request target as written on the request line: the URI as it is, with a "/" put in front of a
// path that is empty or does not begin with "/".
std::string requestTarget(const Uri& uri);
// Request line, header lines in order, empty line.
std::string renderRequestHead(const Request& request);

// ---------------------------------------------------------------------------------------------
// Responses

// Three digits, each 0 to 9.
struct ResponseCode {
  std::array<std::uint8_t, 3> digits{2, 0, 0};

  static ResponseCode of(int code);  // 0..999
  int number() const { return digits[0] * 100 + digits[1] * 10 + digits[2]; }
  std::string text() const;  // "200"
  friend bool operator==(const ResponseCode&, const ResponseCode&) = default;
};

struct ResponseHead {
  ResponseCode code;
  std::string reason;
  Headers headers;
};

struct Response {
  ResponseCode code;
  std::string reason;
  Headers headers;
  std::string body;
};

// The status line and the header lines of a response head (the lines as read, line ends included).
ReadResult<ResponseHead> parseResponseHead(const std::vector<std::string>& lines);

// What every road to a server answers: the request's absolute URI, the body bytes, the response
// headers as text pairs in the order received, and the status code.
struct HttpReply {
  Uri uri;
  std::string body;
  Headers headers;
  ResponseCode code;
};

}  // namespace tavix::qel::http_lowlevel
