/*
 * Fetches pages from the game server, following redirects by recursion and carrying the session
 * cookie from hop to hop. Each hop resolves its URI against the identity's server, sends one
 * request, and either returns the page or builds a new identity for the next hop. Set-Cookie
 * headers gathered on the way are put in front of the last page's headers, so the caller sees them
 * too. Cookie values are masked before anything is printed to the console.
 */
#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "platform/console.hpp"
#include "qel/http/http.hpp"
#include "qel/http/internal.hpp"
#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/http_lowlevel/tls_client.hpp"
#include "qel/util/printed_value.hpp"

namespace tavix::qel::http {

namespace hl = qel::http_lowlevel;
using util::showText;
using util::showValue;

namespace {

std::string lowered(std::string text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char above 127 can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// An explicit port wins; otherwise the scheme decides, in any letter case. Another scheme without
// a port gives an empty text, so two such URIs still compare equal in sameOrigin.
std::string effectivePort(const Uri& uri) {
  if (!uri.port().empty()) return uri.port();
  const std::string scheme = lowered(uri.scheme());
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

// The value before the first ";" (the whole value without one): the cookie without its attributes.
std::string cookiePart(const std::string& setCookieValue) { return setCookieValue.substr(0, setCookieValue.find(';')); }

// "name=value" with the value masked; a piece without "=" is all value.
std::string maskPair(std::string_view pair) {
  // Leading blanks are kept, so the blank after a ";" survives masking. A piece that is empty or
  // all blanks comes back unchanged, so a trailing ";" gains no mask.
  const auto start = pair.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::string(pair);
  const auto equals = pair.find('=', start);
  if (equals == std::string_view::npos) return std::string(pair.substr(0, start)) + std::string(kCookieMask);
  return std::string(pair.substr(0, equals + 1)) + std::string(kCookieMask);
}

// Masks the cookie's value but keeps the attributes readable: "sid=5; Path=/" keeps "sid=" and ";
// Path=/" around the mask. maskCookie would mask the path as well.
std::string maskSetCookie(std::string_view value) {
  const auto semicolon = value.find(';');
  if (semicolon == std::string_view::npos) return maskPair(value);
  return maskPair(value.substr(0, semicolon)) + std::string(value.substr(semicolon));
}

std::optional<std::string> maskedCookie(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  return maskCookie(*cookie);
}

// The same host on port 443 over https, whatever scheme and port the game server's address names:
// where the login that carries the password goes.
Uri onHttpsPort(const Uri& uri) {
  // A host containing a colon is an IPv6 literal and needs brackets, or its colons would be read
  // as a port separator.
  const std::string& host = uri.host();
  return Uri::parse("https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                    uri.pathAndQuery());
}

// Compares the exact spelling, which is enough for names that went through canonicalHeaderName.
Headers withoutSetCookie(Headers headers) {
  std::erase_if(headers, [](const auto& h) { return h.first == "Set-Cookie"; });
  return headers;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string maskCookie(std::string_view cookie) {
  // Masks piece by piece and puts each ";" back: "a=1; b=2" splits into "a=1" and " b=2", and both
  // names stay visible.
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const auto semicolon = cookie.find(';', from);
    out += maskPair(cookie.substr(from, semicolon == std::string_view::npos ? std::string_view::npos : semicolon - from));
    if (semicolon == std::string_view::npos) return out;
    out += ';';
    from = semicolon + 1;
  }
}

Headers maskCookieHeaders(Headers headers) {
  for (auto& [name, value] : headers) {
    if (name == "Set-Cookie") value = maskSetCookie(value);
    if (name == "Cookie") value = maskCookie(value);
  }
  return headers;
}

std::string simpleHttpGet(std::string_view userAgent, const Uri& uri) {
  return hl::httpDispatch(hl::buildRequest(userAgent, std::nullopt, uri, std::nullopt, true)).body;
}

std::string simpleHttpPost(std::string_view userAgent, const Uri& uri, const FormFields& fields) {
  return hl::httpDispatch(hl::buildRequest(userAgent, std::nullopt, uri, fields, true)).body;
}

// Gives a text that does not parse a second chance with each blank turned into "+", so "a b" is
// retried as "a+b". The result is still empty when the repaired text fails too, so callers must
// check it.
std::optional<Uri> parseServerUri(std::string_view text) {
  if (auto uri = Uri::tryParse(text)) return uri;
  platform::consoleLine("QEL SERVER BUG: parse failure, invalid URL received from server: " + showText(text) +
                        " (shout at Brom or Vassle)");
  std::string repaired(text);
  std::replace(repaired.begin(), repaired.end(), ' ', '+');
  platform::consoleLine("  using " + showText(repaired) + " instead");
  return Uri::tryParse(repaired);
}

Page singleRequest(const Uri& uri, const std::optional<FormFields>& fields, const ConnectionIdentity& identity,
                   bool noRedirects) {
  return detail::singleRequestFrom(uri, fields, identity, noRedirects, 0);
}

// Sends one request over TLS and follows no redirect: a 3xx answer comes back as the page,
// whatever the last argument says. Of the headers, only Set-Cookie is kept.
Page singleRequestHttps(const Uri& uri, const std::optional<FormFields>& fields, const ConnectionIdentity& identity,
                        bool) {
  const Uri resolved = onHttpsPort(uri.resolvedAgainst(identity.server));
  hl::HttpReply reply = hl::doHTTPSreq(hl::buildRequest(identity.userAgent, identity.cookie, resolved, fields, true));
  Headers cookies;
  for (auto& header : reply.headers)
    if (header.first == "Set-Cookie") cookies.push_back(std::move(header));
  return Page{std::move(reply.body), std::move(reply.uri), std::move(cookies)};
}

// ---------------------------------------------------------------------------------------------

namespace detail {

// Ports are compared after defaults are filled in, so https without a port matches https with port
// 443, while http and https on one host differ.
bool sameOrigin(const Uri& a, const Uri& b) {
  return lowered(a.scheme()) == lowered(b.scheme()) && lowered(a.host()) == lowered(b.host()) &&
         effectivePort(a) == effectivePort(b);
}

// Called after a redirect has arrived and before it is followed. With a limit of 3, hops 0 to 3
// are requested, and a redirect answered at hop 3 throws.
void checkRedirectHops(int hopsSoFar) {
  if (hopsSoFar >= kMaxRedirectHops)
    throw InternalError("too many redirects (more than " + std::to_string(kMaxRedirectHops) + ")");
}

TavixException noLocationError() { return InternalError("Error parsing redirect: No location header"); }

Uri relativeTarget(const std::string& location) {
  auto target = parseServerUri(location);
  if (!target) throw InternalError("Error parsing redirect: unreadable location " + showText(location));
  return *target;
}

Page singleRequestFrom(const Uri& uri, const std::optional<FormFields>& fields, const ConnectionIdentity& identity,
                       bool noRedirects, int hop) {
  const Uri resolved = uri.resolvedAgainst(identity.server);
  // Cookies stay with the game server: a hop that a redirect sent elsewhere goes without, and what
  // it sets is not kept.
  const bool foreign = hop > 0 && !sameOrigin(resolved, identity.server);
  const std::optional<std::string> cookie = foreign ? std::nullopt : identity.cookie;
  hl::HttpReply reply = hl::httpDispatch(hl::buildRequest(identity.userAgent, cookie, resolved, fields, true));
  if (foreign) reply.headers = withoutSetCookie(std::move(reply.headers));

  // The final page keeps its full header list, unlike the intermediate hops, which pass on only
  // Set-Cookie.
  if (noRedirects || reply.code.digits[0] != 3)
    return Page{std::move(reply.body), std::move(reply.uri), std::move(reply.headers)};

  // This pointer refers into reply.headers, so that list must stay unchanged until the target has
  // been built from it.
  const std::string* location = hl::findHeader(reply.headers, "Location");
  if (location == nullptr) throw noLocationError();

  // Starts from the identity's cookie even on a foreign hop, so a later redirect back to the game
  // server can send it again. The first Set-Cookie, if present, replaces the whole cookie text.
  std::optional<std::string> nextCookie = identity.cookie;
  if (const std::string* setCookie = hl::findHeader(reply.headers, "Set-Cookie")) {
    nextCookie = cookiePart(*setCookie);
    platform::consoleLine("set-cookie_single: " + maskCookie(*nextCookie));
  }
  platform::consoleLine("  DEBUG singlereq gotpage: " + showValue(reply.uri));
  platform::consoleLine("    hdrs: " + showValue(maskCookieHeaders(reply.headers)));
  platform::consoleLine("    constructed cookie: " + showValue(maskedCookie(nextCookie)));

  Headers hopCookies;
  for (const auto& header : reply.headers)
    if (header.first == "Set-Cookie") hopCookies.push_back(header);

  checkRedirectHops(hop);
  Uri target;
  // An absolute location is used directly. Anything else, including text that does not parse, goes
  // through relativeTarget, which may repair blanks or throw.
  if (auto absolute = Uri::tryParse(*location); absolute && absolute->isAbsolute()) {
    target = std::move(*absolute);
  } else {
    target = relativeTarget(*location);
  }

  ConnectionIdentity next{std::move(nextCookie), identity.userAgent, identity.server};
  // The form fields are dropped, so the redirect target is requested without them. Passing false
  // keeps redirects enabled; this point is not reached otherwise.
  Page page = singleRequestFrom(target, std::nullopt, next, false, hop + 1);
  // Earlier hops' cookies come first, so the list stays in the order the servers set them.
  hopCookies.insert(hopCookies.end(), std::make_move_iterator(page.headers.begin()),
                    std::make_move_iterator(page.headers.end()));
  page.headers = std::move(hopCookies);
  return page;
}

}  // namespace detail
}  // namespace tavix::qel::http
