// Concurrency primitives shared by every layer: cells read and written whole, unbounded queues with
// one reader (taking items one at a time, or all that are queued at once), one-slot mailboxes filled
// once, and a count of work under way. All are handles: copies share the value.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace tavix {

// A shared mutable value, read and written as a whole under its own lock.
template <class T>
class Cell {
 public:
  Cell() : impl_(std::make_shared<Impl>()) {}
  explicit Cell(T initial) : impl_(std::make_shared<Impl>(std::move(initial))) {}

  T get() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->value;
  }
  void set(T value) const {
    std::lock_guard lock(impl_->mutex);
    impl_->value = std::move(value);
  }
  // Read-change-write under the lock; returns what the function returns.
  template <class F>
  auto modify(F&& f) const -> decltype(f(std::declval<T&>())) {
    std::lock_guard lock(impl_->mutex);
    return f(impl_->value);
  }
  bool sameCell(const Cell& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    Impl() = default;
    explicit Impl(T v) : value(std::move(v)) {}
    mutable std::mutex mutex;
    T value{};
  };
  std::shared_ptr<Impl> impl_;
};

using SteadyDeadline = std::chrono::steady_clock::time_point;

namespace detail {

// A queue's items from their push until the reader says they are done, counted under the queue's own
// lock (the Impl's `mutex`), so that the end of a run can wait for them.
class UnfinishedItems {
 public:
  void add(std::size_t count) { count_ += count; }
  // Waits, with the queue's lock held, until none is left or until the deadline; returns how many are.
  std::size_t waitUntilNone(std::unique_lock<std::mutex>& lock, SteadyDeadline deadline) {
    allDone_.wait_until(lock, deadline, [&] { return count_ == 0; });
    return count_;
  }
  // The reader has carried out `count` more of the items of the queue whose Impl this is.
  template <class Impl>
  static void done(Impl& impl, std::size_t count) {
    {
      std::lock_guard lock(impl.mutex);
      UnfinishedItems& items = impl.unfinished;
      items.count_ -= std::min(count, items.count_);
      if (items.count_ != 0) return;
    }
    impl.unfinished.allDone_.notify_all();
  }

 private:
  std::size_t count_ = 0;
  std::condition_variable allDone_;
};

}  // namespace detail

// Unbounded FIFO; any thread may push without blocking, one reader thread pops.
// The end of a run must not lose what was queued: an item counts as unfinished from its push until
// the reader says it is done (after carrying out what it stands for), and anyone may wait for that.
template <class T>
class BlockingQueue {
 public:
  BlockingQueue() : impl_(std::make_shared<Impl>()) {}
  // A handle to no queue: lets records that hold a queue of a type declared only (not defined) be
  // made and copied; the owner replaces it with a real queue before anything is pushed.
  static BlockingQueue unset() { return BlockingQueue(nullptr); }
  bool isSet() const { return impl_ != nullptr; }

