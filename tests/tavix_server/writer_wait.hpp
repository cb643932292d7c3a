// Waiting for a database writer in tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "qel/util/sqlite.hpp"
#include "qel/util_types.hpp"

namespace tavix::test {

// Waits until the writer fed by `queue` has run and committed everything queued before. A marker can
// run inside the batch of what came before it, but a second marker, queued once the first has run,
// lies in a later batch, which starts after that batch's commit.
inline void waitForWriterCommit(const std::function<void(DbAction)>& queue, const std::string& writer) {
  for (int marker = 0; marker < 2; ++marker) {
    Mailbox<bool> done;
    queue([done](qel::util::Database&) { done.tryPut(true); });
    ASSERT_TRUE(done.readFor(std::chrono::seconds(10)).has_value()) << writer << " did not answer";
  }
}

}  // namespace tavix::test
