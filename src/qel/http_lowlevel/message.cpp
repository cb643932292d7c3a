/*
 * Turns header lines and status lines into records, and requests back into the text that goes on
 * the wire. A response head is checked at its status line first, and the remaining lines then go
 * through the header parser, which joins continuations and gives known names their canonical
 * spelling. Malformed status lines are returned as ConnError values, not thrown. Header lookup
 * ignores case, so it also works on lists that were not built by the parser.
 */
#include "qel/http_lowlevel/message.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "qel/util/printed_value.hpp"

namespace tavix::qel::http_lowlevel {

namespace {

// The message layer's known header names in their canonical spelling.
constexpr std::string_view kKnownHeaderNames[] = {
    "Cache-Control", "Connection", "Date", "Pragma", "Transfer-Encoding", "Upgrade", "Via",
    "Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Authorization", "Cookie", "Expect",
    "From", "Host", "If-Modified-Since", "If-Match", "If-None-Match", "If-Range", "If-Unmodified-Since",
    "Max-Forwards", "Proxy-Authorization", "Range", "Referer", "User-Agent", "Age", "Location",
    "Proxy-Authenticate", "Public", "Retry-After", "Server", "Set-Cookie", "TE", "Trailer", "Vary",
    "Warning", "WWW-Authenticate", "Allow", "Content-Base", "Content-Encoding", "Content-Language",
    "Content-Length", "Content-Location", "Content-MD5", "Content-Range", "Content-Type", "ETag", "Expires",
    "Last-Modified", "Content-Transfer-Encoding",
};

// The cast to unsigned char keeps bytes above 127 within the range std::tolower accepts.
unsigned char lower(char c) { return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c))); }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Removes any run of CR and LF at the end, so lines ending in LF alone work as well as CR LF.
std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ConnError ConnError::parse(std::string_view location, std::string_view detail) {
  std::string text;
  text.reserve(location.size() + 1 + detail.size());
  text.append(location).append(" ").append(detail);
  return {Kind::Parse, std::move(text)};
}

std::string printConnError(const ConnError& error) {
  switch (error.kind) {
    case ConnError::Kind::Closed: return "ErrorClosed";
    case ConnError::Kind::Reset: return "ErrorReset";
    case ConnError::Kind::Parse: return "ErrorParse " + util::showText(error.text);
    case ConnError::Kind::Misc: return "ErrorMisc " + util::showText(error.text);
  }
  // Reached only if kind holds a value outside the enumeration.
  return "ErrorMisc";
}

// The printed text is built from the stored error_, not from the moved-from parameter. This needs
// error_ to be declared before printed_, since members are initialized in declaration order.
// Keeping the text as a member lets what() return a pointer that lives as long as the exception.
ConnErrorException::ConnErrorException(ConnError error)
    : error_(std::move(error)), printed_(printConnError(error_)) {}

// ---------------------------------------------------------------------------------------------

bool headerNameEquals(std::string_view a, std::string_view b) {
  // The size check must come first: std::equal with three iterators reads as many characters from
  // b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

std::string canonicalHeaderName(std::string_view name) {
  for (std::string_view known : kKnownHeaderNames) {
    if (headerNameEquals(known, name)) return std::string(known);
  }
  return std::string(name);
}

// The pointer refers into the given list and dangles once that list is changed or destroyed.
const std::string* findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (headerNameEquals(n, name)) return &v;
  }
  return nullptr;
}

Headers parseHeaderLines(std::span<const std::string> lines) {
  // Join continuation lines first, so a header's value may span several lines.
  std::vector<std::string> joined;
  joined.reserve(lines.size());
  for (const std::string& raw : lines) {
    std::string line = raw;
    // Blanks replace tabs and line ends before the continuation test, so that test needs to look
    // for a blank only. "Via: a" followed by a line with a tab and "b" therefore becomes one
    // header.
    for (char& c : line) {
      if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    }
    // A first line that begins with a blank has nothing to continue and stands on its own. A bare
    // CR LF has become two blanks by now, so it joins the previous line, and trimming removes it
    // from the value.
    if (!joined.empty() && !line.empty() && line.front() == ' ') {
      joined.back() += line;
    } else {
      joined.push_back(std::move(line));
    }
  }
  Headers headers;
  for (const std::string& line : joined) {
    // Only the first colon separates, so "Host: h:80" gives the value "h:80".
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view view(line);
    headers.emplace_back(canonicalHeaderName(view.substr(0, colon)), std::string(trimBlanks(view.substr(colon + 1))));
  }
  return headers;
}

Headers headerPairs(Headers headers) { return headers; }

// ---------------------------------------------------------------------------------------------

