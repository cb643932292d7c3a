// The local server in this process: real sockets on 127.0.0.1, real log files, handler doubles.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel/util/printed_value.hpp"
#include "support/local_client.hpp"
#include "support/temp_dir.hpp"
#include "tavix_server/response_builders.hpp"
#include "tavix_server/server.hpp"

namespace tavix::tavix_server {
namespace {

using namespace std::chrono_literals;
using qel::http_lowlevel::Response;

// For the whole test program: a server's browser launch may read the setting after its test has ended.
const bool kNoBrowser = ::setenv("TAVIX_LAUNCH_BROWSER", "0", 1) == 0;

// A gate a handler waits at until the test opens it (or the deadline passes).
class Gate {
 public:
  void open() { opened_.tryPut(true); }
  void pass() const { (void)opened_.readFor(10s); }

 private:
  Mailbox<bool> opened_;
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest()
      : cwd_(dir_.path()),
        base_("TAVIX_DIRECTORY", dir_.path() + "/base"),
        listen_("TAVIX_LISTEN_ADDRESS", std::nullopt),
        gameServer_("TAVIX_SERVER", "http://127.0.0.1:9/") {
    std::filesystem::create_directories(dir_.file("logs/info"));
  }

  ~ServerTest() override {
    if (!finished_.isFilled()) {
      // Shut the server down with the key its handlers see, so no server outlives its test.
      auto key = test::getLocal(port_, "/test-key");
      if (key) test::getLocal(port_, "/tavix-shutdown?secretkey=" + key->body());
      test::getLocal(port_, "/tavix-test");
      EXPECT_TRUE(finished_.readFor(10s).has_value()) << "server did not stop";
    }
    // Joined, not left to end on its own: a thread still ending when the test program exits holds its
    // thread-local library state (the random generator's), which the leak checker then reports.
    if (server_.joinable()) {
      if (finished_.isFilled()) {
        server_.join();
      } else {
        server_.detach();
      }
    }
  }

  // Starts run_server on its own thread with the handlers; "/test-key" always answers the run's key.
  void start(RequestHandler page, RequestHandler chat) {
    RequestHandler withKey = [page](const Uri& uri, const std::optional<FormFields>& fields, const RefType& ref) {
      if (uri.path() == "/test-key") return make_ok_response(ref.refGlobal.shutdownSecretKey, {});
      return page(uri, fields, ref);
    };
    Mailbox<bool> finished = finished_;
    const int port = port_;
    server_ = std::thread([withKey, chat, finished, port] {
      try {
        run_server(withKey, chat, [port] { return port; });
        finished.tryPut(true);
      } catch (const std::exception&) {
        finished.tryFail(std::current_exception());
      }
    });
    ASSERT_TRUE(test::waitUntilAlive(port_)) << console_.joined();
  }

  std::optional<test::RawAnswer> get(std::string_view target, std::string_view headers = "") {
    return test::getLocal(port_, target, headers);
  }

  // Handlers that answer "<which> <uri> <printed fields>".
  static RequestHandler echo(std::string which) {
    return [which](const Uri& uri, const std::optional<FormFields>& fields, const RefType&) {
      return make_ok_response(which + " " + uri.text() + " " + qel::util::showValue(fields), {});
    };
  }

  test::TempDir dir_;
  test::ScopedCwd cwd_;
  test::ScopedEnv base_, listen_, gameServer_;
  test::ConsoleCapture console_;
  const test::ReservedPort reservedPort_;
  const int port_ = reservedPort_.number();
  Mailbox<bool> finished_;
  std::thread server_;
};

TEST_F(ServerTest, ShutdownNeedsTheRightKeyFirstAndTakesEffectAfterOneMoreConnection) {
  start(echo("page"), echo("chat"));
  const std::string key = get("/test-key")->body();
  ASSERT_EQ(key.size(), 32u);
  const std::string denied = "<html><body><p style=\"color: darkorange\">Denied.</p></body></html>";
  for (std::string target : {std::string("/tavix-shutdown"), std::string("/tavix-shutdown?secretkey=wrong"),
                             "/tavix-shutdown?SECRETKEY=" + key, "/tavix-shutdown?secretkey=wrong&secretkey=" + key,
                             "/tavix-shutdown?other=" + key}) {
    auto answer = get(target);
    ASSERT_TRUE(answer) << target;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body(), denied) << target;
  }
  EXPECT_TRUE(test::waitUntilAlive(port_, 2s));

