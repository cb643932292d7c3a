// The plain-HTTP roads against the fake game server: the session worker, the upstream proxy and
// httpDispatch, checked on the bytes the server received.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/http_lowlevel/session_worker.hpp"
#include "qel/http_lowlevel/tcp.hpp"
#include "support/local_client.hpp"
#include "support/deadline.hpp"
#include "support/fake_game_server.hpp"
#include "support/temp_dir.hpp"

namespace tavix::qel::http_lowlevel {
namespace {

using namespace std::chrono_literals;
using test::FakeGameServer;
using test::FakeResponse;

constexpr auto kDeadline = 10s;

// What the worker put into the item's reply mailbox: the reply, or the failure's text.
struct Outcome {
  std::shared_ptr<HttpReply> reply;
  std::exception_ptr error;
};

Outcome await(const ReplyMailbox& mailbox, std::chrono::milliseconds deadline = kDeadline) {
  std::optional<std::shared_ptr<HttpReply>> value;
  try {
    value = mailbox.readFor(deadline);
  } catch (...) {
    return {nullptr, std::current_exception()};
  }
  if (!value) {
    ADD_FAILURE() << "no reply within the deadline";
    return {nullptr, std::make_exception_ptr(std::runtime_error("no reply"))};
  }
  return {*value, nullptr};
}

// Waits for each reply in turn; each must be a reply with the body given.
void expectBodies(const std::vector<std::pair<ReplyMailbox, std::string>>& expected) {
  for (const auto& [mailbox, body] : expected) {
    const Outcome out = await(mailbox);
    if (!out.reply) {
      ADD_FAILURE() << "no reply where \"" << body << "\" was expected: " << displayText(out.error);
      continue;
    }
    EXPECT_EQ(out.reply->body, body);
  }
}

ReplyMailbox enqueue(const RequestQueue& queue, const std::string& uri, std::optional<FormFields> fields = {},
                     std::optional<std::string> cookie = "c") {
  auto [absolute, request] = buildRequest("u", cookie, Uri::parse(uri), fields, true);
  ReplyMailbox reply;
  queue.push(WorkerItem{absolute, std::move(request), reply, std::make_shared<const RefType>(), {}});
  return reply;
}

FakeResponse rawAnswer(std::string bytes) {
  FakeResponse r;
  r.raw = std::move(bytes);
  return r;
}

class SessionWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    server.route("/main.php", FakeResponse::html("<html>main</html>"));
    server.route("/x.php", FakeResponse::html("posted"));
  }
  std::string authority() const { return "127.0.0.1:" + std::to_string(server.port()); }
  // "/slow" answers "slow" once the returned mailbox is filled (or after the deadline). The server's
  // thread holds its own handle, so a test that ends early leaves it nothing destroyed to wait on.
  Mailbox<bool> holdSlowRoute() {
    Mailbox<bool> released;
    server.route("/slow", [released](const test::RecordedRequest&) {
      (void)released.readFor(kDeadline);
      return FakeResponse::html("slow");
    });
    return released;
  }

  test::ScopedEnv noProxy{"TAVIX_USE_PROXY_SERVER", std::nullopt};
  FakeGameServer server;
  RequestQueue queue = deviDEVO();
};

TEST_F(SessionWorker, GetGoesOutWithCloseCookieAgentHostAndAbsoluteUri) {
  const std::string uri = server.baseUri() + "/main.php?x=1";
  Outcome out = await(enqueue(queue, uri));
  ASSERT_TRUE(out.reply) << displayText(out.error);
  EXPECT_EQ(out.reply->uri.text(), uri);
  EXPECT_EQ(out.reply->body, "<html>main</html>");
  EXPECT_EQ(out.reply->code, ResponseCode::of(200));
  ASSERT_NE(findHeader(out.reply->headers, "Content-Type"), nullptr);

  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].raw, "GET " + uri +
                                          " HTTP/1.1\r\nConnection: close\r\nCookie: c\r\nUser-Agent: u\r\nHost: " +
                                          authority() + "\r\n\r\n");
}