  void push(T item) const {
    bool wake = false;
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->items.empty()) impl_->firstQueuedAt = std::chrono::steady_clock::now();
      impl_->items.push_back(std::move(item));
      impl_->unfinished.add(1);
      // A reader gathering a batch sleeps until its batch is full or its window is over, unless the
      // item may not wait for that.
      wake = impl_->items.size() >= impl_->wakeAt || (impl_->mayWait && !(*impl_->mayWait)(impl_->items.back()));
    }
    if (wake) impl_->ready.notify_one();
  }
  T pop() const {
    std::unique_lock lock(impl_->mutex);
    impl_->ready.wait(lock, [&] { return !impl_->items.empty(); });
    T item = std::move(impl_->items.front());
    impl_->items.pop_front();
    return item;
  }
  // Waits for an item, then takes up to `max` in order: those queued and those that arrive until
  // `window` after the oldest of them was queued. Stops gathering at once when `max` are queued, when
  // an item queued may not wait (`mayWait` false; without `mayWait` every item may) or when someone
  // waits for the queue to be done, so the end of a run waits on no timer.
  std::vector<T> popBatch(std::size_t max, std::chrono::steady_clock::duration window,
                          const std::function<bool(const T&)>& mayWait = {}) const {
    std::unique_lock lock(impl_->mutex);
    impl_->ready.wait(lock, [&] { return !impl_->items.empty(); });
    impl_->wakeAt = std::max<std::size_t>(max, 1);
    if (mayWait) impl_->mayWait = &mayWait;
    impl_->ready.wait_until(lock, impl_->firstQueuedAt + window, [&] {
      return impl_->items.size() >= max || impl_->finishWaiters != 0 ||
             (mayWait && !std::all_of(impl_->items.begin(), impl_->items.end(), mayWait));
    });
    impl_->wakeAt = 1;
    impl_->mayWait = nullptr;
    std::vector<T> batch;
    const std::size_t count = std::min(max, impl_->items.size());
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      batch.push_back(std::move(impl_->items.front()));
      impl_->items.pop_front();
    }
    // What is left has waited since before this batch was gathered.
    if (!impl_->items.empty()) impl_->firstQueuedAt = std::chrono::steady_clock::now() - window;
    return batch;
  }
  std::size_t size() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->items.size();
  }
  // The reader has carried out `count` more of the items it popped.
  void done(std::size_t count = 1) const { detail::UnfinishedItems::done(*impl_, count); }
  // Waits until every item pushed so far (and since) is done, or until the deadline; returns how many
  // are still unfinished.
  std::size_t waitUntilDone(SteadyDeadline deadline) const {
    std::unique_lock lock(impl_->mutex);
    ++impl_->finishWaiters;
    impl_->ready.notify_all();
    const std::size_t left = impl_->unfinished.waitUntilNone(lock, deadline);
    --impl_->finishWaiters;
    return left;
  }
  bool sameQueue(const BlockingQueue& other) const { return impl_ == other.impl_; }

 private:
  explicit BlockingQueue(std::nullptr_t) {}
  struct Impl {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> items;
    detail::UnfinishedItems unfinished;
    // When the oldest queued item was pushed.
    std::chrono::steady_clock::time_point firstQueuedAt;
    // Pushes wake the reader once this many items are queued (more than one while it gathers a batch)
    // or when an item may not wait (while it gathers with such a test).
    std::size_t wakeAt = 1;
    const std::function<bool(const T&)>* mayWait = nullptr;
    // Threads in waitUntilDone.
    std::size_t finishWaiters = 0;
  };
  std::shared_ptr<Impl> impl_;
};

// Unbounded FIFO whose one reader takes everything queued at once, so a burst of items costs the
// reader one wake-up instead of one each. A push wakes the reader only when it is waiting for an
// empty queue; while it works, items pile up unannounced for its next take. Items count as unfinished
// from their push until the reader says they are done, as in BlockingQueue.
template <class T>
class DrainQueue {
 public:
  DrainQueue() : impl_(std::make_shared<Impl>()) {}
  static DrainQueue unset() { return DrainQueue(nullptr); }
  bool isSet() const { return impl_ != nullptr; }

