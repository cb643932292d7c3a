/*
 * Hands work items out one at a time, in the order they were pushed. An item taken by take or
 * takeIfNext blocks the next one until finished is called, so each successful take needs that
 * call. pushKept can hold the front item back from the worker for a waiter, who then claims it
 * with takeIfNext or gives it up with release. One mutex guards all of this state.
 */
#include "qel/http_lowlevel/request_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "qel/http_lowlevel/session_worker.hpp"

namespace tavix::qel::http_lowlevel {

struct RequestQueue::Impl {
  std::mutex mutex;
  std::condition_variable ready;  // the worker's wait for an item it may take
  std::deque<WorkerItem> items;
  bool performing = false;  // an item has been taken and is not finished
  std::uint64_t kept = 0;   // the mark of the first item while it is kept for its waiter, else 0
  // Marks count up from 1, so 0 can mean "not kept" and an old mark never matches a later hold.
  std::uint64_t lastMark = 0;
};

RequestQueue::RequestQueue() : impl_(std::make_shared<Impl>()) {}

void RequestQueue::push(WorkerItem item) const {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->items.push_back(std::move(item));
  }
  impl_->ready.notify_one();
}

void RequestQueue::pushAll(std::vector<WorkerItem> items) const {
  {
    std::lock_guard lock(impl_->mutex);
    for (WorkerItem& item : items) impl_->items.push_back(std::move(item));
  }
  impl_->ready.notify_one();
}

std::uint64_t RequestQueue::pushKept(std::vector<WorkerItem> items) const {
  {
    std::lock_guard lock(impl_->mutex);
    // Only an idle queue keeps the item for its waiter; otherwise the items queue up as usual and
    // the result is 0. While the hold lasts, take stays blocked even for items pushed later.
    const bool idle = !impl_->performing && impl_->items.empty() && impl_->kept == 0;
    for (WorkerItem& item : items) impl_->items.push_back(std::move(item));
    if (idle && !impl_->items.empty()) {
      impl_->kept = ++impl_->lastMark;
      return impl_->kept;
    }
  }
  impl_->ready.notify_one();
  return 0;
}

void RequestQueue::release(std::uint64_t mark) const {
  if (mark == 0) return;
  bool wake = false;
  {
    std::lock_guard lock(impl_->mutex);
    // The hold has already ended or belongs to a later push, so a late release changes nothing.
    if (impl_->kept != mark) return;
    impl_->kept = 0;
    wake = !impl_->performing && !impl_->items.empty();
  }
  if (wake) impl_->ready.notify_one();
}

WorkerItem RequestQueue::take() const {
  std::unique_lock lock(impl_->mutex);
  impl_->ready.wait(lock, [&] { return !impl_->performing && impl_->kept == 0 && !impl_->items.empty(); });
  WorkerItem item = std::move(impl_->items.front());
  impl_->items.pop_front();
  impl_->performing = true;
  return item;
}

std::optional<WorkerItem> RequestQueue::takeIfNext(const std::function<bool(const WorkerItem&)>& mine) const {
  std::lock_guard lock(impl_->mutex);
  // Never waits. The predicate runs under the lock, so it must not call back into this queue.
  if (impl_->performing || impl_->items.empty() || !mine(impl_->items.front())) return std::nullopt;
  WorkerItem item = std::move(impl_->items.front());
  impl_->items.pop_front();
  impl_->performing = true;
  // Taking the front item also ends its hold, so items behind it can follow after finished.
  impl_->kept = 0;
  return item;
}

bool RequestQueue::idle() const {
  std::lock_guard lock(impl_->mutex);
  return !impl_->performing && impl_->items.empty() && impl_->kept == 0;
}

void RequestQueue::finished() const {
  bool more = false;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->performing = false;
    // Pushes made while an item was being performed woke the worker in vain, so it has to be woken
    // again here.
    more = !impl_->items.empty() && impl_->kept == 0;
  }
  if (more) impl_->ready.notify_one();
}

}  // namespace tavix::qel::http_lowlevel