TEST_F(SessionWorker, PostCarriesTheFormBody) {
  const std::string uri = server.baseUri() + "/x.php";
  Outcome out = await(enqueue(queue, uri, FormFields{{"a", "1"}, {"b", "x y"}}, std::nullopt));
  ASSERT_TRUE(out.reply) << displayText(out.error);
  EXPECT_EQ(out.reply->body, "posted");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].raw,
            "POST " + uri +
                " HTTP/1.1\r\nConnection: close\r\nUser-Agent: u\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: 9\r\nHost: " +
                authority() + "\r\n\r\na=1&b=x+y");
}

TEST_F(SessionWorker, BodiesByEveryFraming) {
  FakeResponse chunked = FakeResponse::html(std::string(100000, 'c'));
  chunked.framing = FakeResponse::Framing::Chunked;
  chunked.chunkSize = 4096;
  server.route("/chunked", chunked);
  FakeResponse closing = FakeResponse::html("until the end");
  closing.framing = FakeResponse::Framing::CloseDelimited;
  server.route("/closing", closing);
  server.route("/interim", rawAnswer("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\n"
                                               "Content-Length: 2\r\n\r\nok"));
  // Bodies a short read does not take, one past what a length reserves at once: every byte value.
  std::string binary(16 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7 + i / 251) % 256);
  const std::string page = binary.substr(0, 300001);
  server.route("/binary", FakeResponse::html(page));
  server.route("/huge", FakeResponse::html(binary));
  FakeResponse binaryClosing = FakeResponse::html(binary);
  binaryClosing.framing = FakeResponse::Framing::CloseDelimited;
  server.route("/binary-closing", binaryClosing);
  FakeResponse binaryChunked = FakeResponse::html(page);
  binaryChunked.framing = FakeResponse::Framing::Chunked;
  binaryChunked.chunkSize = 100000;
  server.route("/binary-chunked", binaryChunked);
  FakeResponse noContent;
  noContent.status = 204;
  noContent.reason = "No Content";
  server.route("/nocontent", noContent);

  test::ConsoleCapture console;
  struct Case {
    std::string path;
    int code;
    std::string body;
  };
  const std::vector<Case> cases = {{"/chunked", 200, std::string(100000, 'c')},
                                   {"/closing", 200, "until the end"},
                                   {"/interim", 201, "ok"},
                                   {"/nocontent", 204, ""},
                                   {"/binary", 200, page},
                                   {"/huge", 200, binary},
                                   {"/binary-closing", 200, binary},
                                   {"/binary-chunked", 200, page}};
  // A body of 16 MiB takes the sanitized builds' reader a few seconds, and a loaded machine several times that.
  constexpr auto kBodyDeadline = 60s;
  for (const auto& c : cases) {
    Outcome out = await(enqueue(queue, server.baseUri() + c.path), kBodyDeadline);
    ASSERT_TRUE(out.reply) << c.path << ": " << displayText(out.error);
    EXPECT_EQ(out.reply->code, ResponseCode::of(c.code)) << c.path;
    EXPECT_EQ(out.reply->body.size(), c.body.size()) << c.path;
    EXPECT_TRUE(out.reply->body == c.body) << c.path;  // not printed: megabytes
  }
  EXPECT_TRUE(console.lines().empty());  // the simple client reads a body without length quietly
}

TEST_F(SessionWorker, UnknownTransferEncodingIsANetworkError) {
  server.route("/gz", rawAnswer("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx"));
  Outcome out = await(enqueue(queue, server.baseUri() + "/gz"));
  ASSERT_FALSE(out.reply);
  try {
    std::rethrow_exception(out.error);
  } catch (const TavixException& e) {
    EXPECT_EQ(e.kind(), TavixException::Kind::NetworkError);
    EXPECT_EQ(e.message(), "deviDEVO error: [ErrorParse \"switchResponse Unknown Transfer-Encoding\"]");
  }
}

