#include "tavix_server/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "hardcoded_game_stuff/data_files.hpp"
#include "logging/logging.hpp"
#include "platform/console.hpp"
#include "platform/fd.hpp"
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
  // Two threads may wait for a connection at once; the one that finds it taken waits on.
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) throwErrno("fcntl");
  return socket;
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

// Answers an accepted connection that is counted in flight, in this thread; the count ends with it.
void answerCounted(HttpStream& stream, const ServerRunObjects& server, AnswersInFlight& inFlight) {
  struct Ended {
    AnswersInFlight& answers;
    ~Ended() { answers.end(); }
  } ended{inFlight};
  // The game server's sockets of this answer close after it.
  qel::http_lowlevel::CloseLater closes;
  Response response = handle_connection(stream, server);
  qel::http_lowlevel::writeResponse(stream, response);
  qel::http_lowlevel::httpStreamClose(stream);
}

// The connection the listening socket said it had: none when it has none after all (the other waiter
// took it, it went away while queued, a signal), and then the caller waits for the next one.
std::optional<Socket> acceptQueued(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) return Socket(fd);
  if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) return std::nullopt;
  throwErrno("accept");
}

// A connection thread that has answered waits a moment for the next connection itself: in a run of
// pages the next one is then answered without a thread being woken for it (waking one costs more than
// much of an answer's own work). At most one thread waits so at a time, for a short window; while it
// waits, the accept loop leaves the listening socket to it, and is woken to take over again as soon
// as the waiting ends (whether a connection came or not).
class NextConnection {
 public:
  NextConnection(const Socket& listener, Cell<bool> serverReady, std::shared_ptr<AnswersInFlight> inFlight)
      : listener_(listener.get()),
        serverReady_(std::move(serverReady)),
        inFlight_(std::move(inFlight)),
        resume_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (resume_.get() < 0) throwErrno("eventfd");
  }

  struct Taken {
    HttpStream stream;
    bool ready;  // counted in flight; else it gets the busy page
  };
  // A connection taken within the window; none when another thread waits already, the server is
  // stopping or nothing came.
  std::optional<Taken> take() {
    {
      std::lock_guard lock(mutex_);
      if (stopped_ || waiting_.load()) return std::nullopt;
      waiting_.store(true);
    }
    // However this ends, the accept loop takes the listening socket back.
    struct EndWaiting {
      NextConnection& next;
      ~EndWaiting() { next.endWaiting(); }
    } end{*this};
    std::optional<Socket> socket = acceptWithin(kWindow);
    if (!socket) return std::nullopt;
    Taken taken{HttpStream(std::move(*socket)), serverReady_.get()};
    // Counted before the waiting ends, so that the end of the run waits for its answer.
    if (taken.ready) inFlight_->begin();
    return taken;
  }

  // For the accept loop: whether the listening socket is left to a waiting thread, and the descriptor
  // that becomes readable when the waiting ends.
  bool someoneWaits() const { return waiting_.load(); }
  int resumeFd() const { return resume_.get(); }
  void drainResume() const {
    std::uint64_t count = 0;
    (void)!::read(resume_.get(), &count, sizeof count);
  }

  // No thread waits from now on; returns once the one waiting (if any) is done with the listener.
  void stop() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    done_.wait(lock, [&] { return !waiting_.load(); });
  }

 private:
  static constexpr std::chrono::milliseconds kWindow{1};

  void endWaiting() {
    {
      std::lock_guard lock(mutex_);
      waiting_.store(false);
    }
    done_.notify_all();
    const std::uint64_t one = 1;
    (void)!::write(resume_.get(), &one, sizeof one);
  }

  std::optional<Socket> acceptWithin(std::chrono::nanoseconds window) const {
    const auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
      const timespec timeout{0, static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count())};
      pollfd fd{listener_, POLLIN, 0};
      const int ready = ::ppoll(&fd, 1, &timeout, nullptr);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return std::nullopt;
      try {
        if (std::optional<Socket> accepted = acceptQueued(listener_)) return accepted;
      } catch (const std::system_error&) {
        return std::nullopt;  // the accept loop meets the same failure and reports it
      }
    }
  }

  const int listener_;
  const Cell<bool> serverReady_;
  const std::shared_ptr<AnswersInFlight> inFlight_;
  platform::Fd resume_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool stopped_ = false;
  std::atomic<bool> waiting_{false};
};

// Stops the waiting for next connections before the listening socket closes, however the run ends.
struct StopWaitingAtEnd {
  NextConnection& next;
  ~StopWaitingAtEnd() { next.stop(); }
};

// Waits for the next connection that no connection thread waits for; none when the run is to end, as
// seen when a waiting connection thread hands the listening socket back (it may have taken the
// connection after which the run ends). The user's interrupt ends the wait with UserInterrupt.
std::optional<Socket> acceptConnection(const Socket& listener, const NextConnection& next,
                                       const Cell<bool>& shutdownRequested) {
  for (;;) {
    const bool leftToWaiter = next.someoneWaits();
    pollfd fds[3] = {{next.resumeFd(), POLLIN, 0}, {platform::interruptFd(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
    if (::poll(fds, leftToWaiter ? 2 : 3, -1) < 0) {
      if (errno == EINTR) continue;
      throwErrno("poll");
    }
    platform::throwIfInterrupted();
    if ((fds[0].revents & POLLIN) != 0) {
      next.drainResume();
      if (shutdownRequested.get()) return std::nullopt;
    }
    if (leftToWaiter || (fds[2].revents & (POLLIN | POLLERR | POLLHUP)) == 0 || next.someoneWaits()) continue;
    if (std::optional<Socket> accepted = acceptQueued(listener.get())) return accepted;
  }
}

void startConnectionThread(HttpStream stream, const ServerRunObjects& server,
                           const std::shared_ptr<AnswersInFlight>& inFlight,
                           const std::shared_ptr<NextConnection>& next) {
  auto shared = std::make_shared<HttpStream>(std::move(stream));
  inFlight->begin();
  try {
    forkLabelled("tvs:handleconn", [shared, server, inFlight, next] {
      answerCounted(*shared, server, *inFlight);
      // Then the connections that follow at once, while they do.
      while (!server.global.shutdownRequested.get()) {
        std::optional<NextConnection::Taken> taken = next->take();
        if (!taken) break;
        if (taken->ready) {
          answerCounted(taken->stream, server, *inFlight);
        } else {
          answerBusy(taken->stream);
        }
      }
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
  const auto next = std::make_shared<NextConnection>(listener, serverReady, inFlight);
  StopWaitingAtEnd stopWaiting{*next};
  while (!global.shutdownRequested.get()) {
    std::optional<Socket> accepted = acceptConnection(listener, *next, global.shutdownRequested);
    if (!accepted) break;
    HttpStream stream(std::move(*accepted));
    if (!serverReady.get()) {
      answerBusy(stream);
      continue;
    }
    try {
      startConnectionThread(std::move(stream), server, inFlight, next);
    } catch (const std::system_error& e) {
      platform::consoleLine(std::string("proxyError IO: ") + e.what());
    } catch (const std::exception& e) {
      platform::consoleLine(std::string("proxyError Some: ") + e.what());
      throw;
    }
  }
  next->stop();
  inFlight->waitForNone(kAnswersAtShutdownLimit);
  platform::consoleLine("Shutting down.");
}

}  // namespace tavix::tavix_server