  auto closing = get("/tavix-shutdown?secretkey=" + key + "&secretkey=other");
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->body(), "<html><body><p style=\"color: green\">Closing.</p></body></html>");
  EXPECT_EQ(closing->head(), "HTTP/1.1 200 \r\nContent-Type: text/html; charset=UTF-8\r\nCache-Control: no-cache");
  // The loop reads the flag only before it waits: when the flag came after that, the loop is waiting
  // and the next connection is still served before the loop ends.
  if (!finished_.readFor(200ms).has_value()) {
    auto last = get("/main.php");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->body(), "page /main.php Nothing");
    ASSERT_TRUE(finished_.readFor(10s).has_value());
  }
  EXPECT_TRUE(console_.waitForLine("Shutting down.", 1s));
}

TEST_F(ServerTest, ShutdownWaitsForTheAnswersInFlight) {
  // Owned by the handler: it runs on the server's threads.
  struct Held {
    Gate release;
    Mailbox<bool> entered;
  };
  const auto held = std::make_shared<Held>();
  RequestHandler page = [held](const Uri& uri, const std::optional<FormFields>&, const RefType&) {
    if (uri.path() == "/hold.php") {
      held->entered.tryPut(true);
      held->release.pass();
    }
    return make_ok_response("answered " + uri.path(), {});
  };
  start(page, echo("chat"));
  const std::string key = get("/test-key")->body();
  auto hold = std::async(std::launch::async, [this] { return get("/hold.php"); });
  ASSERT_TRUE(held->entered.readFor(10s).has_value());

  auto closing = get("/tavix-shutdown?secretkey=" + key);
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->body(), "<html><body><p style=\"color: green\">Closing.</p></body></html>");
  // One more connection lets a waiting accept loop see the flag.
  (void)test::exchangeRaw(port_, "GET /tavix-test HTTP/1.1\r\nHost: x\r\n\r\n", 2s);
  // The loop has ended, but the server does not return while an answer is still on its way.
  EXPECT_FALSE(finished_.readFor(500ms).has_value());
  EXPECT_FALSE(console_.waitForLine("Shutting down.", 0ms));
  held->release.open();
  auto answer = hold.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "answered /hold.php");
  EXPECT_TRUE(finished_.readFor(10s).has_value());
  EXPECT_TRUE(console_.waitForLine("Shutting down.", 1s));
}

