// Counts the commits a SQLite connection makes, so a test can tell one commit from several.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <memory>

namespace tavix::test {

// Installs a commit hook on the connection that adds one to `count` at every commit; the count must
// outlive the connection's use.
inline void countCommits(sqlite3* connection, const std::shared_ptr<std::atomic<int>>& count) {
  sqlite3_commit_hook(
      connection,
      [](void* counter) {
        ++*static_cast<std::atomic<int>*>(counter);
        return 0;
      },
      count.get());
}

}  // namespace tavix::test
