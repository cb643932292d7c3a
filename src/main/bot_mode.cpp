#include "main/bot_mode.hpp"

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <utility>

#include <poll.h>

#include "lua/runners.hpp"
#include "main/proxy.hpp"
#include "main/request_handler.hpp"
#include "platform/console.hpp"
#include "platform/interrupt.hpp"
#include "platform/platform.hpp"
#include "qel/http/http.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/util/addresses.hpp"
#include "qel/util/threads.hpp"
#include "qel/util/util.hpp"
#include "tavix_server/run_end.hpp"
#include "tavix_server/run_wide.hpp"
#include "tavix_server/sessions.hpp"

namespace tavix::main {
namespace {

std::string requiredSetting(const char* variable) {
  std::optional<std::string> value = qel::util::getEnvMaybe(variable);
  if (!value || value->empty()) {
    throw InternalError(std::string("the bot mode needs ") + kBotLoginVariable + " (the login name) and " +
                        kBotPasswordMd5Variable + " (the MD5 hex digits of the password); " + variable +
                        " is not set");
  }
  return *value;
}

// Fails as soon as it is used: the bot mode has no page-load log, no state database, and no
// processing functions until the state load puts them in.
template <class R, class... Args>
std::function<R(Args...)> failing(const char* text) {
  return [text](Args...) -> R { throw std::runtime_error(text); };
}

// At the end of the run, whatever ends it: waits for the status load that followed the script's last
// page (it is still on the worker when the script returns, and its HTTP-log line comes after it), then
// until everything queued for the writers has been written; all within the run's end limit.
class RunEnd {
 public:
  RunEnd(tavix_server::RunWriters writers, SessionDataType session)
      : writers_(std::move(writers)), session_(std::move(session)) {}
  RunEnd(const RunEnd&) = delete;
  RunEnd& operator=(const RunEnd&) = delete;
  ~RunEnd() {
    const SteadyDeadline deadline = std::chrono::steady_clock::now() + tavix_server::kRunEndWriteLimit;
    // Before the first status load the session's mailbox is one that nothing will fill.
    if (session_.lastApiStatusResult.get()) {
      try {
        session_.apiStatusBoxRef.get().readFor(deadline - std::chrono::steady_clock::now());
      } catch (const std::exception&) {
        // A failed status load has nothing more to write.
      }
    }
    tavix_server::finish_queued_writes(writers_, deadline);
  }

 private:
  tavix_server::RunWriters writers_;
  SessionDataType session_;
};

// The bot run waits in places no interrupt reaches (a script, a page wait): the user's interrupt
// ends the process from here, as an interrupt that nothing caught, once what was queued for the
// writers has been written.
void endOnInterrupt(tavix_server::RunWriters writers) {
  const int fd = platform::interruptFd();
  if (fd < 0) return;
  qel::util::forkLabelled("main:botinterrupt", [fd, writers = std::move(writers)] {
    pollfd wait{fd, POLLIN, 0};
    for (;;) {
      const int ready = ::poll(&wait, 1, -1);
      if (ready > 0 && platform::interruptRequested()) break;
      if (ready < 0 && errno != EINTR) return;
    }
    tavix_server::finish_queued_writes(writers, std::chrono::steady_clock::now() + tavix_server::kRunEndWriteLimit);
    platform::consoleErrorLine(platform::UserInterrupt().what());
    platform::exitProcess(kExitInterrupt);
  });
}

}  // namespace

std::string botUserAgent(std::string_view scriptPath) {
  return std::string(qel::util::versionTag) + " (" + platform::platformName() + ") BotScript/0.1 (" +
         std::string(scriptPath) + ")";
}

void runBotMode(const std::string& scriptPath) {
  const std::string login = requiredSetting(kBotLoginVariable);
  const std::string passwordMd5 = requiredSetting(kBotPasswordMd5Variable);
  tavix_server::LogChannels channels = tavix_server::start_log_channels();
  const tavix_server::RunWriters writers{channels.globalRefStuff, channels.mainLogChannel, std::nullopt, std::nullopt};
  endOnInterrupt(writers);
  const std::string userAgent = botUserAgent(scriptPath);
  const ServerSessionType session = tavix_server::make_server_session(
      failing<void, const std::string&, DbAction>("dblogstuff"), failing<void, const std::string&, DbAction>("statestuff"));
  RunEnd runEnd(writers, session.serverSessionData);
  const Uri server = qel::util::mkUri(qel::util::botServerAddress());
  qel::http_lowlevel::keepWarmFor(server);
  std::optional<std::string> cookie = qel::http::loginWithChallenge({userAgent, server}, login, passwordMd5);

  RefType ref;
  ref.refLog = LogRefStuff{channels.dropLogChannel, channels.mainLogChannel};
  ref.refProcessing = ProcessingRefStuff{
      failing<PageAction, const RefType&, const Uri&, const std::optional<FormFields>&>("processing"),
      failing<std::pair<FetchAction, StatusAction>, const RefType&, const Uri&, const std::optional<FormFields>&, bool>(
          "processing"),
      failing<StatusAction, const RefType&>("processing")};
  ref.refOther = OtherRefStuff{
      ConnectionType{std::move(cookie), userAgent, server, session.pageLastRequestEnd, "b", session.pageConnChan},
      session.serverSessionData};
  ref.refStateLoaded = false;
  ref.refGlobal = channels.globalRefStuff;
  ref.refSkipPrinter = false;

  lua::runBotScript(loadRequestState(ref), scriptPath);
}

}  // namespace tavix::main
