#include "qel/http_lowlevel/warm_connections.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <exception>
#include <utility>

#include "qel/util/threads.hpp"

namespace tavix::qel::http_lowlevel {

namespace {

using Clock = std::chrono::steady_clock;

// Before a request the server has nothing to say on a plain connection: anything to read means it
// has closed the connection (an idle time-out) or broken it. A TLS connection reads what TLS itself
// sent meanwhile (session tickets).
bool stillOpen(WarmConnection& connection) {
  if (connection.tls) return connection.tls->stillOpen();
  pollfd state{connection.plain.get(), POLLIN | POLLRDHUP, 0};
  return ::poll(&state, 1, 0) == 0;
}

// A connection still open says goodbye (TLS: the close notification); one the server has closed or
// broken is only let go.
void closeUnused(WarmConnection& connection, bool stillOpen = true) {
  if (connection.tls && stillOpen) connection.tls->close();
  connection.tls.reset();
  connection.plain.reset();
}

WarmConnection connectNew(const WarmTarget& target) {
  WarmConnection connection;
  if (target.road == WarmTarget::Road::tls) {
    connection.tls = connectTls(target.host, target.port);
  } else {
    connection.plain = connectTcp(target.host, target.port);
  }
  return connection;
}

// Whether a failure means the connection ended or broke (the server had closed it while it waited);
// a time-out does not count.
bool endedBeforeAnswer(const ConnError& failure) {
  return failure.kind == ConnError::Kind::Closed || failure.kind == ConnError::Kind::Reset;
}

bool endedBeforeAnswer(const std::exception& failure) {
  if (dynamic_cast<const TlsError*>(&failure) != nullptr) return true;
  if (const auto* error = dynamic_cast<const ConnErrorException*>(&failure)) return endedBeforeAnswer(error->error());
  if (const auto* error = dynamic_cast<const std::system_error*>(&failure)) {
    const int code = error->code().value();
    return error->code().category() == std::generic_category() &&
           (code == EPIPE || code == ECONNRESET || code == ECONNABORTED || code == ENOTCONN);
  }
  return false;
}

}  // namespace

WarmConnections::WarmConnections(Connect connect, std::chrono::milliseconds idleLimit)
    : connect_(std::move(connect)), idleLimit_(idleLimit.count()) {
  closer_ = std::thread([this] { closeIdle(); });
}

WarmConnections::~WarmConnections() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  closerWake_.notify_all();
  madeOrFailed_.wait(lock, [&] { return makingNow_ == 0; });
  lock.unlock();
  closer_.join();
  for (Pool& pool : pools_)
    for (Ready& entry : pool.ready) closeUnused(entry.connection);
}

void WarmConnections::setIdleLimit(std::chrono::milliseconds limit) {
  idleLimit_.store(limit.count());
  std::lock_guard lock(mutex_);
  closerWake_.notify_all();
}

WarmConnections::Pool* WarmConnections::find(const WarmTarget& target) {
  const auto found = std::find_if(pools_.begin(), pools_.end(), [&](const Pool& pool) { return pool.target == target; });
  return found == pools_.end() ? nullptr : &*found;
}

void WarmConnections::keep(const WarmTarget& target) {
  std::vector<Clock::time_point> starts;
  {
    std::lock_guard lock(mutex_);
    Pool* pool = find(target);
    if (pool == nullptr) pool = &pools_.emplace_back(Pool{target, {}, {}, 0, {}});
    starts = fill(*pool);
  }
  launch(target, starts);
}

void WarmConnections::fetched(const WarmTarget& target) {
  std::vector<Clock::time_point> starts;
  {
    std::lock_guard lock(mutex_);
    Pool* pool = find(target);
    if (pool == nullptr) return;
    starts = fill(*pool);
  }
  launch(target, starts);
}

std::vector<Clock::time_point> WarmConnections::fill(Pool& pool) {
  std::vector<Clock::time_point> starts;
  if (stopping_) return starts;
  const auto now = Clock::now();
  for (std::size_t have = pool.ready.size() + pool.making.size(); have < kKeptPerTarget; ++have) {
    pool.making.push_back(now);
    starts.push_back(now);
    ++makingNow_;
  }
  return starts;
}

void WarmConnections::launch(const WarmTarget& target, const std::vector<Clock::time_point>& starts) {
  for (const Clock::time_point began : starts) {
    try {
      util::forkLabelled("HTTPlow:warmconn", [this, target, began] { makeOne(target, began); });
    } catch (const std::exception&) {
      // No thread for it: the request connects itself.
      finishMaking(target, began, std::nullopt);
    }
  }
}

void WarmConnections::makeOne(const WarmTarget& target, Clock::time_point began) {
  std::optional<WarmConnection> connection;
  try {
    connection = connect_(target);
  } catch (const std::exception&) {
    // The request that would have taken it connects, and fails, itself.
  }
  finishMaking(target, began, std::move(connection));
}