TEST_F(SessionWorker, KeepsServingAfterAnUnreachableHostAndAnUnusableProxy) {
  const test::ReservedPort closed;
  Outcome unreachable = await(enqueue(queue, "http://127.0.0.1:" + std::to_string(closed.number()) + "/main.php"));
  ASSERT_FALSE(unreachable.reply);
  EXPECT_THROW(std::rethrow_exception(unreachable.error), std::system_error);

  {
    test::ScopedEnv badProxy("TAVIX_USE_PROXY_SERVER", "proxy:notaport");
    Outcome unusable = await(enqueue(queue, server.baseUri() + "/main.php"));
    ASSERT_FALSE(unusable.reply);
    EXPECT_THROW(std::rethrow_exception(unusable.error), std::invalid_argument);
  }

  Outcome next = await(enqueue(queue, server.baseUri() + "/main.php"));
  ASSERT_TRUE(next.reply) << displayText(next.error);
  EXPECT_EQ(next.reply->body, "<html>main</html>");
}

TEST_F(SessionWorker, ItemsAreAnsweredOneAtATimeInQueueOrder) {
  // The first answer is held until the test releases it: the second item must not reach the server
  // meanwhile, although it was queued at once.
  const Mailbox<bool> released = holdSlowRoute();
  ReplyMailbox first = enqueue(queue, server.baseUri() + "/slow");
  ReplyMailbox second = enqueue(queue, server.baseUri() + "/main.php");
  ASSERT_TRUE(server.waitForRequests(1, kDeadline));
  EXPECT_FALSE(second.readFor(200ms).has_value());
  EXPECT_EQ(server.requests().size(), 1u);
  released.tryPut(true);
  expectBodies({{first, "slow"}, {second, "<html>main</html>"}});
  EXPECT_EQ(server.requests()[1].path, "/main.php");
}

// ---------------------------------------------------------------------------------------------
// Waiters that perform their own item: still one at a time, in queue order.

// What an item's performer leaves behind: the reply, and the thread that ran the item's afterReply.
struct Tracked {
  ReplyMailbox reply;
  Mailbox<std::thread::id> performer;
};

WorkerItem trackedItem(const std::string& uri, const Tracked& tracked) {
  auto [absolute, request] = buildRequest("u", std::string("c"), Uri::parse(uri), std::nullopt, true);
  return WorkerItem{absolute, std::move(request), tracked.reply, std::make_shared<const RefType>(),
                    [performer = tracked.performer] { performer.tryPut(std::this_thread::get_id()); }};
}

std::vector<WorkerItem> trackedItems(const std::vector<std::pair<std::string, Tracked>>& items) {
  std::vector<WorkerItem> out;
  for (const auto& [uri, tracked] : items) out.push_back(trackedItem(uri, tracked));
  return out;
}

std::thread::id performerOf(const Tracked& tracked) {
  return test::awaitMailbox("the thread that performed an item", tracked.performer);
}

// performHereIfNext called from a thread of its own, within the deadline: what it said, and that thread.
struct Here {
  bool performed = false;
  std::thread::id thread;
};
Here performHere(const RequestQueue& queue, const ReplyMailbox& reply) {
  return test::withDeadline("performHereIfNext", [queue, reply] {
    const bool performed = performHereIfNext(queue, reply);
    return Here{performed, std::this_thread::get_id()};
  });
}

std::vector<std::string> queriesOf(const FakeGameServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.path + "?" + r.query);
  return out;
}

