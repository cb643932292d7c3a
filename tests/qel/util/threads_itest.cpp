// Labelled background threads: they run apart from the caller and report a failure on the console.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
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

}  // namespace
}  // namespace tavix::qel::util
