// The queue whose reader takes everything at once: every item arrives once and in each pusher's
// order, a reader waiting for an empty queue is always woken by the next push, and the count of
// unfinished items follows the reader's word.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "qel/util/concurrency.hpp"
#include "support/deadline.hpp"

namespace tavix {
namespace {

using namespace std::chrono_literals;
using Item = std::pair<int, int>;  // pusher, sequence number

TEST(DrainQueue, ItemsOfConcurrentPushersArriveOnceAndInEachPushersOrder) {
  constexpr int kPushers = 4;
  constexpr int kEach = 20000;
  DrainQueue<Item> queue;
  // The reader blocks without a time limit, as the writer threads do: a lost wake-up hangs it, and the
  // deadline fails the test.
  auto reader = test::startDetached([queue] {
    std::vector<int> next(kPushers, 0);
    std::vector<Item> taken;
    int total = 0;
    int batches = 0;
    while (total < kPushers * kEach) {
      queue.takeAll(taken);
      ++batches;
      for (const auto& [pusher, seq] : taken) {
        if (seq != next[pusher]) return -1;  // out of order, lost or twice
        ++next[pusher];
      }
      total += static_cast<int>(taken.size());
      queue.done(taken.size());
      taken.clear();
    }
    return batches;
  });
  std::vector<std::thread> pushers;
  for (int p = 0; p < kPushers; ++p)
    pushers.emplace_back([queue, p] {
      for (int i = 0; i < kEach; ++i) {
        queue.push({p, i});
        if (i % 1000 == 0) std::this_thread::yield();
      }
    });
  for (auto& t : pushers) t.join();
  const int batches = reader.await("the reader to take every item", 30s);
  EXPECT_GT(batches, 0) << "an item came out of order, twice or not at all";
  EXPECT_EQ(queue.waitUntilDone(std::chrono::steady_clock::now() + 10s), 0u);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(DrainQueue, AReaderWaitingForAnEmptyQueueIsWokenByEveryFirstPush) {
  DrainQueue<int> queue;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto reader = test::startDetached([queue, stop] {
    std::vector<int> taken;
    while (!*stop) {
      queue.takeAll(taken);
      queue.done(taken.size());
      taken.clear();
    }
  });
  // Each round finds the reader idle (or about to be): the push alone must bring it back.
  for (int round = 0; round < 3000; ++round) {
    queue.push(round);
    const std::size_t left = queue.waitUntilDone(std::chrono::steady_clock::now() + 10s);
    ASSERT_EQ(left, 0u) << "the reader slept through the push of round " << round;
  }
  *stop = true;
  queue.push(-1);
  reader.await("the reader to end");
}

TEST(DrainQueue, TakeAllForAppendsWhatIsQueuedOrGivesUpAfterTheTimeout) {
  DrainQueue<int> queue;
  std::vector<int> taken{7};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(queue.takeAllFor(taken, 30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(taken, std::vector<int>{7});

  queue.push(1);
  queue.push(2);
  EXPECT_EQ(queue.size(), 2u);
  ASSERT_TRUE(queue.takeAllFor(taken, 0ms));
  EXPECT_EQ(taken, (std::vector<int>{7, 1, 2}));
  EXPECT_EQ(queue.size(), 0u);
  // Taken is not done: the end of a run still waits for them.
  EXPECT_EQ(queue.waitUntilDone(std::chrono::steady_clock::now() + 10ms), 2u);
  queue.done(1);
  EXPECT_EQ(queue.waitUntilDone(std::chrono::steady_clock::now() + 10ms), 1u);
  queue.done(1);
  EXPECT_EQ(queue.waitUntilDone(std::chrono::steady_clock::now()), 0u);

  // A push while the reader waits ends the wait at once.
  std::thread pusher([queue] {
    std::this_thread::sleep_for(20ms);
    queue.push(3);
  });
  taken.clear();
  const auto waitStart = std::chrono::steady_clock::now();
  EXPECT_TRUE(queue.takeAllFor(taken, 10s));
  // Not at the end of the wait, which would take the item too.
  EXPECT_LT(std::chrono::steady_clock::now() - waitStart, 5s);
  EXPECT_EQ(taken, std::vector<int>{3});
  pusher.join();
}

TEST(DrainQueue, ATakeThatGathersHoldsWhatWasPushedWhileItWaited) {
  DrainQueue<int> queue;
  auto taken = test::startDetached([queue] {
    std::vector<int> out;
    queue.takeAllGathered(out, 500ms);
    return out;
  });
  queue.push(1);
  std::this_thread::sleep_for(50ms);  // the reader is awake by now, and gathering
  queue.push(2);
  queue.push(3);
  EXPECT_EQ(taken.await("the gathered take"), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace tavix