TEST_F(SessionWorker, AWaiterDoesNotPerformItsItemWhileTheWorkerPerformsOne) {
  const Mailbox<bool> released = holdSlowRoute();
  const Tracked slow, next;
  queue.push(trackedItem(server.baseUri() + "/slow?n=1", slow));
  ASSERT_TRUE(server.waitForRequests(1, kDeadline));
  queue.push(trackedItem(server.baseUri() + "/main.php?n=2", next));

  // Its item is next, but the worker is busy with the one before: the waiter leaves it alone.
  EXPECT_FALSE(performHere(queue, next.reply).performed);
  EXPECT_FALSE(next.reply.readFor(200ms).has_value());
  EXPECT_EQ(server.requests().size(), 1u);

  released.tryPut(true);
  expectBodies({{slow.reply, "slow"}, {next.reply, "<html>main</html>"}});
  EXPECT_EQ(queriesOf(server), (std::vector<std::string>{"/slow?n=1", "/main.php?n=2"}));
  EXPECT_EQ(performerOf(next), performerOf(slow));  // both by the worker
}

TEST_F(SessionWorker, AKeptItemWaitsForItsWaiterWhoSendsItInItsOwnThread) {
  const std::string base = server.baseUri();
  const Tracked kept, behind, third;
  const std::uint64_t mark = queue.pushKept(trackedItems({{base + "/main.php?n=1", kept}}));
  EXPECT_NE(mark, 0u);
  // A queue that keeps an item for its waiter is not idle: what comes behind is queued as usual.
  EXPECT_EQ(queue.pushKept(trackedItems({{base + "/x.php?n=2", behind}})), 0u);
  queue.push(trackedItem(base + "/main.php?n=3", third));

  // The worker leaves the kept item alone, and everything behind it waits.
  EXPECT_FALSE(kept.reply.readFor(200ms).has_value());
  EXPECT_TRUE(server.requests().empty());
  // Only the next item's own waiter may take it.
  EXPECT_FALSE(performHere(queue, behind.reply).performed);
  EXPECT_FALSE(performHere(queue, third.reply).performed);
  EXPECT_TRUE(server.requests().empty());

  const Here here = performHere(queue, kept.reply);
  ASSERT_TRUE(here.performed);
  EXPECT_TRUE(kept.reply.isFilled());  // in by the time the call returns
  EXPECT_EQ(performerOf(kept), here.thread);
  Outcome keptOut = await(kept.reply);
  ASSERT_TRUE(keptOut.reply) << displayText(keptOut.error);
  EXPECT_EQ(keptOut.reply->body, "<html>main</html>");

  // What was queued behind goes out after it, by the worker.
  expectBodies({{behind.reply, "posted"}, {third.reply, "<html>main</html>"}});
  EXPECT_NE(performerOf(behind), here.thread);
  EXPECT_EQ(performerOf(third), performerOf(behind));
  EXPECT_EQ(queriesOf(server), (std::vector<std::string>{"/main.php?n=1", "/x.php?n=2", "/main.php?n=3"}));
  queue.release(mark);  // given back after its item was taken: nothing happens
}

TEST_F(SessionWorker, AKeptItemNobodyTookGoesToTheWorkerWhenItsMarkIsGivenBack) {
  const std::string base = server.baseUri();
  // A mark whose item its waiter took: stale by the time it is given back.
  const Tracked early;
  const std::uint64_t stale = queue.pushKept(trackedItems({{base + "/main.php?n=0", early}}));
  ASSERT_NE(stale, 0u);
  const Here here = performHere(queue, early.reply);
  ASSERT_TRUE(here.performed);

  // The queue is idle again: the next batch is kept, the first item for its waiter.
  const Tracked first, second;
  const std::uint64_t mark = queue.pushKept(trackedItems({{base + "/main.php?n=1", first}, {base + "/x.php?n=2", second}}));
  ASSERT_NE(mark, 0u);
  EXPECT_NE(mark, stale);
  for (const std::uint64_t given : {std::uint64_t{0}, stale, mark + 1}) queue.release(given);
  EXPECT_FALSE(first.reply.readFor(200ms).has_value());
  EXPECT_EQ(server.requests().size(), 1u);

  queue.release(mark);
  expectBodies({{first.reply, "<html>main</html>"}, {second.reply, "posted"}});
  EXPECT_NE(performerOf(first), here.thread);
  EXPECT_EQ(performerOf(second), performerOf(first));
  EXPECT_EQ(queriesOf(server), (std::vector<std::string>{"/main.php?n=0", "/main.php?n=1", "/x.php?n=2"}));
  queue.release(mark);  // a second time: harmless
}

