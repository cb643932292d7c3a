// The request handler of every browser page request and the pipeline's entry points: the state load
// into the context (`loadRequestState`), the context's status function (`statusFunc`), the printer
// stage (`runPrinter`) and the state guard the local pages and the login relay run behind. Uses the
// page stage, the script runners, the state store and the game client.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "qel/http_lowlevel/message.hpp"
#include "qel/util_types.hpp"

namespace tavix::main {

using qel::http_lowlevel::Response;

// Answers one page request: data-file check, state load, then the pipeline (intercept.lua or a
// direct fetch, a second state load where needed, automate.lua, printer.lua). Script errors become
// error pages or red messages; other failures pass on (the server answers them with its 500 page).
Response proxyRequestHandler(const Uri& uri, const std::optional<FormFields>& fields, const RefType& ref);

// The context with the pipeline's page, request and status functions, and `refStateLoaded` telling
// whether the game status and the character state could be loaded. Never fails: a failed load prints
// "loadstate exception: <text>".
RefType loadRequestState(const RefType& ref);

// An action bound to the session's status mailbox of this moment: waits for it and yields the status
// answer, or prints "statusfunc exception: <text>" and raises the load's failure.
StatusAction statusFunc(const RefType& ref);
// What statusFunc's action is; the page stage looks for it to learn which mailbox it reads.
struct StatusOfMailbox {
  StatusMailbox mailbox;
  StatusAnswer operator()() const;
};

// printer.lua over the page (unless the context skips the printer), answered as HTML with the extra
// headers; a printer error shows as a red message on the unprinted page.
Response runPrinter(const RefType& ref, const Uri& requested, const Uri& retrieved, const Headers& extraHeaders,
                    const std::optional<FormFields>& fields, std::string pageText);

// Runs `guarded` (a local page or the login relay) when the state can be read or the path is
// /login.php or /afterlife.php. Otherwise prints "Error: Can't read state! ..." and answers the
// game's page for the request instead: an error page as it is, a /fight.php or /choice.php page with
// a red "Error: tavix can't read state!", any other page through printer.lua with the game's headers
// (less Content-Length, Transfer-Encoding and Connection). `loaded` is the context after
// loadRequestState.
Response stateGuard(const RefType& loaded, const Uri& uri, const std::optional<FormFields>& fields,
                    const std::function<Response()>& guarded);

}  // namespace tavix::main
