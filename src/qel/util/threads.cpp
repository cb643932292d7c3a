#include "qel/util/threads.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/console.hpp"

namespace tavix::qel::util {

namespace {

using PoolClock = std::chrono::steady_clock;

// An idle thread of the pool, waiting on its own condition for the next action.
struct IdleThread {
  std::condition_variable wake;
  bool assigned = false;
  std::string label;
  std::function<void()> action;
};

struct Pool {
  std::mutex mutex;
  // Idle threads, the one idle longest first: the newest takes the next action, so that the extra
  // threads of a busy moment are the ones that stay idle and end.
  std::vector<std::shared_ptr<IdleThread>> idle;
  std::size_t threads = 0;
  // As long as a player's pause between clicks may last: a click after one finds the threads of the
  // last click still there instead of making each anew, which made such a click a few ms slower.
  std::chrono::milliseconds lifetime{std::chrono::minutes(5)};
};

// Every pool thread holds the pool too, so it outlives the static handle at the end of the process.
const std::shared_ptr<Pool>& pool() {
  static const std::shared_ptr<Pool> instance = std::make_shared<Pool>();
  return instance;
}

void poolThread(std::shared_ptr<Pool> shared, std::string label, std::function<void()> action) {
  Pool& p = *shared;
  // Shared with whoever assigns it an action, who wakes it after letting go of the pool's lock.
  const auto self = std::make_shared<IdleThread>();
  for (;;) {
    runLabelled(label, action);
    // What the action holds (a connection, a page) goes now, not when the thread next runs.
    action = nullptr;
    std::unique_lock lock(p.mutex);
    p.idle.push_back(self);
    const auto idleSince = PoolClock::now();
    while (!self->assigned) {
      // Read each time round: a changed lifetime holds for threads already idle.
      if (self->wake.wait_until(lock, idleSince + p.lifetime) == std::cv_status::timeout && !self->assigned) {
        std::erase(p.idle, self);
        --p.threads;
        return;
      }
    }
    self->assigned = false;
    label = std::move(self->label);
    action = std::move(self->action);
  }
}

}  // namespace

void runLabelled(const std::string& label, const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    platform::consoleLine("WARNING: " + label + " exception: " + e.what());
  } catch (...) {
    // The top of a thread: nothing below may let anything escape, or the process would end.
    platform::consoleLine("WARNING: " + label + " exception: unknown exception");
  }
}

void forkLabelled(std::string label, std::function<void()> action) {
  const std::shared_ptr<Pool>& shared = pool();
  Pool& p = *shared;
  std::unique_lock lock(p.mutex);
  if (!p.idle.empty()) {
    const std::shared_ptr<IdleThread> thread = std::move(p.idle.back());
    p.idle.pop_back();
    thread->label = std::move(label);
    thread->action = std::move(action);
    thread->assigned = true;
    // After the lock is let go, so that the thread does not wake only to wait for it. An assigned
    // thread does not end, and its record outlives it anyway.
    lock.unlock();
    thread->wake.notify_one();
    return;
  }
  ++p.threads;
  lock.unlock();
  try {
    std::thread(poolThread, shared, std::move(label), std::move(action)).detach();
  } catch (...) {
    lock.lock();
    --p.threads;
    throw;
  }
}

void setIdleThreadLifetime(std::chrono::milliseconds lifetime) {
  const std::shared_ptr<Pool>& shared = pool();
  std::lock_guard lock(shared->mutex);
  shared->lifetime = lifetime;
  // Idle threads measure from when they went idle; wake them so the new lifetime holds for them too.
  for (const auto& thread : shared->idle) thread->wake.notify_one();
}

std::size_t pooledThreadCount() {
  const std::shared_ptr<Pool>& shared = pool();
  std::lock_guard lock(shared->mutex);
  return shared->threads;
}

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::vector<std::string> customAutoloadScripts() {
  static constexpr const char* kDirectory = "scripts/custom-autoload";
  std::unique_ptr<DIR, DirCloser> dir(opendir(kDirectory));
  if (!dir) throw std::system_error(errno, std::generic_category(), kDirectory);
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) throw std::system_error(errno, std::generic_category(), kDirectory);
      break;
    }
    // Same names as the expression "\.lua$": case-sensitive, directories included.
    const std::string_view name = entry->d_name;
    if (name.ends_with(".lua")) names.emplace_back(name);
  }
  return names;
}

}  // namespace tavix::qel::util
