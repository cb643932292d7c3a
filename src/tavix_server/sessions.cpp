/*
 * Turns a browser request into the context its handler works with. The server text, or a proxy
 * setting that overrides it, joins the hashed cookie to form a key, and that key finds or creates
 * a session in the shared map. The request context is then filled from the session, with one
 * chat-or-page decision choosing its worker, end time, tag and log.
 */
#include "tavix_server/sessions.hpp"

#include "platform/platform.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/util/addresses.hpp"
#include "qel/util/util.hpp"

namespace tavix::tavix_server {

std::string server_text() {
  if (auto text = qel::util::getEnvMaybe("TAVIX_SERVER")) return *text;
  return std::string(qel::util::kDefaultGameServer);
}

std::string upstream_text(const std::string& serverText) {
  if (auto proxy = qel::util::getEnvMaybe("TAVIX_USE_PROXY_SERVER")) return "proxy://" + *proxy + "/";
  return serverText;
}

ServerSessionType make_server_session(DbOpener logDbOpener, DbOpener stateDbOpener) {
  ServerSessionType session;
  // Two separate workers, so chat requests don't queue behind page loads.
  session.pageConnChan = qel::http_lowlevel::deviDEVO();
  session.chatConnChan = qel::http_lowlevel::deviDEVO();
  SessionDataType& data = session.serverSessionData;
  data.apiStatusBoxRef = Cell<StatusMailbox>(StatusMailbox());
  data.lastApiStatusResult = Cell<std::optional<StatusOutcome>>();
  data.lastApiStatus = Cell<StatusAnswer>();
  const UtcTime now = std::chrono::system_clock::now();
  session.pageLastRequestEnd = Cell<UtcTime>(now);
  session.chatLastRequestEnd = Cell<UtcTime>(now);
  data.loadedState = Cell<std::shared_ptr<const state::LoadedState>>();
  data.luaStateCache = Cell<LuaStateCache>();
  data.lastStoredServerState = Cell<std::optional<std::string>>();
  data.withLogDb = make_with_log_db(std::move(logDbOpener));
  data.withStateDb = make_with_state_db(std::move(stateDbOpener));
  return session;
}

ServerSessionType get_server_session(const std::optional<std::string>& cookie, const std::string& serverText,
                                     const SessionMap& sessions, const DbOpener& logDbOpener,
                                     const DbOpener& stateDbOpener) {
  return sessions.modify([&](std::map<SessionKey, ServerSessionType>& map) {
    SessionKey key{qel::util::phpSessionIdHash(cookie), upstream_text(serverText)};
    auto found = map.find(key);
    // The caller gets a copy of the entry, so requests share state only as far as copied channels
    // and cells refer to the same object.
    if (found != map.end()) return found->second;
    // Made under the lock, so two requests with the same new key make one session.
    ServerSessionType session = make_server_session(logDbOpener, stateDbOpener);
    // Added only once fully built: if making the session throws, the map is unchanged and the next
    // request tries again.
    map.emplace(std::move(key), session);
    return session;
  });
}

std::string make_user_agent(const qel::http_lowlevel::Request& request) {
  std::string agent = std::string(qel::util::versionTag) + " (" + platform::platformName() + ")";
  const std::string* browser = qel::http_lowlevel::findHeader(request.headers, "User-Agent");
  if (browser == nullptr) return agent;
  agent += ' ';
  agent += *browser;
  // Chrome's own agent also contains "Safari", so both tests are needed: "Chrome/120 Safari/537"
  // gets no token, "Version/17 Safari/605" does.
  if (browser->find("Safari") != std::string::npos && browser->find("Chrome") == std::string::npos)
    agent += " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
  return agent;
}

RefType make_request_ref(const qel::http_lowlevel::Request& request, const std::optional<std::string>& cookie,
                         const Uri& normalisedUri, const Uri& serverUri, const ServerSessionType& session,
                         const LogChannel& mainLogChannel, const LogChannel& dropLogChannel,
                         const GlobalRefStuff& global) {
  const bool chat = isChatRequest(normalisedUri);
  RefType ref;
  // The second channel is the main log even for chat, so only the first one varies.
  ref.refLog = LogRefStuff{chat ? dropLogChannel : mainLogChannel, mainLogChannel};
  ConnectionType& conn = ref.refOther.connection;
  conn.connCookie = cookie;
  conn.connUserAgent = make_user_agent(request);
  conn.connServerUri = serverUri;
  conn.connLastRequestEnd = chat ? session.chatLastRequestEnd : session.pageLastRequestEnd;
  conn.connTag = chat ? "w" : "s";
  conn.connRequestChan = chat ? session.chatConnChan : session.pageConnChan;
  // Page and chat requests of one session get the same session data, unlike the worker and end
  // time.
  ref.refOther.sessionData = session.serverSessionData;
  ref.refStateLoaded = false;
  ref.refGlobal = global;
  ref.refSkipPrinter = false;
  return ref;
}

bool isChatRequest(const Uri& uri) {
  const std::string& path = uri.path();
  // The icon counts as chat, which keeps it out of the main page log and off the page worker.
  return path == "/favicon.ico" || path == "/newchatmessages.php" || path == "/submitnewchat.php";
}

}  // namespace tavix::tavix_server