TEST_F(ServerTest, OwnPagesAndHowRequestsReachTheHandlers) {
  start(echo("page"), echo("chat"));
  struct Case {
    std::string request;
    std::string body;
  };
  auto get = [](std::string target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  auto post = [](std::string target, std::string body) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  const Case cases[] = {
      {get("/tavix-test?x=1"), "Tavix is alive."},
      {get("/tavix-test/"), "page /tavix-test/ Nothing"},
      {get("//main.php"), "page /main.php Nothing"},
      {get("///main.php?a=1"), "page /main.php?a=1 Nothing"},
      {get("/favicon.ico?x=1"), "chat /favicon.ico?x=1 Nothing"},
      {get("/favicon.ico/"), "page /favicon.ico/ Nothing"},
      {get("/newchatmessages.php?lasttime=5"), "chat /newchatmessages.php?lasttime=5 Nothing"},
      {get("http://elsewhere.invalid:81/main.php?a=1"), "page /main.php?a=1 Nothing"},
      {get("http://elsewhere.invalid:81/submitnewchat.php?graf=x"), "chat /submitnewchat.php?graf=x Nothing"},
      {post("/fight.php", "a=1&b"), "page /fight.php Just [(\"a\",\"1\"),(\"b\",\"\")]"},
      {post("/fight.php", ""), "page /fight.php Nothing"},
      {post("/submitnewchat.php", "graf=hi+there%21"), "chat /submitnewchat.php Just [(\"graf\",\"hi there!\")]"},
  };
  for (const Case& c : cases) {
    auto answer = test::exchangeRaw(port_, c.request);
    ASSERT_TRUE(answer) << c.request;
    EXPECT_EQ(answer->status, 200) << c.request;
    EXPECT_EQ(answer->body(), c.body) << c.request;
  }
}

TEST_F(ServerTest, TestPageAndReadingErrorsArePlainTextPages) {
  start(echo("page"), echo("chat"));
  auto alive = get("/tavix-test");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->raw,
            "HTTP/1.1 200 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "Tavix is alive.");

  auto garbled = test::exchangeRaw(port_, "GET\r\n\r\n");
  ASSERT_TRUE(garbled);
  EXPECT_EQ(garbled->status, 200);
  EXPECT_TRUE(garbled->body().starts_with("Error getting request from browser: ErrorParse ")) << garbled->body();
  EXPECT_TRUE(console_.waitFor(
      [](const std::string& l) { return l.starts_with("WARNING: error receiving browser request: ErrorParse "); }));

  (void)test::exchangeRaw(port_, "");
  EXPECT_TRUE(console_.waitForLine("INFO: browser closed request"));
}

TEST_F(ServerTest, FailingHandlerGivesThe500PageAndTheNextRequestIsServed) {
  RequestHandler page = [](const Uri& uri, const std::optional<FormFields>&, const RefType&) -> Response {
    if (uri.path() == "/fail.php") throw InternalError("M");
    // Not a std::exception: the worker must survive it as well.
    if (uri.path() == "/odd.php") throw 42;
    return make_ok_response("fine", {});
  };
  RequestHandler chat = [](const Uri&, const std::optional<FormFields>&, const RefType&) -> Response {
    throw std::runtime_error("chat broke");
  };
  start(page, chat);
  auto failed = get("/fail.php");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->raw,
            "HTTP/1.1 500 \r\nContent-Type: text/plain; charset=UTF-8\r\nCache-Control: no-cache\r\n\r\n"
            "Error:\n\nInternal error: M");
  EXPECT_EQ(get("/ok.php")->body(), "fine");
  auto odd = get("/odd.php");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->status, 500);
  EXPECT_EQ(odd->body(), "Error:\n\nunknown exception");
  EXPECT_EQ(get("/ok.php")->body(), "fine");
  auto chatFailed = get("/newchatmessages.php");
  ASSERT_TRUE(chatFailed);
  EXPECT_EQ(chatFailed->status, 500);
  EXPECT_EQ(chatFailed->body(), "Error:\n\nchat broke");
  EXPECT_EQ(get("/ok.php")->body(), "fine");
}

