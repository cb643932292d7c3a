// Bounded waits: a call that hangs fails the test by the deadline, naming what was awaited, and the
// thread left behind blocked does no harm; values and failures of calls that end pass through.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "support/deadline.hpp"

namespace tavix::test {
namespace {

using namespace std::chrono_literals;

TEST(Deadline, HungCallFailsInTimeNamingWhatWasAwaited) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NONFATAL_FAILURE(
      {
        Mailbox<int> never;  // the blocked thread keeps its own handle after the wait has given up
        EXPECT_THROW(withDeadline(
                         "the box nobody fills", [never] { return never.read(); }, 200ms),
                     DeadlineExceeded);
      },
      "no outcome within 200 ms while waiting for the box nobody fills");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NONFATAL_FAILURE(
      {
        Mailbox<int> never;
        EXPECT_THROW(awaitMailbox("an empty mailbox", never, 50ms), DeadlineExceeded);
      },
      "waiting for an empty mailbox");
}

TEST(Deadline, ValuesAndFailuresPassThrough) {
  EXPECT_EQ(withDeadline("a value", [] { return std::string("done"); }), "done");
  withDeadline("a void call", [] {});
  try {
    withDeadline("a failing call", []() -> int { throw std::invalid_argument("bad"); });
    FAIL() << "the failure was lost";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad");
  }

  Mailbox<bool> gate;
  auto pending = startDetached([gate] { return gate.read() ? 1 : 0; });
  EXPECT_FALSE(pending.finishedWithin(20ms));
  gate.tryPut(true);
  EXPECT_EQ(pending.await("the call behind the gate"), 1);
  EXPECT_TRUE(pending.finishedWithin(0ms));
}

}  // namespace
}  // namespace tavix::test
