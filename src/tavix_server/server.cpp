#include "tavix_server/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "hardcoded_game_stuff/data_files.hpp"
#include "logging/logging.hpp"
#include "platform/console.hpp"
#include "platform/interrupt.hpp"
#include "platform/platform.hpp"
#include "qel/http_lowlevel/message_reader.hpp"
#include "qel/http_lowlevel/message_writer.hpp"
#include "qel/http_lowlevel/tcp.hpp"
#include "qel/util/threads.hpp"
#include "qel/util/util.hpp"
#include "tavix_server/connection.hpp"
#include "tavix_server/response_builders.hpp"
#include "tavix_server/run_end.hpp"
#include "tavix_server/run_wide.hpp"

namespace tavix::tavix_server {
namespace {

using qel::http_lowlevel::HttpStream;
using qel::http_lowlevel::Response;
using qel::http_lowlevel::Socket;
using qel::util::forkLabelled;

constexpr int kStatusBusy = 503;

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::shared_ptr<Response> shareResponse(Response response) { return std::make_shared<Response>(std::move(response)); }

void startPageWorker(const PageSequence& sequence, RequestHandler handler, const RefType& serverLogRef) {
  sequence.setHandler([handler = std::move(handler), serverLogRef](RequestItem& item) {
    try {
      const std::string uriText = item.uri.text();
      logging::log_downloaded_file(serverLogRef, "proxy:" + uriText, item.fields);
      logging::log_tagged_value(serverLogRef, "request", item.uri);
      Response response = logging::log_time_interval(serverLogRef, "creating response for: " + uriText,
                                                     [&] { return handler(item.uri, item.fields, item.ref); });
      item.answer.tryPut(shareResponse(std::move(response)));
    } catch (...) {
      // Whatever the handler threw: the sequence must go on, or every later page request would wait
      // for ever.
      item.answer.tryFail(std::current_exception());
    }
  });
  forkLabelled("tvs:mvseq", [sequence] { sequence.serveQueued(); });
}

void startChatDispatcher(const RequestItemQueue& queue, RequestHandler handler) {
  forkLabelled("tvs:mvwhen", [queue, handler = std::move(handler)] {
    for (;;) {
      auto item = std::make_shared<RequestItem>(queue.pop());
      forkLabelled("tvs:mvwhentry", [item, handler] {
        try {
          item->answer.tryPut(shareResponse(handler(item->uri, item->fields, item->ref)));
        } catch (...) {
          item->answer.tryFail(std::current_exception());
        }
      });
    }
  });
}

in_addr listenAddress() {
  const std::string text = qel::util::getEnvMaybe("TAVIX_LISTEN_ADDRESS").value_or(kDefaultListenAddress);
  in_addr address{};
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
    throw std::invalid_argument("TAVIX_LISTEN_ADDRESS is not an IPv4 address: " + text);
  return address;
}

Socket openListeningSocket(const PortSource& port) {
  Socket socket = qel::http_lowlevel::openTcpSocket();
  const int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throwErrno("setsockopt SO_REUSEADDR");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = listenAddress();
  address.sin_port = htons(static_cast<std::uint16_t>(port()));
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) throwErrno("bind");
  if (::listen(socket.get(), SOMAXCONN) != 0) throwErrno("listen");
  return socket;
}

// Waits for the next connection; the user's interrupt ends the wait with UserInterrupt.
Socket acceptConnection(const Socket& listener) {
  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {platform::interruptFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throwErrno("poll");
    }
    platform::throwIfInterrupted();
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
    const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return Socket(fd);
    // A connection that went away while queued, or a signal: wait for the next one.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
    throwErrno("accept");
  }
}

void answerBusy(HttpStream& stream) {
  // Whatever was asked, the server's own pages included; a reading error is ignored too.
  (void)qel::http_lowlevel::receiveHTTP(stream);
  qel::http_lowlevel::writeResponse(stream, busy_response());
  qel::http_lowlevel::httpStreamClose(stream);
}

