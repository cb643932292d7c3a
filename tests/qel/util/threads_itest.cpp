// Labelled background threads: they run apart from the caller and report a failure on the console.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qel/util/concurrency.hpp"
#include "qel/util/threads.hpp"
#include "qel/util_types.hpp"
#include "support/temp_dir.hpp"

namespace tavix::qel::util {
namespace {

using namespace std::chrono_literals;

TEST(ForkLabelledTest, ReturnsAtOnceAndEndsSilently) {
  test::ConsoleCapture console;
  Mailbox<bool> gate;
  Mailbox<bool> done;
  forkLabelled("test:gated", [gate, done] {
    gate.read();  // blocks until the caller, already returned, opens it
    done.tryPut(true);
  });
  gate.tryPut(true);
  EXPECT_EQ(done.readFor(10s), true);
  EXPECT_TRUE(console.lines().empty()) << console.joined();
}

TEST(ForkLabelledTest, FailurePrintsTheWarningLine) {
  struct Case {
    std::string label;
    std::function<void()> action;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"tvs:handleconn", [] { throw InternalError("x"); }, "WARNING: tvs:handleconn exception: Internal error: x"},
      {"proxy:process", [] { throw std::runtime_error("socket closed"); },
       "WARNING: proxy:process exception: socket closed"},
      {"HTTP:mv_val", [] { throw 42; }, "WARNING: HTTP:mv_val exception: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::ConsoleCapture console;
    forkLabelled(c.label, c.action);
    EXPECT_TRUE(console.waitForLine(c.line, 10s)) << console.joined();
  }
}

// Many actions that all block until the caller lets them go: each one has started before any ends, so
// none waited for a free thread.
TEST(ForkLabelledTest, EveryActionStartsAtOnceHoweverManyBlock) {
  constexpr int kActions = 40;
  auto started = std::make_shared<std::atomic<int>>(0);
  Mailbox<bool> gate;
  Mailbox<bool> allStarted;
  auto ended = std::make_shared<std::atomic<int>>(0);
  Mailbox<bool> allEnded;
  for (int i = 0; i < kActions; ++i) {
    forkLabelled("test:blocking", [=] {
      if (started->fetch_add(1) + 1 == kActions) allStarted.tryPut(true);
      gate.read();
      if (ended->fetch_add(1) + 1 == kActions) allEnded.tryPut(true);
    });
  }
  EXPECT_EQ(allStarted.readFor(10s), true) << started->load() << " of " << kActions << " started";
  gate.tryPut(true);
  EXPECT_EQ(allEnded.readFor(10s), true);
}

std::size_t osThreadsOfThisProcess() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                std::filesystem::directory_iterator()));
}

// One action after another runs on a few threads, not one each; idle threads end after their lifetime,
// and the system sees them go.
TEST(ForkLabelledTest, ThreadsAreReusedAndEndWhenIdle) {
  // A runtime helper that starts with the process's first thread (ThreadSanitizer's background
  // thread) stays for good: it is counted in before.
  std::thread([] {}).join();
  const std::size_t before = osThreadsOfThisProcess();
  setIdleThreadLifetime(300ms);
  constexpr int kActions = 60;
  std::set<std::thread::id> ids;
  for (int i = 0; i < kActions; ++i) {
    Mailbox<std::thread::id> ran;
    forkLabelled("test:sequential", [ran] { ran.tryPut(std::this_thread::get_id()); });
    auto id = ran.readFor(10s);
    ASSERT_TRUE(id);
    ids.insert(*id);
  }
  EXPECT_LT(ids.size(), static_cast<std::size_t>(kActions / 4)) << ids.size() << " threads for " << kActions;
  EXPECT_GE(pooledThreadCount(), 1u);
  EXPECT_TRUE(test::eventually([] { return pooledThreadCount() == 0; }, 10s)) << pooledThreadCount();
  EXPECT_TRUE(test::eventually([&] { return osThreadsOfThisProcess() <= before; }, 10s)) << osThreadsOfThisProcess();
  // After they ended, the next action gets a new thread at once.
  Mailbox<bool> ran;
  forkLabelled("test:after", [ran] { ran.tryPut(true); });
  EXPECT_EQ(ran.readFor(10s), true);
  setIdleThreadLifetime(5min);
}

// What an action holds is let go when it ends, not when its thread next runs something: an idle thread
// must not keep a connection or a page alive.
TEST(ForkLabelledTest, AnEndedActionLetsGoOfWhatItHeld) {
  struct Case {
    std::string name;
    bool fails;
  };
  for (const Case& c : {Case{"ends normally", false}, Case{"fails", true}}) {
    SCOPED_TRACE(c.name);
    test::ConsoleCapture console;
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    Mailbox<bool> done;
    forkLabelled("test:holding", [held = std::move(held), done, fails = c.fails] {
      done.tryPut(true);
      if (fails) throw std::runtime_error("on purpose");
    });
    ASSERT_EQ(done.readFor(10s), true);
    EXPECT_TRUE(test::eventually([&] { return watch.expired(); }, 10s));
    // The thread is idle now, and takes the next action.
    Mailbox<bool> next;
    forkLabelled("test:next", [next] { next.tryPut(true); });
    EXPECT_EQ(next.readFor(10s), true);
  }
}


