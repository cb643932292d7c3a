// Bounded waits for tests: a blocking call runs on a detached thread and the test waits for its
// outcome at most a deadline, so that a hang fails the test at once with the name of what it awaited
// instead of stalling until the runner's timeout.
//
// A call that misses its deadline is left running; the test fails and goes on unwinding. So the
// callable must own (by value: handles, copies, shared_ptr) everything it touches: a reference to a
// test's local or fixture would dangle once the test has ended.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel/util/concurrency.hpp"

namespace tavix::test {

// How long a test waits for anything that should take a moment.
inline constexpr std::chrono::milliseconds kWaitDeadline = std::chrono::seconds(10);

// What a missed deadline throws (after recording the test's failure), to stop the test's flow.
class DeadlineExceeded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {
[[noreturn]] inline void failDeadline(std::string_view what, std::chrono::milliseconds deadline) {
  const std::string message =
      "no outcome within " + std::to_string(deadline.count()) + " ms while waiting for " + std::string(what);
  // Recorded here as well: a test that catches std::exception around the wait still fails.
  ADD_FAILURE() << message;
  throw DeadlineExceeded(message);
}
}  // namespace detail

// Reads the mailbox, waiting at most the deadline; rethrows the failure it holds.
template <class T>
T awaitMailbox(std::string_view what, const Mailbox<T>& box, std::chrono::milliseconds deadline = kWaitDeadline) {
  std::optional<T> value = box.readFor(deadline);
  if (!value) detail::failDeadline(what, deadline);
  return std::move(*value);
}

// The outcome of a callable running on a detached thread.
template <class R>
class Pending {
 public:
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  explicit Pending(Mailbox<Stored> box) : box_(std::move(box)) {}

  // True when the call has returned or failed within `timeout`.
  bool finishedWithin(std::chrono::milliseconds timeout) const {
    try {
      return box_.readFor(timeout).has_value();
    } catch (...) {
      return true;
    }
  }
  // The call's value (or its exception, rethrown); fails the test when it has none by the deadline.
  R await(std::string_view what, std::chrono::milliseconds deadline = kWaitDeadline) const {
    if constexpr (std::is_void_v<R>) {
      awaitMailbox(what, box_, deadline);
    } else {
      return awaitMailbox(what, box_, deadline);
    }
  }

 private:
  Mailbox<Stored> box_;
};

// Starts `f` on a detached thread. The callable is destroyed before its outcome is posted, so once a
// wait has the outcome nothing of the call runs on.
template <class F>
auto startDetached(F f) -> Pending<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Stored = typename Pending<R>::Stored;
  Mailbox<Stored> box;
  std::thread([box, fn = std::optional<F>(std::move(f))]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        (*fn)();
        fn.reset();
        box.tryPut(std::monostate{});
      } else {
        Stored value = (*fn)();
        fn.reset();
        box.tryPut(std::move(value));
      }
    } catch (...) {
      fn.reset();
      box.tryFail(std::current_exception());
    }
  }).detach();
  return Pending<R>(std::move(box));
}

// Makes every blocking read, write and accept on a test's own socket give up (EAGAIN) after the
// deadline, so that a peer waiting for bytes that never come ends with an error instead of hanging.
inline void limitSocketWaits(int fd, std::chrono::milliseconds deadline = kWaitDeadline) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(deadline).count();
  const timeval limit{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Runs a blocking call with a deadline: its value, or its exception rethrown; a hang fails the test
// with `what` named.
template <class F>
auto withDeadline(std::string_view what, F f, std::chrono::milliseconds deadline = kWaitDeadline)
    -> std::invoke_result_t<F&> {
  return startDetached(std::move(f)).await(what, deadline);
}

}  // namespace tavix::test
