// The page sequence: page requests one at a time in the order they were handed on; the thread that
// hands on a request when none is running or waiting handles it itself, the page worker the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/util/threads.hpp"
#include "tavix_server/connection.hpp"

namespace tavix::tavix_server {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  Mailbox<bool> holdEntered;
  Mailbox<bool> releaseHold;
};

RequestItem itemFor(const std::string& path) { return RequestItem{Uri::parse(path), std::nullopt, RefType{}, {}}; }

PageSequence startedSequence(const std::shared_ptr<Seen>& seen) {
  PageSequence sequence;
  sequence.setHandler([seen](RequestItem& item) {
    const int now = ++seen->running;
    int most = seen->mostAtOnce.load();
    while (most < now && !seen->mostAtOnce.compare_exchange_weak(most, now)) {
    }
    {
      std::lock_guard lock(seen->mutex);
      seen->order.push_back(item.uri.path());
      seen->threads.push_back(std::this_thread::get_id());
    }
    if (item.uri.path() == "/hold.php") {
      seen->holdEntered.tryPut(true);
      seen->releaseHold.read();
    }
    --seen->running;
    item.answer.tryPut(nullptr);
  });
  qel::util::forkLabelled("tvs:mvseq", [sequence] { sequence.serveQueued(); });
  return sequence;
}

TEST(PageSequenceTest, OneAtATimeInTheOrderHandedOnAndTheFirstOnTheThreadThatHandsItOn) {
  const auto seen = std::make_shared<Seen>();
  const PageSequence sequence = startedSequence(seen);

  // Nothing running: the handing thread handles it, and the answer is there when submit returns.
  RequestItem alone = itemFor("/alone.php");
  const AnswerMailbox aloneAnswer = alone.answer;
  sequence.submit(std::move(alone));
  EXPECT_TRUE(aloneAnswer.isFilled());

  // One held on a thread of its own; the others, handed on meanwhile, wait and come in their order.
  std::thread holder([&] { sequence.submit(itemFor("/hold.php")); });
  const std::thread::id holderId = holder.get_id();
  ASSERT_EQ(seen->holdEntered.readFor(10s), true);
  std::vector<AnswerMailbox> answers;
  const std::vector<std::string> waiting = {"/a.php", "/b.php", "/c.php", "/d.php", "/e.php"};
  for (const auto& path : waiting) {
    RequestItem item = itemFor(path);
    answers.push_back(item.answer);
    sequence.submit(std::move(item));  // returns at once: queued
    EXPECT_FALSE(answers.back().isFilled()) << path;
  }
  seen->releaseHold.tryPut(true);
  holder.join();
  for (const auto& answer : answers) EXPECT_TRUE(answer.readFor(10s).has_value());

  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->order,
            (std::vector<std::string>{"/alone.php", "/hold.php", "/a.php", "/b.php", "/c.php", "/d.php", "/e.php"}));
  EXPECT_EQ(seen->mostAtOnce.load(), 1);
  ASSERT_EQ(seen->threads.size(), 7u);
  EXPECT_EQ(seen->threads[0], std::this_thread::get_id());
  EXPECT_EQ(seen->threads[1], holderId);
  // The waiting ones went to the page worker, not to the test's thread.
  for (std::size_t i = 2; i < seen->threads.size(); ++i) EXPECT_NE(seen->threads[i], std::this_thread::get_id());
}

}  // namespace
}  // namespace tavix::tavix_server