// Turns come in the order the tickets were drawn, whatever order their holders get there; a ticket
// dropped without its turn (its task failed or never ran) holds nobody up.
TEST(TurnOrderTest, LaterTicketsWaitForEarlierOnesAndADroppedTicketFreesItsTurn) {
  TurnOrder order;
  std::shared_ptr<TurnOrder::Ticket> first = order.draw();
  std::shared_ptr<TurnOrder::Ticket> second = order.draw();
  std::shared_ptr<TurnOrder::Ticket> third = order.draw();
  auto turns = std::make_shared<Cell<std::vector<int>>>(std::vector<int>{});
  Mailbox<bool> thirdDone;
  Mailbox<bool> secondDone;
  forkLabelled("test:third", [third, turns, thirdDone] {
    third->waitTurn();
    turns->modify([](std::vector<int>& v) { v.push_back(3); });
    third->finish();
    thirdDone.tryPut(true);
  });
  forkLabelled("test:second", [second, turns, secondDone] {
    second->waitTurn();
    turns->modify([](std::vector<int>& v) { v.push_back(2); });
    second->finish();
    secondDone.tryPut(true);
  });
  third.reset();
  second.reset();
  // Neither may go while the first ticket is held.
  EXPECT_FALSE(thirdDone.readFor(200ms).has_value());
  EXPECT_TRUE(turns->get().empty());
  first.reset();  // dropped without taking its turn
  EXPECT_EQ(secondDone.readFor(10s), true);
  EXPECT_EQ(thirdDone.readFor(10s), true);
  EXPECT_EQ(turns->get(), (std::vector<int>{2, 3}));
}

// A reader gathering a batch takes what was queued and what comes within its window after the oldest
// item, and stops early once the batch is full, an item comes that may not wait, or someone waits for
// the queue to be done (the end of a run must not wait for the window); what a full batch left waits
// for no window of its own.
TEST(BlockingQueueTest, ABatchGathersUntilItsWindowEndsItIsFullOrTheQueueIsAwaited) {
  using Clock = std::chrono::steady_clock;
  enum class End { Window, Full, Awaited, LeftByAFullBatch, AnItemMayNotWait };
  struct Case {
    const char* name;
    End end;
    std::size_t max;
    Clock::duration window;
    std::vector<std::vector<int>> batches;
  };
  const std::vector<Case> cases = {
      {"window", End::Window, 10, 400ms, {{1, 2}}},
      {"full", End::Full, 3, 60s, {{1, 2, 3}}},
      {"awaited", End::Awaited, 10, 60s, {{1, 2}}},
      {"left by a full batch", End::LeftByAFullBatch, 2, 60s, {{1, 2}, {3}}},
      {"an item may not wait", End::AnItemMayNotWait, 10, 60s, {{1, 2}}},
  };
  // Only in the last case: 2 may not wait.
  const std::function<bool(const int&)> twoMayNotWait = [](const int& item) { return item != 2; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingQueue<int> queue;
    const Clock::time_point start = Clock::now();
    queue.push(1);
    if (c.end == End::LeftByAFullBatch) {
      queue.push(2);
      queue.push(3);
    }
    auto batches = std::make_shared<Cell<std::vector<std::vector<int>>>>();
    const std::size_t wanted = c.batches.size();
    std::function<bool(const int&)> mayWait;
    if (c.end == End::AnItemMayNotWait) mayWait = twoMayNotWait;
    forkLabelled("test:batches", [queue, batches, wanted, max = c.max, window = c.window, mayWait] {
      for (std::size_t i = 0; i < wanted; ++i) {
        std::vector<int> batch = queue.popBatch(max, window, mayWait);
        batches->modify([&](auto& all) { all.push_back(batch); });
        queue.done(batch.size());
      }
    });
    if (c.end != End::LeftByAFullBatch) {
      // Arrives while the reader gathers; with no reason to stop, it would go on gathering.
      std::this_thread::sleep_for(50ms);
      queue.push(2);
      // An item that may not wait ends the batch at once: the reader may already have taken it.
      if (c.end != End::AnItemMayNotWait) {
        EXPECT_TRUE(batches->get().empty());
      }
    }
    if (c.end == End::Full) queue.push(3);
    if (c.end == End::Awaited) {
      EXPECT_EQ(queue.waitUntilDone(Clock::now() + 10s), 0u);
    } else {
      // Not waitUntilDone, which would end the gathering.
      EXPECT_TRUE(test::eventually([&] { return batches->get().size() == wanted; }));
    }
    const Clock::duration took = Clock::now() - start;
    EXPECT_EQ(batches->get(), c.batches);
    if (c.end == End::Window) {
      EXPECT_GE(took, c.window);
    } else {
      EXPECT_LT(took, 10s);
    }
  }
}

