// Connections to the game server (or the upstream proxy) made ahead of the requests that will carry
// them: connected and, for https, through their TLS handshake, so that a click waits for its request
// alone. Each still carries exactly one request and is then closed. Only a server named with `keep`
// ever gets one; they are made off the requests' path (when the server is named, and after each
// request to it), and one left unused for the idle limit is closed. Through a player's pause (while
// the last request is at most the pause window old) one stays ready: when the last one reaches the
// idle limit or the server closes it, a new one is made, at most one per idle limit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.hpp"
#include "qel/http_lowlevel/tcp.hpp"
#include "qel/http_lowlevel/tls_client.hpp"

namespace tavix::qel::http_lowlevel {

// Where connections are made ahead: the plain road (connectTcp) or the TLS client's (connectTls).
struct WarmTarget {
  enum class Road { plain, tls };
  Road road = Road::plain;
  std::string host;
  int port = 0;
  bool operator==(const WarmTarget&) const = default;
};

// A connection made ahead: a plain socket, or a TLS connection through its handshake.
struct WarmConnection {
  Socket plain;
  std::unique_ptr<SslConnection> tls;
};

class WarmConnections {
 public:
  // Ready for a page's fetch and for the status load right behind it, and for the next page's two
  // while these are made again (pages loaded one right after another).
  static constexpr std::size_t kKeptPerTarget = 4;
  // Servers drop connections that carry no request; one unused this long is closed.
  static constexpr std::chrono::milliseconds kIdleLimit = std::chrono::seconds(10);
  // How long after the last request one connection is kept ready: about as long as a browser keeps a
  // used connection open. After that the player has gone and nothing is kept or made.
  static constexpr std::chrono::milliseconds kPauseWindow = std::chrono::minutes(5);

  // Makes a new connection to the target (raises when it cannot).
  using Connect = std::function<WarmConnection(const WarmTarget&)>;

  explicit WarmConnections(Connect connect, std::chrono::milliseconds idleLimit = kIdleLimit,
                           std::chrono::milliseconds pauseWindow = kPauseWindow);
  // Waits for the connections being made, then closes every one kept.
  ~WarmConnections();
  WarmConnections(const WarmConnections&) = delete;
  WarmConnections& operator=(const WarmConnections&) = delete;

  // From now on, keeps connections to the target ready; makes them now. The pause window starts as
  // after a request.
  void keep(const WarmTarget& target);
  // A kept connection to the target that the server has not closed meanwhile (the oldest first), or
  // the one being made for it when that one is due sooner than a new connection would be; none
  // otherwise, and never for a target that was not named with `keep`.
  std::optional<WarmConnection> take(const WarmTarget& target);
  // Said after a request to the target is over: makes the connections that are missing.
  void fetched(const WarmTarget& target);

  // Counts, for tests: connections made, closed unused at the idle limit (or at the end of the pause
  // window), and kept ready for the target now.
  std::size_t made() const;
  std::size_t closedUnused() const;
  std::size_t ready(const WarmTarget& target) const;
  // Replace the idle limit and the pause window; tests shorten them.
  void setIdleLimit(std::chrono::milliseconds limit);
  void setPauseWindow(std::chrono::milliseconds window);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Ready {
    WarmConnection connection;
    TimePoint madeAt;
    std::uint64_t id = 0;  // what the closer's watch reports it by
  };
  struct Pool {
    explicit Pool(WarmTarget t) : target(std::move(t)) {}
    WarmTarget target;
    std::list<Ready> ready;  // oldest first
    std::vector<TimePoint> making;  // when each connection being made began
    std::size_t waiting = 0;  // takers waiting for one being made
    std::size_t checking = 0;  // ready ones the closer has out of the pool for a look
    std::size_t waitingForCheck = 0;  // takers waiting for those
    std::chrono::steady_clock::duration typicalSetUp{};  // zero until one has been made
    TimePoint lastRequest;  // or when the target was named
    bool resting = false;   // the pause window passed: nothing is kept or made until a request
    std::optional<TimePoint> pauseMadeAt;  // the last connection made in this pause
  };

  Pool* find(const WarmTarget& target);  // under mutex_
  // A request to the pool's target now: the pause window starts again (under mutex_).
  void requested(Pool& pool);
  // Counts in what the pool lacks up to `wanted`, as being made from now (under mutex_); the start of each.
  std::vector<TimePoint> fill(Pool& pool, std::size_t wanted = kKeptPerTarget);
  // Makes those connections, each in a thread of its own.
  void launch(const WarmTarget& target, const std::vector<TimePoint>& starts);
  void makeOne(const WarmTarget& target, TimePoint began);
  void finishMaking(const WarmTarget& target, TimePoint began, std::optional<WarmConnection> connection);
  void closeIdle();
  // Watch a connection made ahead for the server's close, or stop. A report of one not (or no longer)
  // ready is passed over: it is on its way into the pool, or its taker is about to stop the watch.
  void watch(int fd, std::uint64_t id);
  void unwatch(int fd);
  void wakeCloser();  // under mutex_

  Connect connect_;
  std::atomic<std::chrono::milliseconds::rep> idleLimit_;
  std::atomic<std::chrono::milliseconds::rep> pauseWindow_;
  mutable std::mutex mutex_;
  std::condition_variable madeOrFailed_;  // for takers waiting for one being made, and the destructor
  // The closer waits on an epoll set that holds every ready connection (to see a server's close when
  // it comes) and an eventfd (a first due time, a new limit, or the end).
  platform::Fd watcher_;
  platform::Fd wake_;
  bool closerWaitsForAny_ = false;  // the closer has no due time to wait for
  std::atomic<std::uint64_t> nextId_{1};
  std::list<Pool> pools_;
  std::size_t makingNow_ = 0;  // over all pools
  std::size_t made_ = 0;
  std::size_t closedUnused_ = 0;
  bool stopping_ = false;
  std::thread closer_;  // closes connections that reach the idle limit
};

// The process's connections made ahead, over connectTcp and connectTls. Never destroyed: session
// workers are detached and may still ask while the process exits.
WarmConnections& warmConnections();

// Says `fetched` to the process's connections for the target when it goes, however the request on
// the target ended.
class AfterFetch {
 public:
  explicit AfterFetch(WarmTarget target) : target_(std::move(target)) {}
  ~AfterFetch();
  AfterFetch(const AfterFetch&) = delete;
  AfterFetch& operator=(const AfterFetch&) = delete;

 private:
  WarmTarget target_;
};

// One exchange: `exchange` sends the request and reads its answer, raising what its connection
// raises. With `resendable` (a GET on a connection made ahead) nothing comes back when the server
// turns out to have closed the connection before any byte of the answer came (`receivedAny` still
// false; the connection ended or broke, a time-out does not count), so that the request may go once
// more on a new connection.
std::optional<ReadResult<Response>> exchangeUnlessClosedFirst(bool resendable, const std::function<bool()>& receivedAny,
                                                              const std::function<ReadResult<Response>()>& exchange);

}  // namespace tavix::qel::http_lowlevel