  void push(T item) const {
    bool wake;
    {
      std::lock_guard lock(impl_->mutex);
      impl_->items.push_back(std::move(item));
      impl_->unfinished.add(1);
      wake = impl_->readerWaiting;
      impl_->readerWaiting = false;
    }
    if (wake) impl_->ready.notify_one();
  }
  // Waits until something is queued, then moves every queued item, in order, to the end of `out`.
  void takeAll(std::vector<T>& out) const {
    std::unique_lock lock(impl_->mutex);
    waitForItems(lock);
    moveOut(out);
  }
  // As takeAll, but once something is queued, lets more items gather for `gather` (pushes meanwhile
  // wake nobody) before taking them all: a burst of pushes then costs the reader one wake-up, and
  // a steady stream one take per `gather` at most.
  template <class Rep, class Period>
  void takeAllGathered(std::vector<T>& out, std::chrono::duration<Rep, Period> gather) const {
    {
      std::unique_lock lock(impl_->mutex);
      waitForItems(lock);
    }
    std::this_thread::sleep_for(gather);
    std::lock_guard lock(impl_->mutex);
    moveOut(out);
  }
  // As takeAll, waiting at most `timeout`; false when nothing arrived.
  template <class Rep, class Period>
  bool takeAllFor(std::vector<T>& out, std::chrono::duration<Rep, Period> timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(impl_->mutex);
    while (impl_->items.empty()) {
      impl_->readerWaiting = true;
      if (impl_->ready.wait_until(lock, deadline) == std::cv_status::timeout && impl_->items.empty()) {
        impl_->readerWaiting = false;
        return false;
      }
    }
    impl_->readerWaiting = false;
    moveOut(out);
    return true;
  }
  std::size_t size() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->items.size();
  }
  // The reader has carried out `count` more of the items it took.
  void done(std::size_t count = 1) const { detail::UnfinishedItems::done(*impl_, count); }
  // Waits until every item pushed so far (and since) is done, or until the deadline; returns how many
  // are still unfinished.
  std::size_t waitUntilDone(SteadyDeadline deadline) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->unfinished.waitUntilNone(lock, deadline);
  }
  bool sameQueue(const DrainQueue& other) const { return impl_ == other.impl_; }

 private:
  explicit DrainQueue(std::nullptr_t) {}
  struct Impl {
    std::mutex mutex;
    std::condition_variable ready;
    std::vector<T> items;
    detail::UnfinishedItems unfinished;
    bool readerWaiting = false;
  };
  // Waits, announced to pushers, until something is queued.
  void waitForItems(std::unique_lock<std::mutex>& lock) const {
    while (impl_->items.empty()) {
      impl_->readerWaiting = true;
      impl_->ready.wait(lock);
    }
    impl_->readerWaiting = false;
  }
  // The reader's emptied vector comes back as the next one to fill, so a steady run allocates nothing.
  void moveOut(std::vector<T>& out) const {
    if (out.empty()) {
      out.swap(impl_->items);
    } else {
      std::move(impl_->items.begin(), impl_->items.end(), std::back_inserter(out));
      impl_->items.clear();
    }
  }
  std::shared_ptr<Impl> impl_;
};

// One slot, filled once with a value or a failure, read by any number of waiters without emptying it.
template <class T>
class Mailbox {
 public:
  Mailbox() : impl_(std::make_shared<Impl>()) {}

  // False (and nothing changes) when the slot is already full.
  bool tryPut(T value) const { return fill(Slot{std::in_place_index<1>, std::move(value)}); }
  bool tryFail(std::exception_ptr error) const { return fill(Slot{std::in_place_index<2>, std::move(error)}); }

  // Waits for the slot; returns the value or rethrows the failure.
  T read() const {
    std::unique_lock lock(impl_->mutex);
    impl_->filled.wait(lock, [&] { return impl_->slot.index() != 0; });
    return take(impl_->slot);
  }
  template <class Rep, class Period>
  std::optional<T> readFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->filled.wait_for(lock, timeout, [&] { return impl_->slot.index() != 0; })) return std::nullopt;
    return take(impl_->slot);
  }
  bool isFilled() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->slot.index() != 0;
  }
  // Runs the action once the slot is filled: at once in this thread when it already is, otherwise in
  // the thread that fills it, right after filling (so nothing waits in a thread of its own). The
  // action must not throw and should be short: it holds up whoever filled the slot.
  void whenFilled(std::function<void()> action) const {
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->slot.index() == 0) {
        impl_->whenFilled.push_back(std::move(action));
        return;
      }
    }
    action();
  }
  bool sameMailbox(const Mailbox& other) const { return impl_ == other.impl_; }

 private:
  using Slot = std::variant<std::monostate, T, std::exception_ptr>;
  struct Impl {
    std::mutex mutex;
    std::condition_variable filled;
    Slot slot;
    std::vector<std::function<void()>> whenFilled;
  };
  static T take(const Slot& slot) {
    if (slot.index() == 2) std::rethrow_exception(std::get<2>(slot));
    return std::get<1>(slot);
  }
  bool fill(Slot slot) const {
    std::vector<std::function<void()>> actions;
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->slot.index() != 0) return false;
      impl_->slot = std::move(slot);
      actions.swap(impl_->whenFilled);
    }
    impl_->filled.notify_all();
    for (auto& action : actions) action();
    return true;
  }
  std::shared_ptr<Impl> impl_;
};

