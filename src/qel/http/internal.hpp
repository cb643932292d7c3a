// Shared by the files of this folder only: redirect hops counted across single and queued requests,
// and the rule that keeps cookies with the game server.
#pragma once

#include <optional>

#include "qel/http/http.hpp"

namespace tavix::qel::http::detail {

// Same scheme, host (without regard to case) and port (the scheme's default when none is named).
bool sameOrigin(const Uri& a, const Uri& b);

// singleRequest for a hop reached by `hop` redirects so far (0: the caller's own request). A hop
// reached by a redirect that leaves the game server's origin goes without cookie.
Page singleRequestFrom(const Uri& uri, const std::optional<FormFields>& fields, const ConnectionIdentity& identity,
                       bool noRedirects, int hop);

// Fails with "too many redirects" when following one more would exceed kMaxRedirectHops.
void checkRedirectHops(int hopsSoFar);

// The error of a 3xx answer without a Location header.
TavixException noLocationError();
// The target of a Location that is not an absolute URI: parseServerUri, or an error when unreadable.
Uri relativeTarget(const std::string& location);

}  // namespace tavix::qel::http::detail
