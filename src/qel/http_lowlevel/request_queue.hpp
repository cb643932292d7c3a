// The queue of a session worker: requests performed one at a time, in queue order. The worker thread
// takes them, and so may a thread that waits for the next one's answer while nobody performs one: it
// performs that request itself instead of waking the worker and waiting to be woken in turn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tavix::qel::http_lowlevel {

struct WorkerItem;

class RequestQueue {
 public:
  RequestQueue();
  // A handle to no queue, for records made before their owner gives them a real one.
  static RequestQueue unset() { return RequestQueue(nullptr); }
  bool isSet() const { return impl_ != nullptr; }
  bool sameQueue(const RequestQueue& other) const { return impl_ == other.impl_; }

  void push(WorkerItem item) const;
  // The items in their order, queued at once (one wake of the worker).
  void pushAll(std::vector<WorkerItem> items) const;
  // For a thread that will wait for the first of the items at once: when the queue is empty and nobody
  // performs one, the items are queued without waking the worker, the first kept for its own waiter
  // (takeIfNext), and a non-zero mark is returned; otherwise as pushAll, and 0. Whoever holds a mark
  // gives it back with release once the wait is over, or sooner: a first item nobody took by then
  // goes to the worker.
  std::uint64_t pushKept(std::vector<WorkerItem> items) const;
  void release(std::uint64_t mark) const;

  // The worker's side: waits until an item is queued and nobody performs one, then takes the next.
  // Whoever took an item calls finished() once it is done with it.
  WorkerItem take() const;
  // The waiting side: takes the next item when nobody performs one and `mine` says it is the
  // caller's own; absent otherwise.
  std::optional<WorkerItem> takeIfNext(const std::function<bool(const WorkerItem&)>& mine) const;
  void finished() const;
  // Nothing performed, queued or kept: the next request queued in a waiting scope is kept for its waiter.
  bool idle() const;

 private:
  struct Impl;
  explicit RequestQueue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavix::qel::http_lowlevel
