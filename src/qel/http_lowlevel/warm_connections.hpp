// Connections to the game server (or the upstream proxy) made ahead of the requests that will carry
// them: connected and, for https, through their TLS handshake, so that a click waits for its request
// alone. Each still carries exactly one request and is then closed. Only a server named with `keep`
// ever gets one; they are made off the requests' path (when the server is named, and after each
// request to it), and one left unused for the idle limit is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

  // Makes a new connection to the target (raises when it cannot).
  using Connect = std::function<WarmConnection(const WarmTarget&)>;

  explicit WarmConnections(Connect connect, std::chrono::milliseconds idleLimit = kIdleLimit);
  // Waits for the connections being made, then closes every one kept.
  ~WarmConnections();
  WarmConnections(const WarmConnections&) = delete;
  WarmConnections& operator=(const WarmConnections&) = delete;

  // From now on, keeps connections to the target ready; makes them now.
  void keep(const WarmTarget& target);
  // A kept connection to the target that the server has not closed meanwhile (the oldest first), or
  // the one being made for it when that one is due sooner than a new connection would be; none
  // otherwise, and never for a target that was not named with `keep`.
  std::optional<WarmConnection> take(const WarmTarget& target);
  // Said after a request to the target is over: makes the connections that are missing.
  void fetched(const WarmTarget& target);

  // Counts, for tests: connections made, and closed unused at the idle limit.
  std::size_t made() const;
  std::size_t closedUnused() const;
  // Replaces the idle limit; tests shorten it.
  void setIdleLimit(std::chrono::milliseconds limit);

 private:
  struct Ready {
    WarmConnection connection;
    std::chrono::steady_clock::time_point madeAt;
  };
  struct Pool {
    WarmTarget target;
    std::list<Ready> ready;  // oldest first
    std::vector<std::chrono::steady_clock::time_point> making;  // when each connection being made began
    std::size_t waiting = 0;  // takers waiting for one being made
    std::chrono::steady_clock::duration typicalSetUp{};  // zero until one has been made
  };

  using TimePoint = std::chrono::steady_clock::time_point;

  Pool* find(const WarmTarget& target);  // under mutex_
  // Counts in what the pool lacks, as being made from now (under mutex_); the start of each.
  std::vector<TimePoint> fill(Pool& pool);
  // Makes those connections, each in a thread of its own.
  void launch(const WarmTarget& target, const std::vector<TimePoint>& starts);
  void makeOne(const WarmTarget& target, TimePoint began);
  void finishMaking(const WarmTarget& target, TimePoint began, std::optional<WarmConnection> connection);
  void closeIdle();

  Connect connect_;
  std::atomic<std::chrono::milliseconds::rep> idleLimit_;
  mutable std::mutex mutex_;
  std::condition_variable madeOrFailed_;  // for takers waiting for one being made, and the destructor
  std::condition_variable closerWake_;    // a first connection to watch, a new limit, or the end
  bool closerWaitsForAny_ = false;        // the closer has no due time to wait for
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