RequestMethod RequestMethod::fromWord(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, Kind>, 8> known = {{
      {"GET", Kind::GET},
      {"POST", Kind::POST},
      {"HEAD", Kind::HEAD},
      {"PUT", Kind::PUT},
      {"DELETE", Kind::DELETE},
      {"OPTIONS", Kind::OPTIONS},
      {"TRACE", Kind::TRACE},
      {"CONNECT", Kind::CONNECT},
  }};
  for (const auto& [w, k] : known) {
    if (w == word) return RequestMethod(k);
  }
  return custom(std::string(word));
}

// For a custom method the view points into this object, so it must not outlive it.
std::string_view RequestMethod::name() const {
  switch (kind_) {
    case Kind::GET: return "GET";
    case Kind::POST: return "POST";
    case Kind::HEAD: return "HEAD";
    case Kind::PUT: return "PUT";
    case Kind::DELETE: return "DELETE";
    case Kind::OPTIONS: return "OPTIONS";
    case Kind::TRACE: return "TRACE";
    case Kind::CONNECT: return "CONNECT";
    case Kind::Custom: return custom_;
  }
  return custom_;
}

std::string requestTarget(const Uri& uri) {
  // A fragment is the client's own (a redirect's Location may carry one): it never goes on the wire.
  std::string text = uri.text().substr(0, uri.text().size() - uri.fragment().size());
  const std::string& path = uri.path();
  // A path that already begins with "/" needs no insertion. Otherwise the position is counted from
  // the end: with an empty path and the query "?a=1", the tail is 4 characters and the "/" lands
  // just before the "?".
  if (!path.empty() && path.front() == '/') return text;
  // The rendering ends with path and query; the "/" goes in front of the path.
  const std::size_t tail = path.size() + uri.query().size();
  // The guard keeps the unsigned subtraction from wrapping if the text is shorter than the tail.
  const std::size_t at = text.size() >= tail ? text.size() - tail : 0;
  std::string out;
  out.reserve(text.size() + 1);
  out.append(text, 0, at).append("/").append(text, at, std::string::npos);
  return out;
}

// Writes the head only; the request's body is not included, and no header is added here.
std::string renderRequestHead(const Request& request) {
  std::string out;
  out.append(request.method.name()).append(" ").append(requestTarget(request.uri)).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : request.headers) out.append(name).append(": ").append(value).append("\r\n");
  out.append("\r\n");
  return out;
}

// ---------------------------------------------------------------------------------------------

ResponseCode ResponseCode::of(int code) {
  // Clamping keeps each digit within 0 to 9: 404 splits into 4, 0 and 4, while 1200 becomes 999
  // and a negative code 000.
  code = std::clamp(code, 0, 999);
  return ResponseCode{{static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code / 10 % 10),
                       static_cast<std::uint8_t>(code % 10)}};
}

std::string ResponseCode::text() const {
  return {static_cast<char>('0' + digits[0]), static_cast<char>('0' + digits[1]), static_cast<char>('0' + digits[2])};
}

ReadResult<ResponseHead> parseResponseHead(const std::vector<std::string>& lines) {
  // No lines at all means the peer closed before answering, which is kept apart from a parse
  // error.
  if (lines.empty()) return ConnError::closed();
  const std::string_view statusLine = withoutLineEnd(lines.front());
  // The message quotes the raw first line, line end included, so the printed error shows exactly
  // what arrived.
  auto failure = [&] {
    return ConnError::parse("parseResponseHead", "Response status line parse failure: " + lines.front());
  };
  // "HTTP/x.y ddd reason": the version word, one blank, three digits, then a blank and the reason.
  const auto blank = statusLine.find(' ');
  if (blank == std::string_view::npos || statusLine.substr(0, 5) != "HTTP/") return failure();
  const std::string_view rest = statusLine.substr(blank + 1);
  // Exactly three digits are allowed: "HTTP/1.1 200" passes with an empty reason, and "HTTP/1.1
  // 2000" fails because its fourth character is not a blank. The length test also makes the digit
  // reads below stay in range.
  if (rest.size() < 3 || (rest.size() > 3 && rest[3] != ' ')) return failure();
  ResponseHead head;
  for (std::size_t i = 0; i < 3; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return failure();
    head.code.digits[i] = static_cast<std::uint8_t>(rest[i] - '0');
  }
  if (rest.size() > 3) head.reason = std::string(rest.substr(4));
  // The first line is known to exist here, so skipping it is valid even when no header lines
  // follow.
  head.headers = parseHeaderLines(std::span<const std::string>(lines).subspan(1));
  return head;
}

}  // namespace tavix::qel::http_lowlevel
