// A game session for state tests: a temporary TAVIX_DIRECTORY (also the working directory), a fake
// game server answering /api.php and /actionbar.php behind a real session worker, and the character's
// state database on a writer thread of the test's own.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/console.hpp"
#include "qel/http/http.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/util/concurrency.hpp"
#include "qel/util/sqlite.hpp"
#include "qel/util/util.hpp"
#include "qel/util_types.hpp"
#include "state/loaded_state.hpp"
#include "support/fake_game_server.hpp"
#include "support/temp_dir.hpp"

namespace tavix::test {

using DbRows = std::vector<std::vector<std::optional<std::string>>>;

// A state database with a writer thread of its own that runs the queued actions one at a time, in
// order; a failed action prints "WARNING: test:dbstate exception: <text>" and the writer goes on, as
// the program's writers do. Tests look at what the actions leave in the tables, not at how.
class TestStateDb {
 public:
  explicit TestStateDb(std::string path) : path_(std::move(path)) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    db_ = qel::util::Database::open(path_);
    // Durability is not what these tests look at; without a sync per write they run in milliseconds.
    qel::util::runDbCommand(db_, "PRAGMA synchronous=OFF;", {});
    thread_ = std::thread([this] { run(); });
  }
  ~TestStateDb() {
    queue_.push(std::nullopt);
    thread_.join();
  }
  TestStateDb(const TestStateDb&) = delete;
  TestStateDb& operator=(const TestStateDb&) = delete;

  const std::string& path() const { return path_; }

  // The session's withStateDb: counts the action and queues it.
  std::function<void(const RefType&, DbAction)> withStateDb() {
    return [this](const RefType&, DbAction action) {
      actionsQueued_.modify([](std::size_t& n) { ++n; });
      queue_.push(std::move(action));
    };
  }
  std::size_t actionsQueued() const { return actionsQueued_.get(); }

  // Runs after everything queued so far and returns its rows.
  DbRows query(const std::string& sql) {
    Mailbox<DbRows> answer;
    queue_.push(DbAction([sql, answer](qel::util::Database& db) {
      try {
        DbRows rows;
        for (const auto& row : qel::util::runDbQuery(db, sql, {})) {
          auto& out = rows.emplace_back();
          for (const auto& cell : row) out.push_back(cell.value());
        }
        answer.tryPut(std::move(rows));
      } catch (const std::exception&) {
        answer.tryFail(std::current_exception());
      }
    }));
    auto rows = answer.readFor(std::chrono::seconds(10));
    if (!rows) throw std::runtime_error("the test state database did not answer in time");
    return *rows;
  }
  // What another connection sees: only committed data.
  DbRows committed(const std::string& sql) const {
    qel::util::Database other = qel::util::Database::open(path_);
    DbRows rows;
    for (const auto& row : qel::util::runDbQuery(other, sql, {})) {
      auto& out = rows.emplace_back();
      for (const auto& cell : row) out.push_back(cell.value());
    }
    return rows;
  }

 private:
  void run() {
    for (;;) {
      std::optional<DbAction> action = queue_.pop();
      if (!action) return;
      try {
        (*action)(db_);
      } catch (const std::exception& e) {
        platform::consoleLine(std::string("WARNING: test:dbstate exception: ") + e.what());
      }
    }
  }

  std::string path_;
  qel::util::Database db_;
  BlockingQueue<std::optional<DbAction>> queue_;
  Cell<std::size_t> actionsQueued_{0};
  std::thread thread_;
};

inline Json statusAnswer(const std::string& name, std::int64_t turns, std::int64_t ascensions, std::int64_t days) {
  Json status = Json::object();
  status["name"] = name;
  status["turnsplayed"] = turns;
  status["ascensions"] = ascensions;
  status["daysthisrun"] = days;
  status["pwd"] = "0123pwd";
  Json answer = Json::object();
  answer["status"] = status;
  answer["inventory"] = Json::object();
  return answer;
}

// One game session of the character "Hero" (ascension 12, day 3, 5000 turns) with the state
// database "state/character-Hero.state.sqlite3".
class StateTestContext {
 public:
  static constexpr const char* kSessionCookie = "PHPSESSID=testsession1";

  StateTestContext()
      : env_("TAVIX_DIRECTORY", dir_.path()), cwd_(dir_.path()), db(dir_.path() + "/state/character-Hero.state.sqlite3") {
    status.set(statusAnswer("Hero", 5000, 11, 3));
    actionBar.set(R"({"pages":[[1,2]],"whichpage":0})");
    auto statusCell = status;
    auto bar = actionBar;
    server.route("/api.php", [statusCell](const RecordedRequest&) {
      return FakeResponse::json(statusCell.get().dump());
    });
    server.route("/actionbar.php", [bar](const RecordedRequest& request) {
      if (request.method == "POST") return FakeResponse::json("{}");
      return FakeResponse::json(bar.get());
    });

    ref.refStateLoaded = true;
    ref.refProcessing.requestFunction = qel::http::httpRequest;
    ref.refProcessing.statusFunction = [statusCell](const RefType&) {
      return StatusAction([statusCell] { return std::make_shared<const Json>(statusCell.get()); });
    };
    ConnectionType& connection = ref.refOther.connection;
    connection.connCookie = kSessionCookie;
    connection.connUserAgent = "tavix-state-test";
    connection.connServerUri = Uri::parse(server.baseUri());
    connection.connTag = "t";
    connection.connRequestChan = qel::http_lowlevel::deviDEVO();
    ref.refOther.sessionData.withStateDb = db.withStateDb();
    ref.refOther.sessionData.lastApiStatus.set(std::make_shared<const Json>(status.get()));
  }

  void setStatus(std::int64_t turns, std::int64_t ascensions, std::int64_t days, const std::string& name = "Hero") {
    status.set(statusAnswer(name, turns, ascensions, days));
    ref.refOther.sessionData.lastApiStatus.set(std::make_shared<const Json>(status.get()));
  }
  std::string sessionId() const { return *qel::util::getSessionId(ref); }
  std::shared_ptr<const state::LoadedState> loaded() const { return ref.refOther.sessionData.loadedState.get(); }
  std::vector<RecordedRequest> actionBarPosts() const {
    std::vector<RecordedRequest> posts;
    for (auto& request : server.requestsTo("/actionbar.php"))
      if (request.method == "POST") posts.push_back(request);
    return posts;
  }
  std::string file(const std::string& name) const { return dir_.file(name); }

  FakeGameServer server;
  Cell<Json> status;
  Cell<std::string> actionBar;  // the document answered for the fetch

 private:
  TempDir dir_;
  ScopedEnv env_;
  ScopedCwd cwd_;

 public:
  TestStateDb db;
  RefType ref;
};

}  // namespace tavix::test