// The connections whose answers are still being made or written. The shutdown page sets the flag
// before its own answer is written, so the accept loop can end while that answer (and others) are on
// their way; the program's end must not cut them short.
class AnswersInFlight {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      --count_;
    }
    none_.notify_all();
  }
  void waitForNone(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    none_.wait_for(lock, limit, [&] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable none_;
  int count_ = 0;
};

void startConnectionThread(HttpStream stream, const ServerRunObjects& server,
                           const std::shared_ptr<AnswersInFlight>& inFlight) {
  auto shared = std::make_shared<HttpStream>(std::move(stream));
  inFlight->begin();
  try {
    forkLabelled("tvs:handleconn", [shared, server, inFlight] {
      struct Ended {
        AnswersInFlight& answers;
        ~Ended() { answers.end(); }
      } ended{*inFlight};
      // The game server's sockets of this answer close after it.
      qel::http_lowlevel::CloseLater closes;
      Response response = handle_connection(*shared, server);
      qel::http_lowlevel::writeResponse(*shared, response);
      qel::http_lowlevel::httpStreamClose(*shared);
    });
  } catch (...) {
    inFlight->end();
    throw;
  }
}

}  // namespace

Response busy_response() {
  return make_response(qel::http_lowlevel::ResponseCode::of(kStatusBusy), plain_text_headers(),
                       "Error: Tavix is still loading data files. Try again in a minute.");
}

void run_server(RequestHandler requestHandler, RequestHandler chatHandler, PortSource port) {
  LogChannels channels = start_log_channels();
  RefType serverLogRef;
  serverLogRef.refLog = LogRefStuff{channels.mainLogChannel, channels.mainLogChannel};
  serverLogRef.refGlobal = channels.globalRefStuff;

  ServerRunObjects server;
  server.global = channels.globalRefStuff;
  server.mainLogChannel = channels.mainLogChannel;
  server.dropLogChannel = channels.dropLogChannel;
  startPageWorker(server.seqRequestChan, std::move(requestHandler), serverLogRef);
  startChatDispatcher(server.whenRequestChan, std::move(chatHandler));
  DbWriterRegistry logDbWriters;
  DbWriterRegistry stateDbWriters;
  server.logDbOpener = [logDbWriters](const std::string& name, DbAction action) {
    queue_log_db_action(logDbWriters, name, std::move(action));
  };
  server.stateDbOpener = [stateDbWriters](const std::string& name, DbAction action) {
    queue_state_db_action(stateDbWriters, name, std::move(action));
  };
  // However the server ends, what its writers were given is written before the program ends.
  FinishWritesAtEnd finishWrites(RunWriters{channels.globalRefStuff, channels.mainLogChannel, logDbWriters, stateDbWriters});
  Cell<bool> serverReady(false);

  forkLabelled("tvs:updatedatafiles", [] { hardcoded_game_stuff::update_data_files(); });
  forkLabelled("tvs:launchtavix", [serverReady, port] {
    serverReady.set(true);
    if (qel::util::getEnvMaybe("TAVIX_LAUNCH_BROWSER") != "0") platform::openBrowser(port());
  });

  Socket listener = openListeningSocket(port);
  const GlobalRefStuff& global = server.global;
  const auto inFlight = std::make_shared<AnswersInFlight>();
  while (!global.shutdownRequested.get()) {
    HttpStream stream(acceptConnection(listener));
    if (!serverReady.get()) {
      answerBusy(stream);
      continue;
    }
    try {
      startConnectionThread(std::move(stream), server, inFlight);
    } catch (const std::system_error& e) {
      platform::consoleLine(std::string("proxyError IO: ") + e.what());
    } catch (const std::exception& e) {
      platform::consoleLine(std::string("proxyError Some: ") + e.what());
      throw;
    }
  }
  inFlight->waitForNone(kAnswersAtShutdownLimit);
  platform::consoleLine("Shutting down.");
}

}  // namespace tavix::tavix_server
