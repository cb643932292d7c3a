// The local server's entry: the run's logging, the page worker ("tvs:mvseq", one request at a time in
// arrival order) and the chat dispatcher ("tvs:mvwhen", a thread per chat request), the data-file
// update, the browser launch, the listening socket and the accept loop until a shutdown. Uses every
// other part of this folder.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "qel/http_lowlevel/message.hpp"
#include "qel/util_types.hpp"

namespace tavix::tavix_server {

// (request URI, form fields, request context) -> response; may fail.
using RequestHandler =
    std::function<qel::http_lowlevel::Response(const Uri&, const std::optional<FormFields>&, const RefType&)>;

// The local port; asked where the port is first needed (binding, the browser launch), so a setting
// that does not read fails there.
using PortSource = std::function<int()>;

inline constexpr const char* kDefaultListenAddress = "127.0.0.1";

// How long a shutdown waits for the answers still being made or written (the shutdown's own
// "Closing." page among them) before the server returns and the program ends.
inline constexpr std::chrono::seconds kAnswersAtShutdownLimit{5};

// The answer to every connection accepted before the server is ready: 503, plain text.
qel::http_lowlevel::Response busy_response();

// Runs the server until /tavix-shutdown with the right key has been followed by one more connection;
// then waits for the answers in flight (at most kAnswersAtShutdownLimit), prints "Shutting down." and
// returns. Fails when a start-up step, the listening socket or
// waiting for a connection fails, and with platform::UserInterrupt on Ctrl-C or SIGTERM.
// Binds 127.0.0.1 unless TAVIX_LISTEN_ADDRESS names another IPv4 address.
void run_server(RequestHandler requestHandler, RequestHandler chatHandler, PortSource port);

}  // namespace tavix::tavix_server