void WarmConnections::finishMaking(const WarmTarget& target, Clock::time_point began,
                                   std::optional<WarmConnection> connection) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  Pool& pool = *find(target);
  if (const auto at = std::find(pool.making.begin(), pool.making.end(), began); at != pool.making.end())
    pool.making.erase(at);
  --makingNow_;
  if (connection) {
    ++made_;
    const Clock::duration took = now - began;
    pool.typicalSetUp = pool.typicalSetUp == Clock::duration::zero() ? took : (3 * pool.typicalSetUp + took) / 4;
    pool.ready.push_back(Ready{std::move(*connection), now});
    // A closer waiting for a due time wakes for it anyway: a new connection is due after the others.
    if (closerWaitsForAny_) closerWake_.notify_all();
  }
  // Only those waiting for this connection, or for the last one on the way out, need to hear of it.
  if (pool.waiting > 0 || (stopping_ && makingNow_ == 0)) madeOrFailed_.notify_all();
}

std::optional<WarmConnection> WarmConnections::take(const WarmTarget& target) {
  std::vector<WarmConnection> unusable;  // closed once the lock is let go
  std::optional<WarmConnection> taken;
  {
    std::unique_lock lock(mutex_);
    Pool* pool = find(target);
    while (pool != nullptr && !taken) {
      const auto now = Clock::now();
      if (!pool->ready.empty()) {
        Ready entry = std::move(pool->ready.front());
        pool->ready.pop_front();
        if (now - entry.madeAt >= std::chrono::milliseconds(idleLimit_.load())) {
          unusable.push_back(std::move(entry.connection));
          continue;
        }
        lock.unlock();
        const bool open = stillOpen(entry.connection);
        lock.lock();
        if (open) {
          taken = std::move(entry.connection);
        } else {
          unusable.push_back(std::move(entry.connection));
        }
        continue;
      }
      // None ready: one being made is due sooner than a new connection would be, unless it is late
      // already by a whole set-up; then this request makes its own.
      if (pool->making.size() <= pool->waiting || pool->typicalSetUp == Clock::duration::zero()) break;
      std::vector<Clock::time_point> starts = pool->making;
      std::sort(starts.begin(), starts.end());
      const Clock::time_point deadline = starts[pool->waiting] + 2 * pool->typicalSetUp;
      if (now >= deadline) break;
      ++pool->waiting;
      madeOrFailed_.wait_until(lock, deadline);
      --pool->waiting;
      if (Clock::now() >= deadline && pool->ready.empty()) break;
    }
  }
  for (WarmConnection& connection : unusable) closeUnused(connection, false);
  return taken;
}

void WarmConnections::closeIdle() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    const auto limit = std::chrono::milliseconds(idleLimit_.load());
    std::vector<WarmConnection> expired;
    std::optional<Clock::time_point> next;
    for (Pool& pool : pools_) {
      for (auto entry = pool.ready.begin(); entry != pool.ready.end();) {
        const Clock::time_point due = entry->madeAt + limit;
        if (due <= now) {
          expired.push_back(std::move(entry->connection));
          entry = pool.ready.erase(entry);
          continue;
        }
        if (!next || due < *next) next = due;
        ++entry;
      }
    }
    if (!expired.empty()) {
      closedUnused_ += expired.size();
      lock.unlock();
      for (WarmConnection& connection : expired) closeUnused(connection);
      lock.lock();
      continue;
    }
    if (next) {
      closerWake_.wait_until(lock, *next);
    } else {
      closerWaitsForAny_ = true;
      closerWake_.wait(lock);
      closerWaitsForAny_ = false;
    }
  }
}

std::size_t WarmConnections::made() const {
  std::lock_guard lock(mutex_);
  return made_;
}

std::size_t WarmConnections::closedUnused() const {
  std::lock_guard lock(mutex_);
  return closedUnused_;
}

WarmConnections& warmConnections() {
  static WarmConnections& connections = *new WarmConnections(connectNew);
  return connections;
}

AfterFetch::~AfterFetch() {
  try {
    warmConnections().fetched(target_);
  } catch (const std::exception&) {
    // Nothing made ahead this time: the next request connects itself.
  }
}

std::optional<ReadResult<Response>> exchangeUnlessClosedFirst(bool resendable, const std::function<bool()>& receivedAny,
                                                              const std::function<ReadResult<Response>()>& exchange) {
  try {
    ReadResult<Response> result = exchange();
    if (resendable && isError(result) && !receivedAny() && endedBeforeAnswer(std::get<ConnError>(result)))
      return std::nullopt;
    return result;
  } catch (const std::exception& e) {
    if (resendable && !receivedAny() && endedBeforeAnswer(e)) return std::nullopt;
    throw;
  }
}

}  // namespace tavix::qel::http_lowlevel
