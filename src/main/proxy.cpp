/*
 * Turns the command line into one run of the program and the outcome of that run into an exit
 * status. `runProgram` puts the platform start-up and the outermost catch around `tavixMain`,
 * which picks the bot-script run or the proxy run. The proxy run hands `proxyPort` to the server
 * as a function, so the environment is read when the server calls it and not at start-up.
 */
#include "main/proxy.hpp"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "main/bot_mode.hpp"
#include "main/chat_relay.hpp"
#include "main/request_handler.hpp"
#include "platform/console.hpp"
#include "platform/interrupt.hpp"
#include "platform/platform.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/util/printed_value.hpp"
#include "qel/util/util.hpp"
#include "qel/util_types.hpp"
#include "tavix_server/server.hpp"
#include "tavix_server/sessions.hpp"

namespace tavix::main {
namespace {

constexpr std::int64_t kHighestPort = 65535;

}  // namespace

int proxyPort() {
  const std::optional<std::string> text = qel::util::getEnvMaybe("TAVIX_PORT");
  if (!text) return kDefaultPort;
  const auto port = qel::util::read_e<std::int64_t>(*text);
  // Out of range, the number would silently name another port.
  if (port < 0 || port > kHighestPort) throw InternalError("TAVIX_PORT is not a port number: " + *text);
  return static_cast<int>(port);
}

void runProxyMode() {
  // A missing script only brings the warning and leaves the directories uncreated; the server is
  // started either way.
  if (!std::filesystem::is_regular_file(std::string(kRequiredScript))) {
    platform::consoleLine("WARNING: Trying to start without required files in the \"scripts\" directory.");
    platform::consoleLine("         Did you unzip the files correctly?");
  } else {
    platform::consoleLine("INFO: Starting...");
    for (std::string_view directory : kProxyDirectories) std::filesystem::create_directories(std::string(directory));
  }
  try {
    // The first page finds its connections to the game made already.
    if (const auto server = Uri::tryParse(tavix_server::server_text()); server && server->isAbsolute())
      qel::http_lowlevel::keepWarmFor(*server);
    tavix_server::run_server(proxyRequestHandler, chatRequestHandler, proxyPort);
  } catch (const std::exception& e) {
    // `UserInterrupt` derives from `std::exception`, so an interrupt thrown out of the server also
    // ends here, and the process then exits with 0 and not 252.
    platform::consoleLine(std::string("mainError: ") + e.what());
  }
}

void tavixMain(const std::vector<std::string>& args) {
  // Any other arguments, "--runbotscript" without a file included, start the proxy.
  if (args.size() == 2 && args[0] == "--runbotscript") {
    runBotMode(args[1]);
  } else {
    runProxyMode();
  }
  platform::consoleLine("INFO: Done! (main finished)");
}

int runProgram(const std::vector<std::string>& args) {
  try {
    platform::withPlatformStartup([&] {
      std::setvbuf(stdout, nullptr, _IOLBF, 0);
      tavixMain(args);
    });
    // The interrupt handler has to come before the one for `std::exception`, its base class, which
    // would otherwise take it and return 1.
    return kExitNormal;
  } catch (const platform::UserInterrupt& e) {
    platform::consoleErrorLine(e.what());
    return kExitInterrupt;
  } catch (const std::exception& e) {
    platform::consoleErrorLine(e.what());
    return kExitFailure;
  }
}

}  // namespace tavix::main