// Work under way somewhere (started, not yet finished), counted so that the end of a run can wait
// for it.
class WorkCounter {
 public:
  WorkCounter() : impl_(std::make_shared<Impl>()) {}

  void begin() const {
    std::lock_guard lock(impl_->mutex);
    ++impl_->running;
  }
  void end() const {
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->running > 0) --impl_->running;
      if (impl_->running != 0) return;
    }
    impl_->none.notify_all();
  }
  // Waits until nothing is under way or until the deadline; returns how much still is.
  std::size_t waitUntilNone(SteadyDeadline deadline) const {
    std::unique_lock lock(impl_->mutex);
    impl_->none.wait_until(lock, deadline, [&] { return impl_->running == 0; });
    return impl_->running;
  }

 private:
  struct Impl {
    std::mutex mutex;
    std::condition_variable none;
    std::size_t running = 0;
  };
  std::shared_ptr<Impl> impl_;
};

// Turns taken in the order the tickets were drawn: a holder of a later ticket waits until every
// earlier ticket is finished. A ticket is finished once, when its turn is done or when it is dropped
// unused, so a lost task never holds up the ones behind it. A holder that must not block hands its
// turn's work over instead (runInTurn): whoever finishes the ticket before it runs it.
class TurnOrder {
 public:
  class Ticket {
    struct Impl {
      std::mutex mutex;
      std::condition_variable advanced;
      std::uint64_t drawn = 0;
      std::uint64_t next = 0;
      std::set<std::uint64_t> done;
      std::map<std::uint64_t, std::function<void()>> handedOver;  // work waiting for its turn
    };

   public:
    Ticket(std::shared_ptr<Impl> impl, std::uint64_t number) : impl_(std::move(impl)), number_(number) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { finish(); }
    // Blocks until every earlier ticket is finished.
    void waitTurn() const {
      std::unique_lock lock(impl_->mutex);
      impl_->advanced.wait(lock, [&] { return impl_->next == number_; });
    }
    void finish() {
      if (finished_) return;
      finished_ = true;
      finishTurn(*impl_, number_);
    }
    // Runs the work in this ticket's turn and finishes the ticket: at once in this thread when the
    // turn has come, otherwise later in the thread that finishes the last earlier ticket. Never
    // blocks. The work must not throw.
    void runInTurn(std::function<void()> work) {
      if (finished_) return;
      finished_ = true;
      {
        std::lock_guard lock(impl_->mutex);
        if (impl_->next != number_) {
          impl_->handedOver.emplace(number_, std::move(work));
          return;
        }
      }
      work();
      finishTurn(*impl_, number_);
    }

   private:
    friend class TurnOrder;
    // Marks the number done, then runs the handed-over work whose turn that brings, in order.
    static void finishTurn(Impl& impl, std::uint64_t number) {
      for (;;) {
        std::function<void()> work;
        {
          std::lock_guard lock(impl.mutex);
          impl.done.insert(number);
          while (!impl.done.empty() && *impl.done.begin() == impl.next) {
            impl.done.erase(impl.done.begin());
            ++impl.next;
          }
          if (auto found = impl.handedOver.find(impl.next); found != impl.handedOver.end()) {
            number = found->first;
            work = std::move(found->second);
            impl.handedOver.erase(found);
          }
        }
        impl.advanced.notify_all();
        if (!work) return;
        work();
      }
    }

    std::shared_ptr<Impl> impl_;
    std::uint64_t number_;
    bool finished_ = false;
  };

  TurnOrder() : impl_(std::make_shared<Ticket::Impl>()) {}
  std::unique_ptr<Ticket> draw() const {
    std::lock_guard lock(impl_->mutex);
    return std::make_unique<Ticket>(impl_, impl_->drawn++);
  }

 private:
  std::shared_ptr<Ticket::Impl> impl_;
};

}  // namespace tavix
