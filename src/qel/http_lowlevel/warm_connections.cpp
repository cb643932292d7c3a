#include "qel/http_lowlevel/warm_connections.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <exception>
#include <utility>

#include "qel/util/threads.hpp"

namespace tavix::qel::http_lowlevel {

namespace {

using Clock = std::chrono::steady_clock;

// How long a request waits at most for a connection the closer has out of the pool for a look.
constexpr auto kLookLimit = std::chrono::milliseconds(50);

// Before a request the server has nothing to say on a plain connection: anything to read means it
// has closed the connection (an idle time-out) or broken it. A TLS connection reads what TLS itself
// sent meanwhile (session tickets).
int descriptorOf(const WarmConnection& connection) {
  return connection.tls ? connection.tls->fd() : connection.plain.get();
}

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

WarmConnections::WarmConnections(Connect connect, std::chrono::milliseconds idleLimit,
                                 std::chrono::milliseconds pauseWindow)
    : connect_(std::move(connect)),
      idleLimit_(idleLimit.count()),
      pauseWindow_(pauseWindow.count()),
      watcher_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (watcher_.get() < 0 || wake_.get() < 0) throw std::system_error(errno, std::generic_category(), "warm connections");
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.u64 = 0;  // no connection has id 0
  if (::epoll_ctl(watcher_.get(), EPOLL_CTL_ADD, wake_.get(), &wakeEvent) != 0)
    throw std::system_error(errno, std::generic_category(), "warm connections");
  closer_ = std::thread([this] { closeIdle(); });
}

WarmConnections::~WarmConnections() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wakeCloser();
  madeOrFailed_.wait(lock, [&] { return makingNow_ == 0; });
  lock.unlock();
  closer_.join();
  for (Pool& pool : pools_)
    for (Ready& entry : pool.ready) closeUnused(entry.connection);
}

