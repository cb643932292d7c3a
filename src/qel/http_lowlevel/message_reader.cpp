/*
 * Reads HTTP/1.1 messages from both sides. For a server's answer, the head lines are gathered and
 * parsed, then switchResponseWith loops over interim heads and a possible resend until classify
 * tells it to stop, fail or read a body. For a browser's request, receiveHTTP gathers the head,
 * parseRequestHead splits it, and the body is read as the headers tell. Both paths share the
 * chunk-size parser and the head limits, and both look at Transfer-Encoding before Content-Length.
 * Bytes are consumed strictly in order, so each step has to read its part to the end before the
 * next one starts.
 */
#include "qel/http_lowlevel/message_reader.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>

#include "platform/console.hpp"
#include "qel/util/printed_value.hpp"

namespace tavix::qel::http_lowlevel {

namespace {

// CR and LF count as white space, so the last word of a request line, which still has its line
// end, comes out without it.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Gives -1 for anything but a hex digit; callers test for a negative result to find the end of a
// number or a broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size a chunk-size line announces: its leading hexadecimal digits, as far as they go (an
// extension or the line end behind them is ignored); 0 when it starts with none. Absent when the
// number does not fit 64 bits.
std::optional<std::uint64_t> chunkSize(std::string_view line) {
  std::uint64_t size = 0;
  for (char c : line) {
    const int digit = hexValue(c);
    if (digit < 0) break;
    // Above 2^60 - 1 the shift by four bits would push set bits out at the top, so the number is
    // refused before it can wrap.
    if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    // Each digit moves the earlier ones up by four bits: "1A;x" gives 1, then 1 * 16 + 10 = 26,
    // and stops at the ";".
    size = size << 4 | static_cast<std::uint64_t>(digit);
  }
  return size;
}

// Moving the first piece in spares a copy of it, which is the whole body when the message has a
// single chunk.
void appendMoved(std::string& body, std::string&& piece) {
  if (body.empty()) {
    body = std::move(piece);
  } else {
    body += piece;
  }
}

// The bytes of a line without its line feed and a carriage return before it.
std::size_t lineContentBytes(std::string_view line) {
  // The line feed has to go first, because the carriage return stands at the end only after that:
  // "abc\r\n" counts 3 bytes.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line.size();
}

bool lineTooLong(std::string_view line) { return lineContentBytes(line) > kMaxHeadLineBytes; }

ConnError lineTooLongError(std::string_view location) {
  return ConnError::parse(location, "Head line longer than " + std::to_string(kMaxHeadLineBytes) + " bytes");
}

ConnError tooManyLinesError(std::string_view location) {
  return ConnError::parse(location, "More than " + std::to_string(kMaxHeaderLines) + " header lines");
}

// What the browser stream reads of a head line at most: a longer line is refused at that point
// instead of being gathered whole.
constexpr std::size_t kHeadLineReadBytes = kMaxHeadLineBytes + 3;

// What the response loop does after a head: Continue and Retry send what is due and read another
// head, while the other three end the loop with an answer without a body, an answer with one, or
// an error.
enum class Step { Continue, Done, Retry, ExpectBody, Die };

// The status code is looked at before the method, so a 417 to a HEAD request is still resent.
// Codes that never have a body return early; what breaks out of the switch depends on the method
// alone.
Step classify(const RequestMethod& method, const ResponseCode& code, bool retryAllowed) {
  const auto& d = code.digits;
  switch (d[0]) {
    case 1:
      // 101 is the one final code among the 1xx: the connection changes protocol after it, so no
      // further HTTP head may be awaited. Any other 1xx announces another head.
      return (d[1] == 0 && d[2] == 1) ? Step::Done : Step::Continue;
    case 2:
      // 204 and 205 come without a body. Looking for one could end in reading until the server
      // closes the connection.
      if (d[1] == 0 && (d[2] == 4 || d[2] == 5)) return Step::Done;
      break;
    case 3:
      if (d[1] == 0 && (d[2] == 4 || d[2] == 5)) return Step::Done;
      break;
    case 4:
      // A second 417 is an ordinary answer: the request is resent once at most.
      if (d[1] == 1 && d[2] == 7 && retryAllowed) return Step::Retry;
      break;
    case 5:
      break;
    default:
      // A first digit outside 1 to 5, as in 600, belongs to no known class, so there is no telling
      // whether a body follows.
      return Step::Die;
  }
  // An answer to HEAD may name a Content-Length without sending those bytes, so waiting for them
  // could block.
  return method.kind() == RequestMethod::Kind::HEAD ? Step::Done : Step::ExpectBody;
}

// Joins the chunks until a size of 0 and then reads the trailer as well, which leaves the
// connection right behind this message.
ReadResult<std::string> readChunkedResponseBody(ConnFunctionsBundle& conn) {
  std::string body;
  for (;;) {
    const std::string line = conn.connGetLine();
    const auto size = chunkSize(line);
    if (!size) return ConnError::parse("switchResponse", "Chunk size out of range: " + line);
    if (*size == 0) break;
    appendMoved(body, conn.connGetBlock(*size));
    // Left unread, this line end would be taken for the next size line; it starts with no hex
    // digit, so it would count as size 0 and end the body early.
    conn.connGetLine();  // the line end behind the chunk's data
  }
  auto trailer = detail::readHeadLines(conn, 0);  // discarded
  if (isError(trailer)) return std::get<ConnError>(std::move(trailer));
  return body;
}

// Finds the end of the body in a fixed order: Transfer-Encoding wins over Content-Length, and with
// neither the body runs to the end of the connection. The head is taken apart here, so the caller
// must not use it afterwards.
ReadResult<Response> readResponseBody(ConnFunctionsBundle& conn, ResponseHead&& head, bool warnWithoutLength) {
  Response response{head.code, std::move(head.reason), std::move(head.headers), {}};
  if (const std::string* encoding = findHeader(response.headers, "Transfer-Encoding")) {
    std::string folded;
    for (char c : *encoding) {
      // Only letters and digits are kept, in lower case, so " Chunked " matches. A list such as
      // "gzip, chunked" becomes "gzipchunked" and is refused, since no other coding is undone
      // here.
      if (std::isalnum(static_cast<unsigned char>(c))) folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (folded != "chunked") return ConnError::parse("switchResponse", "Unknown Transfer-Encoding");
    auto body = readChunkedResponseBody(conn);
    if (isError(body)) return std::get<ConnError>(body);
    response.body = std::move(std::get<std::string>(body));
  } else if (const std::string* length = findHeader(response.headers, "Content-Length")) {
    const auto n = util::readMaybe<std::int64_t>(*length);
    // The sign has to be tested before the cast below, where -1 would turn into the largest size.
    if (!n || *n < 0) return ConnError::parse("unrecognized content-length value", *length);
    response.body = conn.connGetBlock(static_cast<std::size_t>(*n));
  } else {
    if (warnWithoutLength) platform::consoleLine("WARNING! No content-length header!");
    // This read ends only with the connection, so no further answer can follow on it.
    response.body = conn.connGetContents();
  }
  return response;
}

// "Content-Length" of a browser request: after leading white space, the decimal number that reads.
std::optional<std::uint64_t> requestContentLength(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && isSpace(value[i])) ++i;
  const std::size_t start = i;
  std::uint64_t n = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    // The bound leaves room for a 9 as the next digit, so neither the multiplication nor the
    // addition can wrap.
    if (n > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(value[i] - '0');
  }
  // Without a single digit there is no length, which must not pass for a length of 0. Text behind
  // the digits is ignored: " 12x" gives 12.
  if (i == start) return std::nullopt;
  return n;
}

// Moves the error into a result of another value type. The caller must have tested isError first.
template <class T>
ConnError errorOf(ReadResult<T>& r) {
  return std::get<ConnError>(std::move(r));
}

// The chunked request body: (body, trailer headers). The stream ending before the last chunk and
// its trailer is a closed connection.
ReadResult<std::pair<std::string, Headers>> readChunkedRequestBody(HttpStream& stream) {
  std::string body;
  for (;;) {
    auto line = stream.readLine();
    if (isError(line)) return errorOf(line);
    const std::string& sizeLine = std::get<std::string>(line);
    // Lines keep their line end, so even a blank one is not empty; an empty string means the
    // stream has ended.
    if (sizeLine.empty()) return ConnError::closed();
    const auto size = chunkSize(sizeLine);
    if (!size) return ConnError::parse("receiveHTTP", "Chunk size out of range: " + sizeLine);
    if (*size == 0) break;
    auto data = stream.readBlock(*size);
    if (isError(data)) return errorOf(data);
    appendMoved(body, std::move(std::get<std::string>(data)));
    // Consumes the line end behind the chunk's data, so that the next read starts at a size line.
    auto end = stream.readLine();
    if (isError(end)) return errorOf(end);
    if (std::get<std::string>(end).empty()) return ConnError::closed();
  }
  std::vector<std::string> trailer;
  for (;;) {
    auto line = stream.readLine(kHeadLineReadBytes);
    if (isError(line)) return errorOf(line);
    std::string& text = std::get<std::string>(line);
    if (lineTooLong(text)) return lineTooLongError("receiveHTTP");
    if (text.empty()) return ConnError::closed();
    // The blank line is recognised before the count is checked, so a trailer with exactly the
    // permitted number of lines can still end.
    if (text == "\r\n") break;
    if (trailer.size() == kMaxHeaderLines) return tooManyLinesError("receiveHTTP");
    trailer.push_back(std::move(text));
  }
  return std::pair{std::move(body), parseHeaderLines(trailer)};
}

}  // namespace

ReadResult<std::vector<std::string>> readHeaderLines(ConnFunctionsBundle& conn) {
  return detail::readHeadLines(conn, 1);
}

namespace detail {

// Gathers lines up to the blank one, which stays in the result. With one start line, 257 lines may
// come before it, and the next is refused; the blank line itself is not counted.
ReadResult<std::vector<std::string>> readHeadLines(ConnFunctionsBundle& conn, std::size_t startLines) {
  std::vector<std::string> lines;
  for (;;) {
    std::string line = conn.connGetLine();
    if (lineTooLong(line)) return lineTooLongError("readHeaderLines");
    const bool last = line == "\r\n";
    if (!last && lines.size() == startLines + kMaxHeaderLines) return tooManyLinesError("readHeaderLines");
    lines.push_back(std::move(line));
    if (last) return lines;
  }
}

}  // namespace detail

ReadResult<ResponseHead> readResponseHead(ConnFunctionsBundle& conn) {
  auto lines = readHeaderLines(conn);
  if (isError(lines)) return errorOf(lines);
  return parseResponseHead(std::get<std::vector<std::string>>(lines));
}

ReadResult<Response> switchResponse(ConnFunctionsBundle& conn, bool retryAllowed, bool bodySent,
                                    ReadResult<ResponseHead> head, const Request& request) {
  return detail::switchResponseWith(conn, retryAllowed, bodySent, std::move(head), request, true);
}

namespace detail {

ReadResult<Response> switchResponseWith(ConnFunctionsBundle& conn, bool retryAllowed, bool bodySent,
                                        ReadResult<ResponseHead> head, const Request& request,
                                        bool warnWithoutLength) {
  // Each round handles one head. Only Continue and Retry stay in the loop, and both replace the
  // head, after which h must be fetched anew.
  for (;;) {
    if (isError(head)) return errorOf(head);
    ResponseHead& h = std::get<ResponseHead>(head);
    switch (classify(request.method, h.code, retryAllowed)) {
      case Step::Continue:
        // An interim answer is the server's go-ahead for a body held back so far. The flag keeps a
        // further 1xx from sending it again.
        if (!bodySent) {
          conn.connPut(request.body);
          conn.connFlush();
          bodySent = true;
        }
        head = readResponseHead(conn);
        break;
      case Step::Retry:
        // The resend carries head and body at once instead of waiting for a go-ahead. With
        // retryAllowed cleared, another 417 is read as an ordinary answer with its body.
        conn.connPut(renderRequestHead(request));
        conn.connPut(request.body);
        conn.connFlush();
        retryAllowed = false;
        head = readResponseHead(conn);
        break;
      case Step::Done:
        return Response{h.code, std::move(h.reason), std::move(h.headers), {}};
      case Step::Die:
        return ConnError::parse("Invalid response:", "Response code " + h.code.text() + " not recognised");
      case Step::ExpectBody:
        return readResponseBody(conn, std::move(h), warnWithoutLength);
    }
  }
}

}  // namespace detail

std::string encodeRequestTarget(std::string_view target) {
  // The authority, when the target has one ("scheme://" or "//" in front), runs to the next "/", "?" or "#".
  std::size_t afterScheme = 0;
  if (!target.empty() && std::isalpha(static_cast<unsigned char>(target[0]))) {
    std::size_t i = 1;
    while (i < target.size() && (std::isalnum(static_cast<unsigned char>(target[i])) || target[i] == '+' ||
                                 target[i] == '-' || target[i] == '.'))
      ++i;
    if (i < target.size() && target[i] == ':') afterScheme = i + 1;
  }
  std::size_t authorityBegin = target.size();
  std::size_t authorityEnd = target.size();
  if (target.substr(afterScheme).starts_with("//")) {
    authorityBegin = afterScheme + 2;
    authorityEnd = std::min(target.find_first_of("/?#", authorityBegin), target.size());
  }

  static constexpr std::string_view kNeverAllowed = "\"<>\\^`{|}";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    const char c = target[i];
    const auto byte = static_cast<unsigned char>(c);
    bool encode = byte >= 0x80 || kNeverAllowed.find(c) != std::string_view::npos;
    if (c == '[' || c == ']') encode = i < authorityBegin || i >= authorityEnd;
    // An escape needs two hex digits behind the "%": "%41" stays as it is, while "100%" becomes
    // "100%25".
    if (c == '%') encode = i + 2 >= target.size() || hexValue(target[i + 1]) < 0 || hexValue(target[i + 2]) < 0;
    if (encode) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// An empty first line means the stream ended before a request began, which is reported as a closed
// connection, not a parse error. The words are views into the request line, so the lines must
// outlive the parsing.
ReadResult<std::tuple<RequestMethod, Uri, Headers>> parseRequestHead(const std::vector<std::string>& lines) {
  if (lines.empty() || lines.front().empty()) return ConnError::closed();
  const std::string& requestLine = lines.front();
  std::vector<std::string_view> words;
  const std::string_view view(requestLine);
  for (std::size_t i = 0; i < view.size();) {
    while (i < view.size() && isSpace(view[i])) ++i;
    const std::size_t start = i;
    while (i < view.size() && !isSpace(view[i])) ++i;
    if (i > start) words.push_back(view.substr(start, i - start));
  }
  std::optional<Uri> uri;
  // With fewer than two words the URI stays absent and fails in the same way as a malformed one.
  if (words.size() >= 2) uri = Uri::tryParse(encodeRequestTarget(words[1]));
  if (!uri) return ConnError::parse("parseRequestHead", "Request command line parse failure: " + requestLine);

  Headers headers;
  // "HTTP/1.0" is recorded as a header in front of the others; a missing version is treated like
  // HTTP/1.1 and leaves no trace.
  if (words.size() >= 3 && words[2] != "HTTP/1.1") headers.emplace_back("X-HTTP-Version", std::string(words[2]));
  Headers parsed = parseHeaderLines(std::span<const std::string>(lines).subspan(1));
  if (headers.empty()) {
    headers = std::move(parsed);
  } else {
    headers.insert(headers.end(), std::make_move_iterator(parsed.begin()), std::make_move_iterator(parsed.end()));
  }
  return std::tuple{RequestMethod::fromWord(words[0]), std::move(*uri), std::move(headers)};
}

ReadResult<Request> receiveHTTP(HttpStream& stream) {
  std::vector<std::string> lines;
  for (;;) {
    auto line = stream.readLine(kHeadLineReadBytes);
    if (isError(line)) return errorOf(line);
    std::string& text = std::get<std::string>(line);
    if (lineTooLong(text)) return lineTooLongError("receiveHTTP");
    if (lines.empty() && text == "\r\n") continue;  // blank lines before the request line
    // When the stream ends before any line, the empty text is stored as the only line, and
    // parseRequestHead turns it into a closed connection.
    const bool last = text.empty() || (text == "\r\n");
    // The request line, the header lines, and the empty line that ends them.
    if (!last && lines.size() == kMaxHeaderLines + 1) return tooManyLinesError("receiveHTTP");
    lines.push_back(std::move(text));
    if (last) break;
  }
  auto head = parseRequestHead(lines);
  if (isError(head)) return errorOf(head);
  auto& [method, uri, headers] = std::get<1>(head);
  Request request{std::move(uri), std::move(method), std::move(headers), {}};

  if (const std::string* encoding = findHeader(request.headers, "Transfer-Encoding")) {
    // Only the white space around the value is dropped here, so the rest has to be exactly
    // "chunked" in any letter case.
    std::string_view value(*encoding);
    while (!value.empty() && isSpace(value.front())) value.remove_prefix(1);
    while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
    std::string folded(value);
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (folded != "chunked") return ConnError::parse("receiveHTTP", "Unknown Transfer-Encoding");
    auto chunked = readChunkedRequestBody(stream);
    if (isError(chunked)) return errorOf(chunked);
    auto& [body, trailer] = std::get<1>(chunked);
    request.body = std::move(body);
    request.headers.insert(request.headers.end(), std::make_move_iterator(trailer.begin()),
                           std::make_move_iterator(trailer.end()));
    request.headers.emplace_back("Content-Length", std::to_string(request.body.size()));
  } else if (const std::string* length = findHeader(request.headers, "Content-Length")) {
    const auto n = requestContentLength(*length);
    if (!n) return ConnError::parse("unrecognized Content-Length value", *length);
    auto body = stream.readBlock(*n);
    if (isError(body)) return errorOf(body);
    request.body = std::move(std::get<std::string>(body));
  }
  // With neither header the body stays empty: the end of the stream is no way to delimit a
  // request, since the browser still waits for its answer there.
  return request;
}

}  // namespace tavix::qel::http_lowlevel
