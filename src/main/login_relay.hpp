// The login relay: the browser's login form goes to the game (over the program's own TLS connection
// unless the page already turned the password into a challenge response), the game's session cookie
// reaches the browser through the relayed headers, and the session is pointed at the new login. Uses
// the single requests of the game client, the state load, the server copy and the log compression.
#pragma once

#include "qel/http_lowlevel/message.hpp"
#include "qel/util_types.hpp"

namespace tavix::main {

// The answer's "Set-Cookie" and "Location" headers, in the order received; all others are dropped.
Headers relayedLoginHeaders(const Headers& answer);

// Answers a posted /login.php. `given` is the context as the handler received it, `loaded` the one
// after its state load. A login answer without cookie is shown through printer.lua; with one, the
// session's status is reset and loaded with the new cookie, the character's state and its server copy
// loaded, its old logs compressed in the background, and the browser redirected with the game's
// headers. A failure after the cookie answers the game's page with status 200; a failure of the login
// request itself passes on.
qel::http_lowlevel::Response loginRelay(const RefType& given, const Uri& uri, const FormFields& fields,
                                        const RefType& loaded);

}  // namespace tavix::main
