/*
 * Encodes form fields and assembles the requests sent to servers. Form bodies and URI queries
 * share one encoder and differ only in the extra characters they escape. buildRequest sets the
 * headers in order and fills in Host from the URI; normalizeRequest can then be applied to settle
 * the Connection header.
 */
#include "qel/http_lowlevel/request_builder.hpp"

#include <algorithm>

namespace tavix::qel::http_lowlevel {

namespace {

bool staysInForm(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // Unreserved marks, and the reserved characters other than the form's own "&", "=" and "+".
  static constexpr std::string_view kKept = "-._~:/?#[]@!$'()*,;";
  return kKept.find(static_cast<char>(c)) != std::string_view::npos;
}

// `alsoEscaped`: characters the form encoding keeps that are escaped all the same.
void appendEncoded(std::string& out, std::string_view text, std::string_view alsoEscaped) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if (staysInForm(c) && alsoEscaped.find(ch) == std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

void addHostIfMissing(Request& request) {
  if (findHeader(request.headers, "Host") == nullptr) request.headers.emplace_back("Host", uriAuthority(request.uri));
}

std::string encodePairs(const FormFields& fields, std::string_view alsoEscaped) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += '&';
    first = false;
    appendEncoded(out, name, alsoEscaped);
    out += '=';
    appendEncoded(out, value, alsoEscaped);
  }
  return out;
}

}  // namespace

std::string formEncode(const FormFields& fields) { return encodePairs(fields, {}); }

std::string formEncodeQuery(const FormFields& fields, QueryHash hash) {
  // A field named "a[]" becomes "a%5B%5D" in a query but keeps its brackets in a form body.
  return encodePairs(fields, hash == QueryHash::Escaped ? "[]#" : "[]");
}

std::string uriAuthority(const Uri& uri) {
  // A colon in the host marks an IPv6 address, which needs brackets to set it apart from the port:
  // "::1" with port 8080 gives "[::1]:8080".
  std::string out = uri.host().find(':') != std::string::npos ? "[" + uri.host() + "]" : uri.host();
  if (!uri.port().empty()) out.append(":").append(uri.port());
  return out;
}

std::pair<Uri, Request> buildRequest(std::string_view userAgent, const std::optional<std::string>& cookie,
                                     const Uri& uri, const std::optional<FormFields>& fields, bool forProxy) {
  Request request;
  request.uri = uri;
  if (cookie) request.headers.emplace_back("Cookie", *cookie);
  request.headers.emplace_back("User-Agent", std::string(userAgent));
  if (fields) {
    request.method = RequestMethod::Kind::POST;
    request.body = formEncode(*fields);
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // The length is that of the encoded body: a field a with the value "x y" is sent as "a=x+y", 5
    // bytes.
    request.headers.emplace_back("Content-Length", std::to_string(request.body.size()));
  } else {
    request.method = RequestMethod::Kind::GET;
  }
  // Host has to be derived before the next step, which cuts the URI down to path and query and so
  // loses the authority.
  addHostIfMissing(request);
  if (!forProxy) request.uri = Uri::parse(uri.pathAndQuery());
  return {uri, std::move(request)};
}

void normalizeRequest(Request& request, bool close) {
  if (close) {
    // Existing Connection headers go first, so that the inserted one is the only one left.
    std::erase_if(request.headers, [](const auto& h) { return headerNameEquals(h.first, "Connection"); });
    request.headers.insert(request.headers.begin(), {"Connection", "close"});
  }
  addHostIfMissing(request);
}

}  // namespace tavix::qel::http_lowlevel