TEST_F(ServerTest, PageRequestsRunOneAtATimeWhileChatRunsBeside) {
  // What the handler uses on the server's threads is its own: a test that ends early must not leave
  // it on destroyed locals.
  struct Seen {
    Gate releaseHold;
    Mailbox<bool> holdEntered;
    std::mutex orderMutex;
    std::vector<std::string> order;
    std::atomic<int> running{0}, mostAtOnce{0};
  };
  const auto seen = std::make_shared<Seen>();
  RequestHandler page = [seen](const Uri& uri, const std::optional<FormFields>&, const RefType&) {
    int now = ++seen->running;
    int most = seen->mostAtOnce.load();
    while (most < now && !seen->mostAtOnce.compare_exchange_weak(most, now)) {
    }
    {
      std::lock_guard lock(seen->orderMutex);
      seen->order.push_back(uri.path());
    }
    if (uri.path() == "/hold.php") {
      seen->holdEntered.tryPut(true);
      seen->releaseHold.pass();
    }
    --seen->running;
    return make_ok_response(uri.path(), {});
  };
  start(page, echo("chat"));

  auto hold = std::async(std::launch::async, [&] { return get("/hold.php"); });
  ASSERT_TRUE(seen->holdEntered.readFor(10s).has_value());
  auto next = std::async(std::launch::async, [&] { return get("/next.php"); });
  // A chat request is answered while the page worker is busy.
  auto chat = get("/newchatmessages.php");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->body(), "chat /newchatmessages.php Nothing");
  // The second page request waits behind the first.
  EXPECT_EQ(next.wait_for(300ms), std::future_status::timeout);
  seen->releaseHold.open();
  ASSERT_TRUE(hold.get());
  auto nextAnswer = next.get();
  ASSERT_TRUE(nextAnswer);
  EXPECT_EQ(nextAnswer->body(), "/next.php");
  {
    std::lock_guard lock(seen->orderMutex);
    EXPECT_EQ(seen->order, (std::vector<std::string>{"/hold.php", "/next.php"}));
  }
  EXPECT_EQ(seen->mostAtOnce.load(), 1);
}

// Browsers open several connections at once and send the next request as soon as an answer is in:
// every one is answered, whichever thread takes it.
TEST_F(ServerTest, ConnectionsThatComeAtOnceAndOneAfterAnotherAreAllAnswered) {
  start(echo("page"), echo("chat"));
  constexpr int kClients = 12, kEach = 8;
  std::vector<std::future<int>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [this, c] {
      int answered = 0;
      for (int i = 0; i < kEach; ++i) {
        const std::string target = (i % 2 == 0 ? "/main.php?c=" : "/newchatmessages.php?c=") + std::to_string(c) +
                                   "&i=" + std::to_string(i);
        auto answer = get(target);
        if (answer && answer->body().rfind(i % 2 == 0 ? "page " : "chat ", 0) == 0) ++answered;
      }
      return answered;
    }));
  }
  for (auto& client : clients) {
    ASSERT_EQ(client.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(client.get(), kEach);
  }
}

TEST_F(ServerTest, PageWorkerLogsEachPageRequestAndChatRequestsLogNothing) {
  start(echo("page"), echo("chat"));
  ASSERT_TRUE(get("/newchatmessages.php"));
  ASSERT_TRUE(get("/main.php"));
  ASSERT_TRUE(test::eventually([&] {
    return test::readFile(dir_.file("logs/info/files-downloaded.txt")).find("/main.php") != std::string::npos &&
           test::readFile(dir_.file("logs/info/timing-log.txt")).find("creating response for: /main.php (") !=
               std::string::npos;
  }));
  EXPECT_EQ(test::readFile(dir_.file("logs/info/files-downloaded.txt")), "\"proxy:/main.php\"  Nothing\n");
  const std::string timing = test::readFile(dir_.file("logs/info/timing-log.txt"));
  EXPECT_TRUE(timing.starts_with("request: /main.php\n")) << timing;
  EXPECT_EQ(timing.find("newchatmessages"), std::string::npos) << timing;
}

TEST_F(ServerTest, UnreadablePortFailsTheStartAfterTheLogsAreOpen) {
  Mailbox<bool> finished = finished_;
  server_ = std::thread([finished] {
    try {
      run_server(echo("page"), echo("chat"), []() -> int { throw InternalError("no port"); });
      finished.tryPut(true);
    } catch (const std::exception&) {
      finished.tryFail(std::current_exception());
    }
  });
  try {
    finished.readFor(10s);
    ADD_FAILURE() << "run_server did not fail";
  } catch (const TavixException& e) {
    EXPECT_EQ(std::string(e.what()), "Internal error: no port");
  }
  EXPECT_TRUE(std::filesystem::exists(dir_.file("logs/info/http-log.txt")));
}

}  // namespace
}  // namespace tavix::tavix_server
