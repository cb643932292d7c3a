// The HTTP readers' throughput: a 1 MB chunked answer read by the response reader (in memory, and over
// loopback TCP on the simple client's whole road), and a typical browser request head.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/console.hpp"
#include "qel/http_lowlevel/message_reader.hpp"
#include "qel/http_lowlevel/request_builder.hpp"
#include "qel/http_lowlevel/session_worker.hpp"

using namespace tavix::qel::http_lowlevel;

namespace {

// The benchmarks compare the decoded body's length with this, so chunkedAnswer() must carry
// exactly this many bytes; 1,048,576 bytes in chunks of 8,192 make 128 chunks.
constexpr std::size_t kBodySize = 1 << 20;
constexpr std::size_t kChunkSize = 8 * 1024;

std::string chunkedAnswer() {
  std::string body(kBodySize, 'x');
  // A line feed at 0, 61, 122 and so on puts line ends inside the chunk data, so a reader has to
  // go by the chunk sizes and not by the next line feed.
  for (std::size_t i = 0; i < body.size(); i += 61) body[i] = '\n';
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += kChunkSize) {
    char size[32];
    // The size line is hexadecimal: a full chunk gives "2000". std::min covers a shorter last
    // chunk, and append() below stops at the end of the body in the same way, so size and data
    // agree.
    std::snprintf(size, sizeof size, "%zx\r\n", std::min(kChunkSize, body.size() - at));
    out.append(size).append(body, at, kChunkSize).append("\r\n");
  }
  // The zero-size chunk and the blank line after it end the body, with no trailers.
  return out.append("0\r\n\r\n");
}

// The connection operations over bytes already received, consumed from the front.
class MemoryConn final : public ConnFunctionsBundle {
 public:
  explicit MemoryConn(std::string_view input) { input_.append(input); }
  std::string connGetBlock(std::size_t n) override {
    if (input_.size() < n) throw std::runtime_error("ended");
    return input_.take(n);
  }
  std::string connGetLine() override {
    // The line is handed over with its line feed, hence at + 1; bytes without one count as an
    // ended connection and throw.
    const std::size_t at = input_.findLineFeed();
    if (at == std::string::npos) throw std::runtime_error("ended");
    return input_.take(at + 1);
  }
  void connPut(std::string_view) override {}
  void connFlush() override {}
  std::string connGetContents() override { return input_.takeAll(); }

 private:
  ByteQueue input_;
};

Request getRequest(const std::string& uri) {
  return buildRequest("tavix/3.9-2-devidevo (linux)", std::string("PHPSESSID=abc"), tavix::Uri::parse(uri),
                       std::nullopt, true)
      .second;
}

void BM_SwitchResponseChunked1MB(benchmark::State& state) {
  const std::string answer = chunkedAnswer();
  const Request request = getRequest("http://game.invalid/main.php");
  for (auto _ : state) {
    MemoryConn conn(answer);
    // The head is read as an argument, so it has left the queue before switchResponse starts and
    // the body is then at the front.
    auto result = switchResponse(conn, true, true, readResponseHead(conn), request);
    // isError comes first because std::get would throw on a result that holds no Response.
    if (isError(result) || std::get<Response>(result).body.size() != kBodySize) state.SkipWithError("bad read");
    benchmark::DoNotOptimize(result);
  }
  // Counts decoded body bytes only, without the head and the chunk framing.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
BENCHMARK(BM_SwitchResponseChunked1MB)->Unit(benchmark::kMicrosecond);

// A loopback server that answers every connection with the same bytes once it has read the head.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string answer) : answer_(std::move(answer)), listener_(openTcpSocket()) {
    // The port stays zero, so the kernel picks a free one; getsockname below reads it back. The
    // thread starts last, once the socket listens and port_ is set.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 16) != 0)
      throw std::runtime_error("listen");
    socklen_t length = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The flag has to be set before the connection is made: serve() may be blocked in accept, and
    // this connection wakes it to see the flag. Nothing may be thrown out of the destructor, hence
    // the catch.
    stop_ = true;
    try {
      connectTcp("127.0.0.1", port_);
    } catch (...) {
    }
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // Serves one connection at a time and closes it after the answer, so each request needs a new
  // connection. A request body is not read.
  void serve() {
    while (!stop_) {
      HttpStream stream(Socket(::accept(listener_.get(), nullptr, nullptr)));
      // Looked at again after accept, since the connection that woke it may be the destructor's
      // and carry no request.
      if (stop_) return;
      for (;;) {
        auto line = stream.readLine();
        if (isError(line) || std::get<std::string>(line) == "\r\n" || std::get<std::string>(line).empty()) break;
      }
      stream.writeBlock(answer_);
      httpStreamClose(stream);
    }
  }
  std::string answer_;
  Socket listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_LibraryHttpRequestChunked1MB(benchmark::State& state) {
  LoopbackServer server(chunkedAnswer());
  const Request request = getRequest("http://127.0.0.1:" + std::to_string(server.port()) + "/main.php");
  for (auto _ : state) {
    auto result = libraryHttpRequest(request);
    if (isError(result) || std::get<Response>(result).body.size() != kBodySize) state.SkipWithError("bad read");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBodySize));
}
// Real time, because part of the work is done in the server's thread while the client waits for
// it.
BENCHMARK(BM_LibraryHttpRequestChunked1MB)->Unit(benchmark::kMicrosecond)->UseRealTime();

const std::string kTypicalHead =
    "GET /inventory.php?which=2&pwd=0123456789abcdef0123456789abcdef HTTP/1.1\r\n"
    "Host: localhost:18481\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-Dest: frame\r\n"
    "Referer: http://localhost:18481/game.php\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-US,en;q=0.9\r\n"
    "Cookie: PHPSESSID=0123456789abcdefghijklmnop; appserver=www3\r\n"
    "\r\n";

// Splits the head into 17 lines that keep their "\r\n", the last being the blank one. The text
// must end in a line feed: otherwise find gives npos, adding 1 wraps to 0, and the loop starts
// over without end.
std::vector<std::string> headLines() {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < kTypicalHead.size();) {
    const std::size_t end = kTypicalHead.find('\n', at) + 1;
    lines.push_back(kTypicalHead.substr(at, end - at));
    at = end;
  }
  return lines;
}

// The head parser alone, on lines already read.
void BM_ParseRequestHeadTypical(benchmark::State& state) {
  const std::vector<std::string> lines = headLines();
  for (auto _ : state) {
    auto result = parseRequestHead(lines);
    if (isError(result)) state.SkipWithError("bad parse");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRequestHeadTypical);

// The whole request reader on a socket: receiveHTTP of a head that a browser has sent.
void BM_ReceiveHttpTypical(benchmark::State& state) {
  // A fresh socket pair for each head, so making the pair is part of the measured time.
  for (auto _ : state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    HttpStream stream{Socket(fds[0])};
    Socket peer(fds[1]);
    // Sent from the same thread before anything reads, which works because the head fits in the
    // socket's buffer; a text too large for it would block here.
    sendAll(peer.get(), kTypicalHead);
    auto result = receiveHTTP(stream);
    if (isError(result)) state.SkipWithError("bad read");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveHttpTypical);

}  // namespace