TEST_F(SessionWorker, PushKeptOnABusyQueueQueuesTheItemsForTheWorker) {
  const Mailbox<bool> released = holdSlowRoute();
  const std::string base = server.baseUri();
  const Tracked slow, a, b;
  queue.push(trackedItem(base + "/slow?n=0", slow));
  ASSERT_TRUE(server.waitForRequests(1, kDeadline));
  EXPECT_EQ(queue.pushKept(trackedItems({{base + "/main.php?n=1", a}, {base + "/x.php?n=2", b}})), 0u);
  EXPECT_EQ(server.requests().size(), 1u);
  released.tryPut(true);

  // Nobody waits at once and nobody gives a mark back: the worker sends both, in order.
  expectBodies({{a.reply, "<html>main</html>"}, {b.reply, "posted"}});
  EXPECT_EQ(performerOf(a), performerOf(slow));
  EXPECT_EQ(performerOf(b), performerOf(slow));
  EXPECT_EQ(queriesOf(server), (std::vector<std::string>{"/slow?n=0", "/main.php?n=1", "/x.php?n=2"}));
}

// Threads of one session queue items in every way there is and wait for them, some by performing their
// own: the server never has two of the queue's requests open at once, every reply is the item's own,
// and each thread's requests arrive in the order it queued them.
TEST_F(SessionWorker, ThreadsPerformingTheirOwnItemsKeepOneAtATimeAndEachThreadsOrder) {
  struct InFlight {
    std::atomic<int> now{0};
    std::atomic<int> most{0};
  };
  auto inFlight = std::make_shared<InFlight>();
  server.route("/echo", [inFlight](const test::RecordedRequest& r) {
    const int now = ++inFlight->now;
    int most = inFlight->most.load();
    while (now > most && !inFlight->most.compare_exchange_weak(most, now)) {
    }
    std::this_thread::sleep_for(1ms);  // room for a second request to overlap, were one sent
    --inFlight->now;
    return FakeResponse::html(r.query);
  });

  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<test::Pending<std::vector<std::string>>> runs;
  for (int t = 0; t < kThreads; ++t) {
    runs.push_back(test::startDetached([queue = queue, base = server.baseUri(), t] {
      std::vector<std::string> problems;
      auto label = [t](int i, int k) {
        return "t=" + std::to_string(t) + "&i=" + std::to_string(i) + "&k=" + std::to_string(k);
      };
      // The item's reply, checked; false when it did not come.
      auto check = [&](const Tracked& tracked, const std::string& query) {
        std::optional<std::shared_ptr<HttpReply>> reply;
        try {
          reply = tracked.reply.readFor(kDeadline);
        } catch (const std::exception& e) {
          problems.push_back(query + ": " + e.what());
          return false;
        }
        if (!reply) {
          problems.push_back(query + ": no reply within the deadline");
          return false;
        }
        if ((*reply)->body != query) problems.push_back(query + ": the reply of " + (*reply)->body);
        return true;
      };
      for (int i = 0; i < kRounds; ++i) {
        // Pauses of their own, so that the queue is sometimes idle when a thread queues, sometimes not.
        std::this_thread::sleep_for(std::chrono::microseconds(((i * 7 + t * 3) % 5) * 8000));
        const Tracked x, y;
        const std::string qx = label(i, 0), qy = label(i, 1);
        const std::string ux = base + "/echo?" + qx, uy = base + "/echo?" + qy;
        switch ((i + t) % 5) {
          case 0: {  // kept, performed here
            const std::uint64_t mark = queue.pushKept(trackedItems({{ux, x}}));
            performHereIfNext(queue, x.reply);
            const bool in = check(x, qx);
            queue.release(mark);
            if (!in) return problems;
            break;
          }
          case 1: {  // two kept together, each waited for in turn
            const std::uint64_t mark = queue.pushKept(trackedItems({{ux, x}, {uy, y}}));
            performHereIfNext(queue, x.reply);
            const bool in = check(x, qx);
            queue.release(mark);
            if (!in) return problems;
            performHereIfNext(queue, y.reply);
            if (!check(y, qy)) return problems;
            break;
          }
          case 2: {  // kept, then given back before the wait
            const std::uint64_t mark = queue.pushKept(trackedItems({{ux, x}}));
            queue.release(mark);
            if (!check(x, qx)) return problems;
            break;
          }
          case 3:  // queued as usual, performed here when it is next
            queue.push(trackedItem(ux, x));
            performHereIfNext(queue, x.reply);
            if (!check(x, qx)) return problems;
            break;
          default:  // queued as usual, only waited for
            queue.push(trackedItem(ux, x));
            if (!check(x, qx)) return problems;
            break;
        }
      }
      return problems;
    }));
  }
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> problems = runs[t].await("thread " + std::to_string(t), 60s);
    for (const auto& problem : problems) ADD_FAILURE() << "thread " << t << ": " << problem;
  }
  EXPECT_EQ(inFlight->most.load(), 1);

  // Each thread's requests in the order it queued them.
  std::vector<std::vector<std::string>> arrived(kThreads);
  for (const auto& r : server.requestsTo("/echo")) arrived.at(static_cast<std::size_t>(r.query[2] - '0')).push_back(r.query);
  for (int t = 0; t < kThreads; ++t) {
    std::vector<std::string> expected;
    for (int i = 0; i < kRounds; ++i) {
      expected.push_back("t=" + std::to_string(t) + "&i=" + std::to_string(i) + "&k=0");
      if ((i + t) % 5 == 1) expected.push_back("t=" + std::to_string(t) + "&i=" + std::to_string(i) + "&k=1");
    }
    EXPECT_EQ(arrived[t], expected) << "thread " << t;
  }
}