// Work handed over for a turn never blocks the one handing it over: it runs at once when its turn has
// come, otherwise in the thread that finishes the last earlier ticket, in ticket order, whichever
// order the tickets were handed over or finished in, and mixed with holders that wait for their turn.
TEST(TurnOrderTest, HandedOverWorkRunsInTicketOrderWhereTheEarlierTicketsFinish) {
  struct Case {
    std::string name;
    std::vector<int> handOverOrder;  // tickets 1..3 hand their work over in this order...
    std::vector<int> finishOrder;    // ...while tickets 0 and 4 are finished in this order (4 waits, in a thread)
  };
  const std::vector<Case> cases = {
      {"in order", {1, 2, 3}, {0, 4}},
      {"backwards", {3, 2, 1}, {0, 4}},
      {"the waiter first", {2, 3, 1}, {4, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnOrder order;
    std::vector<std::shared_ptr<TurnOrder::Ticket>> tickets;
    for (int i = 0; i < 5; ++i) tickets.push_back(order.draw());
    auto ran = std::make_shared<Cell<std::vector<std::pair<int, std::thread::id>>>>();
    auto record = [ran](int n) {
      return [ran, n] { ran->modify([&](auto& v) { v.emplace_back(n, std::this_thread::get_id()); }); };
    };
    for (int n : c.handOverOrder) tickets[static_cast<std::size_t>(n)]->runInTurn(record(n));
    EXPECT_TRUE(ran->get().empty());  // all behind ticket 0
    Mailbox<std::thread::id> waiterDone;
    for (int n : c.finishOrder) {
      if (n == 0) {
        tickets[0]->finish();
      } else {
        forkLabelled("test:waiter", [ticket = tickets[4], record, waiterDone] {
          ticket->waitTurn();
          record(4)();
          ticket->finish();
          waiterDone.tryPut(std::this_thread::get_id());
        });
      }
    }
    ASSERT_TRUE(waiterDone.readFor(10s).has_value());
    const auto runs = ran->get();
    ASSERT_EQ(runs.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(runs[static_cast<std::size_t>(i)].first, i + 1);
    // Tickets 1 to 3 ran in the thread that finished ticket 0: this one.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(runs[static_cast<std::size_t>(i)].second, std::this_thread::get_id());
    // Work handed over once its turn has come runs at once, here.
    std::shared_ptr<TurnOrder::Ticket> late = order.draw();
    late->runInTurn(record(5));
    EXPECT_EQ(ran->get().back(), std::make_pair(5, std::this_thread::get_id()));
  }
}

// The action waiting for a mailbox runs once, after the value can be read: at once in the caller when
// the mailbox is already filled, otherwise in the thread that fills it; a failure counts as filled.
TEST(MailboxTest, WhenFilledRunsOnceInTheFillersThreadOrAtOnce) {
  struct Case {
    std::string name;
    bool fail;
    bool filledBefore;
  };
  for (const Case& c : std::vector<Case>{{"value, later", false, false}, {"failure, later", true, false},
                                         {"value, already in", false, true}}) {
    SCOPED_TRACE(c.name);
    Mailbox<int> box;
    auto fill = [&] { return c.fail ? box.tryFail(std::make_exception_ptr(std::runtime_error("no"))) : box.tryPut(7); };
    if (c.filledBefore) fill();
    auto runs = std::make_shared<Cell<std::vector<std::thread::id>>>();
    auto seen = std::make_shared<Cell<bool>>(false);
    box.whenFilled([box, runs, seen] {
      seen->set(box.isFilled());
      runs->modify([](auto& v) { v.push_back(std::this_thread::get_id()); });
    });
    if (c.filledBefore) {
      EXPECT_EQ(runs->get(), std::vector<std::thread::id>{std::this_thread::get_id()});
      continue;
    }
    EXPECT_TRUE(runs->get().empty());
    Mailbox<std::thread::id> filler;
    forkLabelled("test:filler", [fill, filler] {
      fill();
      filler.tryPut(std::this_thread::get_id());
    });
    const auto fillerThread = filler.readFor(10s);
    ASSERT_TRUE(fillerThread.has_value());
    EXPECT_FALSE(fill());  // a second fill changes nothing and runs nothing
    EXPECT_EQ(runs->get(), std::vector<std::thread::id>{*fillerThread});
    EXPECT_TRUE(seen->get());
  }
}

}  // namespace
}  // namespace tavix::qel::util
