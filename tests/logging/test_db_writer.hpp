// A test-owned database writer: one SQLite file in a temp dir, one thread applying queued actions in
// order, as the program's database writers do. Failing actions are recorded, and the writer goes on.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qel/util/concurrency.hpp"
#include "qel/util/sqlite.hpp"
#include "qel/util_types.hpp"

namespace tavix::test {

class TestDbWriter {
 public:
  TestDbWriter(const std::string& path, const std::vector<std::string>& schema)
      : db_(qel::util::Database::open(path)) {
    for (const auto& statement : schema) qel::util::runDbCommand(db_, statement, {});
    thread_ = std::thread([this] { run(); });
  }
  ~TestDbWriter() {
    queue_.push(std::nullopt);
    thread_.join();
  }
  TestDbWriter(const TestDbWriter&) = delete;
  TestDbWriter& operator=(const TestDbWriter&) = delete;

  void queue(DbAction action) { queue_.push(std::move(action)); }

  // Runs the query after everything queued so far; fails the test's wait after the deadline.
  std::vector<std::vector<std::optional<std::string>>> query(const std::string& sql,
                                                             std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    Mailbox<std::vector<std::vector<std::optional<std::string>>>> answer;
    queue([sql, answer](qel::util::Database& db) {
      try {
        std::vector<std::vector<std::optional<std::string>>> rows;
        for (const auto& row : qel::util::runDbQuery(db, sql, {})) {
          auto& out = rows.emplace_back();
          for (const auto& cell : row) out.push_back(cell.value());
        }
        answer.tryPut(std::move(rows));
      } catch (const std::exception&) {
        answer.tryFail(std::current_exception());
        throw;
      }
    });
    auto rows = answer.readFor(deadline);
    if (!rows) throw std::runtime_error("test database writer did not answer in time");
    return *rows;
  }

  // The display texts of the actions that failed so far (after the queue is drained by a query).
  std::vector<std::string> failures() const { return failures_.get(); }

 private:
  void run() {
    for (;;) {
      auto action = queue_.pop();
      if (!action) return;
      try {
        (*action)(db_);
      } catch (const std::exception& error) {
        failures_.modify([&](auto& list) { list.push_back(error.what()); });
      }
    }
  }

  qel::util::Database db_;
  BlockingQueue<std::optional<DbAction>> queue_;
  Cell<std::vector<std::string>> failures_;
  std::thread thread_;
};

}  // namespace tavix::test