void WarmConnections::wakeCloser() {
  const std::uint64_t one = 1;
  // A full counter already wakes the closer.
  [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

// Not watched, a connection is still checked when taken and closed at the idle limit.
void WarmConnections::watch(int fd, std::uint64_t id) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.u64 = id;
  ::epoll_ctl(watcher_.get(), EPOLL_CTL_ADD, fd, &event);
}

void WarmConnections::unwatch(int fd) { ::epoll_ctl(watcher_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void WarmConnections::setIdleLimit(std::chrono::milliseconds limit) {
  idleLimit_.store(limit.count());
  std::lock_guard lock(mutex_);
  wakeCloser();
}

void WarmConnections::setPauseWindow(std::chrono::milliseconds window) {
  pauseWindow_.store(window.count());
  std::lock_guard lock(mutex_);
  wakeCloser();
}

WarmConnections::Pool* WarmConnections::find(const WarmTarget& target) {
  const auto found = std::find_if(pools_.begin(), pools_.end(), [&](const Pool& pool) { return pool.target == target; });
  return found == pools_.end() ? nullptr : &*found;
}

void WarmConnections::requested(Pool& pool) {
  pool.lastRequest = Clock::now();
  pool.pauseMadeAt.reset();
  if (pool.resting) {
    pool.resting = false;
    // The closer may have nothing left to wait for; this pool's window is its business again.
    if (closerWaitsForAny_) wakeCloser();
  }
}

void WarmConnections::keep(const WarmTarget& target) {
  std::vector<Clock::time_point> starts;
  {
    std::lock_guard lock(mutex_);
    Pool* pool = find(target);
    if (pool == nullptr) pool = &pools_.emplace_back(target);
    requested(*pool);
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
    requested(*pool);
    starts = fill(*pool);
  }
  launch(target, starts);
}

std::vector<Clock::time_point> WarmConnections::fill(Pool& pool, std::size_t wanted) {
  std::vector<Clock::time_point> starts;
  if (stopping_) return starts;
  const auto now = Clock::now();
  for (std::size_t have = pool.ready.size() + pool.checking + pool.making.size(); have < wanted; ++have) {
    pool.making.push_back(now);
    starts.push_back(now);
    ++makingNow_;
  }
  // A closer with nothing to wait for learns of them; while any is being made it looks again within
  // an idle limit, so their end needs no word.
  if (!starts.empty() && closerWaitsForAny_) wakeCloser();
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
  // Watched before anyone can take it, so that a taker's end of the watch comes after this; and
  // outside the lock, which the requests share.
  std::uint64_t id = 0;
  if (connection) {
    id = nextId_.fetch_add(1);
    watch(descriptorOf(*connection), id);
  }
  std::unique_lock lock(mutex_);
  Pool& pool = *find(target);
  if (const auto at = std::find(pool.making.begin(), pool.making.end(), began); at != pool.making.end())
    pool.making.erase(at);
  --makingNow_;
  if (connection && pool.resting) {
    // Made for a player who has gone meanwhile: not kept.
    if (pool.waiting > 0 || (stopping_ && makingNow_ == 0)) madeOrFailed_.notify_all();
    lock.unlock();
    unwatch(descriptorOf(*connection));
    closeUnused(*connection);
    return;
  }
  if (connection) {
    ++made_;
    const Clock::duration took = now - began;
    pool.typicalSetUp = pool.typicalSetUp == Clock::duration::zero() ? took : (3 * pool.typicalSetUp + took) / 4;
    pool.ready.push_back(Ready{std::move(*connection), now, id});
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
    if (pool != nullptr) requested(*pool);
    std::optional<Clock::time_point> checkedBy;
    while (pool != nullptr && !taken) {
      const auto now = Clock::now();
      // The closer's look never waits: those it has out come back at once.
      if (pool->ready.empty() && pool->checking > 0) {
        if (!checkedBy) checkedBy = now + kLookLimit;
        if (now < *checkedBy) {
          ++pool->waitingForCheck;
          madeOrFailed_.wait_until(lock, *checkedBy);
          --pool->waitingForCheck;
          continue;
        }
      }
      if (!pool->ready.empty()) {
        Ready entry = std::move(pool->ready.front());
        pool->ready.pop_front();
        if (now - entry.madeAt >= std::chrono::milliseconds(idleLimit_.load())) {
          unusable.push_back(std::move(entry.connection));
          continue;
        }
        lock.unlock();
        // Its own now: a report of it that the closer gets meanwhile finds it gone.
        unwatch(descriptorOf(entry.connection));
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
  for (WarmConnection& connection : unusable) {
    unwatch(descriptorOf(connection));
    closeUnused(connection, false);
  }
  return taken;
}

void WarmConnections::closeIdle() {
  constexpr int kEventsAtOnce = 16;
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    const auto limit = std::chrono::milliseconds(idleLimit_.load());
    const auto window = std::chrono::milliseconds(pauseWindow_.load());
    std::vector<WarmConnection> expired;
    std::vector<std::pair<WarmTarget, std::vector<TimePoint>>> toMake;
    std::optional<Clock::time_point> next;
    const auto dueAt = [&](Clock::time_point due) {
      if (!next || due < *next) next = due;
    };
    for (Pool& pool : pools_) {
      const Clock::time_point windowEnd = pool.lastRequest + window;
      if (!pool.resting && now >= windowEnd) pool.resting = true;
      for (auto entry = pool.ready.begin(); entry != pool.ready.end();) {
        // Past the window the player has gone: nothing is kept, not even a fresh connection.
        const Clock::time_point due = pool.resting ? now : std::min(entry->madeAt + limit, windowEnd);
        if (due <= now) {
          expired.push_back(std::move(entry->connection));
          entry = pool.ready.erase(entry);
          continue;
        }
        dueAt(due);
        ++entry;
      }
      // One being made is due an idle limit after it is made, or is tried again in a pause if it fails.
      if (!pool.making.empty()) dueAt(now + limit);
      if (pool.resting || !pool.ready.empty() || !pool.making.empty()) continue;
      // In a pause one connection stays ready for the next click, at most one new one per idle limit.
      if (pool.pauseMadeAt && now < *pool.pauseMadeAt + limit) {
        dueAt(std::min(*pool.pauseMadeAt + limit, windowEnd));
        continue;
      }
      std::vector<TimePoint> starts = fill(pool, 1);
      if (starts.empty()) continue;
      pool.pauseMadeAt = now;
      toMake.emplace_back(pool.target, std::move(starts));
    }
    if (!expired.empty() || !toMake.empty()) {
      closedUnused_ += expired.size();
      lock.unlock();
      for (WarmConnection& connection : expired) {
        unwatch(descriptorOf(connection));
        closeUnused(connection);
      }
      for (const auto& [target, starts] : toMake) launch(target, starts);
      lock.lock();
      continue;
    }

    int timeout = -1;
    if (next) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait, std::numeric_limits<int>::max()));
    }
    closerWaitsForAny_ = !next;
    lock.unlock();
    epoll_event events[kEventsAtOnce];
    const int count = ::epoll_wait(watcher_.get(), events, kEventsAtOnce, timeout);
    lock.lock();
    closerWaitsForAny_ = false;

    // Connections the server closed (or spoke on) while they waited: they go now, without a goodbye.
    // A TLS connection is looked at outside the lock, which the requests share (it reads what TLS
    // itself sent meanwhile, session tickets, and stays); meanwhile no request takes it.
    struct Look {
      Pool* pool;
      Ready entry;
      bool open = true;
    };
    std::vector<WarmConnection> closedByServer;
    std::vector<Look> toLookAt;
    bool passedOver = false;
    for (int i = 0; i < count; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == 0) {
        std::uint64_t drained = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_.get(), &drained, sizeof drained);
        continue;
      }
      bool found = false;
      for (Pool& pool : pools_) {
        const auto entry =
            std::find_if(pool.ready.begin(), pool.ready.end(), [id](const Ready& ready) { return ready.id == id; });
        if (entry == pool.ready.end()) continue;
        found = true;
        // On a plain connection anything to read means the server has closed or broken it.
        if (entry->connection.tls) {
          toLookAt.push_back(Look{&pool, std::move(*entry)});
          ++pool.checking;
        } else {
          closedByServer.push_back(std::move(entry->connection));
        }
        pool.ready.erase(entry);
        break;
      }
      passedOver = passedOver || !found;
    }
    if (!closedByServer.empty() || !toLookAt.empty() || passedOver) {
      lock.unlock();
      for (Look& look : toLookAt) {
        look.open = stillOpen(look.entry.connection);
        if (!look.open) closedByServer.push_back(std::move(look.entry.connection));
      }
      for (WarmConnection& connection : closedByServer) {
        unwatch(descriptorOf(connection));
        closeUnused(connection, false);
      }
      // The one passed over still reports until it is in the pool or its watch has ended: a moment.
      if (passedOver) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      lock.lock();
      // Those still open go back in their place (the pool is oldest first).
      for (Look& look : toLookAt) {
        Pool& pool = *look.pool;
        --pool.checking;
        if (pool.waiting > 0 || pool.waitingForCheck > 0) madeOrFailed_.notify_all();
        if (!look.open) continue;
        const auto madeAt = look.entry.madeAt;
        const auto later = std::find_if(pool.ready.begin(), pool.ready.end(),
                                        [madeAt](const Ready& ready) { return ready.madeAt > madeAt; });
        pool.ready.insert(later, std::move(look.entry));
      }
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

std::size_t WarmConnections::ready(const WarmTarget& target) const {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(pools_.begin(), pools_.end(), [&](const Pool& pool) { return pool.target == target; });
  return found == pools_.end() ? 0 : found->ready.size();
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