// ---------------------------------------------------------------------------------------------
// Through an upstream proxy: the fake server plays the proxy and records the absolute-form line.

TEST_F(SessionWorker, ProxyAsHostAndPortGetsEveryRequestInPlainHttp) {
  server.setFallback([](const test::RecordedRequest&) { return FakeResponse::html("via proxy"); });
  test::ScopedEnv proxy("TAVIX_USE_PROXY_SERVER", authority());
  for (const std::string uri : {"http://game.invalid/p.php?a=1", "https://game.invalid:8443/q.php"}) {
    Outcome out = await(enqueue(queue, uri));
    ASSERT_TRUE(out.reply) << uri << ": " << displayText(out.error);
    EXPECT_EQ(out.reply->body, "via proxy");
    EXPECT_EQ(out.reply->uri.text(), uri);
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].raw,
            "GET http://game.invalid/p.php?a=1 HTTP/1.1\r\nConnection: close\r\nCookie: c\r\nUser-Agent: u\r\n"
            "Host: game.invalid\r\n\r\n");
  EXPECT_EQ(requests[1].raw,
            "GET https://game.invalid:8443/q.php HTTP/1.1\r\nConnection: close\r\nCookie: c\r\nUser-Agent: u\r\n"
            "Host: game.invalid:8443\r\n\r\n");
}

