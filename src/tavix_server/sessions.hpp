// Upstream sessions and the request context: which game server a browser request is for, the
// session (two request workers and the session data) it belongs to, and the `RefType` the handlers
// work with, including the user agent sent upstream. Uses the HTTP message layer's records and
// workers and the per-character databases (databases.hpp).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qel/http_lowlevel/message.hpp"
#include "qel/util_types.hpp"
#include "tavix_server/databases.hpp"

namespace tavix::tavix_server {

// (session id of the browser's cookie, upstream text): sessions with the same key share one entry.
using SessionKey = std::pair<std::optional<std::string>, std::string>;
// Entries are added under the cell's lock, never replaced or removed.
using SessionMap = Cell<std::map<SessionKey, ServerSessionType>>;

// TAVIX_SERVER (even when empty), or the game's main web address; read anew for every request.
std::string server_text();
// "proxy://<TAVIX_USE_PROXY_SERVER>/" when that is set, else the server text.
std::string upstream_text(const std::string& serverText);

// A new session: its page and chat workers started, every cell new (status mailbox empty, both end
// times now), `withLogDb`/`withStateDb` bound to the openers.
ServerSessionType make_server_session(DbOpener logDbOpener, DbOpener stateDbOpener);

// The session of the key (cookie's session id, upstream text); made and added when new. The lookup
// and the addition are one step under the map's lock.
ServerSessionType get_server_session(const std::optional<std::string>& cookie, const std::string& serverText,
                                     const SessionMap& sessions, const DbOpener& logDbOpener,
                                     const DbOpener& stateDbOpener);

// The upstream user agent for a browser request: the version tag and platform, then the browser's own
// agent (with a workaround token for Safari that is not Chrome).
std::string make_user_agent(const qel::http_lowlevel::Request& request);

// The request's context: chat requests log to the discarding queue and use the session's chat worker
// (tag "w"), other requests the main queue and the page worker (tag "s").
RefType make_request_ref(const qel::http_lowlevel::Request& request, const std::optional<std::string>& cookie,
                         const Uri& normalisedUri, const Uri& serverUri, const ServerSessionType& session,
                         const LogChannel& mainLogChannel, const LogChannel& dropLogChannel,
                         const GlobalRefStuff& global);

// "/favicon.ico", "/newchatmessages.php" and "/submitnewchat.php", compared exactly on the path.
bool isChatRequest(const Uri& uri);

}  // namespace tavix::tavix_server
