// Building every request the program sends to a server: headers in their fixed order, form fields
// as an application/x-www-form-urlencoded body, and the normalisation each road applies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qel/http_lowlevel/message.hpp"

namespace tavix::qel::http_lowlevel {

// name=value pairs joined by "&": a blank becomes "+"; "&", "=", "+" and every byte that is neither
// reserved nor unreserved in RFC 3986 become %XX; all other characters stay.
std::string formEncode(const FormFields& fields);

// Whether a "#" of the pairs stays as it is in a query (a link may point at an anchor) or is escaped
// (a request carries no fragment: the server would get the query cut short at the "#").
enum class QueryHash { Escaped, Kept };

// The pairs form-encoded as a URI query: as formEncode, with "[", "]" and (unless kept) "#" escaped
// as well, which the form encoding keeps but a query cannot hold as data.
std::string formEncodeQuery(const FormFields& fields, QueryHash hash = QueryHash::Escaped);

// The URI's authority as a Host header value: host, and ":" and the port when the URI names one.
std::string uriAuthority(const Uri& uri);

// Headers: Cookie (when given), User-Agent; with form fields a POST adding Content-Type and
// Content-Length, otherwise a GET with an empty body; then Host when missing. With `forProxy` the
// request keeps the absolute URI (every caller passes true); without it the request line carries
// the path and query only.
std::pair<Uri, Request> buildRequest(std::string_view userAgent, const std::optional<std::string>& cookie,
                                     const Uri& uri, const std::optional<FormFields>& fields, bool forProxy);

// The normalisation before a request goes out: with `close`, "Connection: close" in front of the
// headers in place of any other Connection header; a Host header appended when there is none.
void normalizeRequest(Request& request, bool close);

}  // namespace tavix::qel::http_lowlevel