// A proxy named without a port is reached on port 80. That needs the port: the test listens on
// 127.0.0.1:80 itself and is skipped where it may not.
TEST_F(SessionWorker, ProxyAsHostAloneGoesToPort80) {
  Socket listener(::socket(AF_INET, SOCK_STREAM, 0));
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(80);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0)
    GTEST_SKIP() << "127.0.0.1:80 is not available here";

  test::ScopedEnv proxy("TAVIX_USE_PROXY_SERVER", "127.0.0.1");
  ReplyMailbox reply = enqueue(queue, "http://game.invalid/main.php");
  std::string received;
  // The peer's accept and reads give up after the deadline, so that joining it is bounded too.
  test::limitSocketWaits(listener.get());
  std::thread peer([&] {
    Socket accepted(::accept(listener.get(), nullptr, nullptr));
    if (accepted.valid()) test::limitSocketWaits(accepted.get());
    HttpStream stream(std::move(accepted));
    for (;;) {
      auto line = stream.readLine();
      if (isError(line)) return;
      const std::string& text = std::get<std::string>(line);
      received += text;
      if (text == "\r\n" || text.empty()) break;
    }
    stream.writeBlock("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    httpStreamClose(stream);
  });
  Outcome out = await(reply);
  peer.join();
  ASSERT_TRUE(out.reply) << displayText(out.error);
  EXPECT_EQ(out.reply->body, "ok");
  EXPECT_EQ(received,
            "GET http://game.invalid/main.php HTTP/1.1\r\nConnection: close\r\nCookie: c\r\nUser-Agent: u\r\n"
            "Host: game.invalid\r\n\r\n");
}

// ---------------------------------------------------------------------------------------------

TEST_F(SessionWorker, DispatchAnswersInTheCallersThread) {
  const std::string uri = server.baseUri() + "/main.php";
  HttpReply reply = httpDispatch(buildRequest("u", std::nullopt, Uri::parse(uri), std::nullopt, true));
  EXPECT_EQ(reply.uri.text(), uri);
  EXPECT_EQ(reply.body, "<html>main</html>");
  EXPECT_EQ(server.requests().at(0).raw,
            "GET " + uri + " HTTP/1.1\r\nConnection: close\r\nUser-Agent: u\r\nHost: " + authority() + "\r\n\r\n");
}

TEST_F(SessionWorker, DispatchPrintsAndRaisesAReadingError) {
  server.route("/gz", rawAnswer("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxx"));
  test::ConsoleCapture console;
  try {
    httpDispatch(buildRequest("u", std::nullopt, Uri::parse(server.baseUri() + "/gz"), std::nullopt, true));
    FAIL() << "no failure";
  } catch (const TavixException& e) {
    EXPECT_EQ(e.kind(), TavixException::Kind::InternalError);
    EXPECT_EQ(e.message(), "doHTTPreq[ErrorParse \"switchResponse Unknown Transfer-Encoding\"]");
  }
  EXPECT_EQ(console.lines(),
            std::vector<std::string>{"doHTTPreq: ErrorParse \"switchResponse Unknown Transfer-Encoding\""});
}

TEST_F(SessionWorker, DispatchRaisesConnectionFailuresUnchanged) {
  test::ConsoleCapture console;
  const test::ReservedPort closed;
  const std::string uri = "http://127.0.0.1:" + std::to_string(closed.number()) + "/";
  EXPECT_THROW(httpDispatch(buildRequest("u", std::nullopt, Uri::parse(uri), std::nullopt, true)), std::system_error);
  EXPECT_TRUE(console.lines().empty());
}

TEST_F(SessionWorker, DispatchOfAnHttpsUriGoesThroughTheProxyWhenSet) {
  server.setFallback([](const test::RecordedRequest&) { return FakeResponse::html("via proxy"); });
  test::ScopedEnv proxy("TAVIX_USE_PROXY_SERVER", authority());
  HttpReply reply =
      httpDispatch(buildRequest("u", std::nullopt, Uri::parse("https://game.invalid/login.php"), std::nullopt, true));
  EXPECT_EQ(reply.body, "via proxy");
  EXPECT_EQ(server.requests().at(0).target, "https://game.invalid/login.php");
}

}  // namespace
}  // namespace tavix::qel::http_lowlevel
