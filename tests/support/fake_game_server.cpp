/*
 * Serves HTTP/1.1 to tests from background threads and keeps a copy of each parsed request for
 * inspection. The accept thread queues sockets; connection threads take them, and serve loops over
 * RequestReader::next, respond and serialize until the connection ends. Two mutexes split the
 * shared state: connMutex covers the sockets and threads, dataMutex the handlers and recorded
 * requests, and handlers run with neither held. The constructor starts listening at once, so a
 * request that arrives before its route is set gets the fallback answer. Destruction shuts the
 * sockets down first and then joins the threads.
 */
#include "support/fake_game_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <variant>

#include "support/local_client.hpp"
#include "support/test_server_transport.hpp"

namespace tavix::test {

namespace {

// Also bounds a single chunk-size or trailer line, see line().
constexpr std::size_t kMaxHeadBytes = 1 << 20;
constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;
constexpr std::size_t kReadSize = 64 * 1024;
// After the last answer on a connection the server reads what the client may still send, so that
// closing with unread input (which resets the connection) cannot destroy the answer in flight.
constexpr std::chrono::milliseconds kLingerDeadline{1000};
// Loopback addresses tried for a fixed port before giving up; a taken one is rare, many in a row mean
// the port cannot be bound at all.
constexpr int kLoopbackDraws = 100;

// ASCII only, so the result does not depend on the process locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// True when a comma-separated header value holds the token (case-insensitive).
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    // Without a comma, substr(0, npos) takes the whole rest as the last token.
    auto comma = value.find(',');
    if (equalsIgnoreCase(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header of that name, or null. The pointer goes into the vector, so adding a header may
// invalidate it.
const std::string* findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (equalsIgnoreCase(n, name)) return &v;
  return nullptr;
}

// Looks through repeated headers too, where findHeader would stop at the first one.
bool anyHeaderHasToken(const Headers& headers, std::string_view name, std::string_view token) {
  for (const auto& [n, v] : headers)
    if (equalsIgnoreCase(n, name) && hasToken(v, token)) return true;
  return false;
}

// Splits a request target into path and query; an absolute-form target ("http://host:port/p?q")
// is reduced to its path, "/" when it has none.
void splitTarget(std::string_view target, std::string& path, std::string& query) {
  std::string_view rest = target;
  if (!rest.empty() && rest.front() != '/') {
    auto sep = rest.find("://");
    if (sep != std::string_view::npos && sep > 0) {
      rest.remove_prefix(sep + 3);
      auto pathStart = rest.find_first_of("/?#");
      rest = pathStart == std::string_view::npos ? std::string_view{} : rest.substr(pathStart);
    }
  }
  auto fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  auto q = rest.find('?');
  path = std::string(rest.substr(0, q));
  query = q == std::string_view::npos ? std::string() : std::string(rest.substr(q + 1));
  if (path.empty() && target != "*") path = "/";
  if (target == "*") path = "*";
}

std::optional<std::size_t> parseDecimal(std::string_view s) {
  s = trim(s);
  // Eighteen digits stay below 10^18, so the sum cannot overflow a 64-bit size_t.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

std::optional<std::size_t> parseHex(std::string_view s) {
  // Fifteen hex digits are 60 bits, which leaves room to add the size to a body length without
  // overflow. Blanks are not accepted here; the caller trims.
  if (s.empty() || s.size() > 15) return std::nullopt;
  std::size_t n = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (lower(c) >= 'a' && lower(c) <= 'f') ? lower(c) - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    n = n * 16 + static_cast<std::size_t>(d);
  }
  return n;
}

std::string hex(std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // The body runs at least once, so 0 gives "0"; 26 gives "a" first, then "1" in front of it:
  // "1a".
  do {
    out.insert(out.begin(), digits[n % 16]);
    n /= 16;
  } while (n != 0);
  return out;
}

// Input that gets a 400 answer with this text as its body.
struct BadRequest {
  std::string why;
};
// The input ended where no answer is due; serve then returns without writing anything.
struct EndOfInput {};
struct Parsed {
  RecordedRequest request;
  bool keepAlive = true;
};
using ReadOutcome = std::variant<Parsed, BadRequest, EndOfInput>;

// Reads requests from one stream. Bytes already received and not yet consumed stay in the buffer,
// so pipelined requests are served in turn.
class RequestReader {
 public:
  explicit RequestReader(detail::Stream& stream) : stream_(stream) {}

  ReadOutcome next() {
    // Drops the previous request's bytes, so that offsets in this call count from the start of
    // what is still unread.
    buffer_.erase(0, pos_);
    pos_ = 0;
    // Blank lines before a request line are skipped.
    std::size_t lineStart = 0;
    // 0 means not found yet; a real head end is past a newline and therefore at least 1.
    std::size_t headEnd = 0;
    while (headEnd == 0) {
      auto nl = buffer_.find('\n', lineStart);
      if (nl == std::string::npos) {
        if (buffer_.size() > kMaxHeadBytes) return BadRequest{"head too long"};
        if (!fill()) return EndOfInput{};  // a half-sent head cannot be answered
        continue;
      }
      // A bare "\n" counts as a line end just like "\r\n".
      bool blank = nl == lineStart || (nl == lineStart + 1 && buffer_[lineStart] == '\r');
      // A blank line at pos_ comes before the request line; moving pos_ past it keeps it out of
      // raw. For "\r\nGET / HTTP/1.1\r\n\r\n" pos_ becomes 2, the next line starts at 18, and the
      // blank line there sets headEnd to 20.
      if (blank && lineStart == pos_) {
        pos_ = lineStart = nl + 1;
      } else if (blank) {
        headEnd = nl + 1;
      } else {
        lineStart = nl + 1;
      }
    }
    // An offset rather than a pointer, because reading the body can reallocate the buffer.
    // parseHead may work on a view, since it copies what it keeps before anything more is read.
    const std::size_t start = pos_;
    Parsed parsed;
    RecordedRequest& r = parsed.request;
    std::string version;
    if (auto bad = parseHead(std::string_view(buffer_).substr(start, headEnd - start), r, version)) return *bad;
    pos_ = headEnd;

    const std::string* te = findHeader(r.headers, "Transfer-Encoding");
    // Transfer-Encoding wins over Content-Length when both are present. Only the last coding has
    // to be chunked: the body of "gzip, chunked" has its chunks removed but stays compressed.
    if (te != nullptr) {
      std::string_view codings = *te;
      auto last = codings.rfind(',');
      if (!equalsIgnoreCase(trim(last == std::string_view::npos ? codings : codings.substr(last + 1)), "chunked"))
        return BadRequest{"request body of unknown length"};
      // Trailers are appended to r.headers and may move its elements, so te and codings must not
      // be used after this call.
      if (auto bad = readChunkedBody(r)) return *bad;
    } else if (const std::string* cl = findHeader(r.headers, "Content-Length")) {
      auto length = parseDecimal(*cl);
      if (!length) return BadRequest{"bad Content-Length"};
      // Repeated headers are accepted when they mean the same number, as "5" and "05" do; an
      // unparsable repeat compares unequal and is rejected.
      for (const auto& [n, v] : r.headers)
        if (equalsIgnoreCase(n, "Content-Length") && parseDecimal(v) != length)
          return BadRequest{"conflicting Content-Length"};
      if (*length > kMaxBodyBytes) return BadRequest{"body too long"};
      // A body cut short ends the connection without an answer, whereas a truncated chunked body
      // is answered with 400.
      if (!ensure(*length)) return EndOfInput{};
      r.body = buffer_.substr(pos_, *length);
      pos_ += *length;
    }
    // Taken after the body was consumed, so for a chunked request raw still holds the chunk sizes
    // and line ends that body lacks.
    r.raw = buffer_.substr(start, pos_ - start);

    // HTTP/1.0 closes unless asked to keep the connection; other versions keep it unless asked to
    // close.
    if (version == "HTTP/1.0")
      parsed.keepAlive = anyHeaderHasToken(r.headers, "Connection", "keep-alive");
    else
      parsed.keepAlive = !anyHeaderHasToken(r.headers, "Connection", "close");
    return parsed;
  }

 private:
  bool fill() {
    const std::size_t old = buffer_.size();
    // Grows the buffer first so that the stream writes straight into it, then shrinks it to what
    // arrived. This may reallocate, so views into the buffer do not survive a call.
    buffer_.resize(old + kReadSize);
    const std::size_t n = stream_.read(buffer_.data() + old, kReadSize);
    buffer_.resize(old + n);
    return n > 0;
  }

  // At least n unconsumed bytes in the buffer; false at the end of the input.
  bool ensure(std::size_t n) {
    while (buffer_.size() - pos_ < n)
      if (!fill()) return false;
    return true;
  }

  // One line from the body part (chunk sizes, trailers), without its line end.
  std::optional<std::string> line() {
    std::size_t from = pos_;
    while (true) {
      auto nl = buffer_.find('\n', from);
      if (nl != std::string::npos) {
        std::string out = buffer_.substr(pos_, nl - pos_);
        if (!out.empty() && out.back() == '\r') out.pop_back();
        pos_ = nl + 1;
        return out;
      }
      // Too long a line and the end of the input both give nullopt; callers report either as
      // truncated.
      if (buffer_.size() - pos_ > kMaxHeadBytes) return std::nullopt;
      // The bytes up to here hold no newline, so the search goes on where the new data will start.
      from = buffer_.size();
      if (!fill()) return std::nullopt;
    }
  }

  // Appends the decoded chunks to r.body and the trailers to r.headers, leaving pos_ after the
  // blank line that ends the message. Returns nullopt on success.
  std::optional<BadRequest> readChunkedBody(RecordedRequest& r) {
    while (true) {
      auto sizeLine = line();
      if (!sizeLine) return BadRequest{"truncated chunk size"};
      std::string_view digits = *sizeLine;
      // Cuts off a chunk extension: "1a;name=v" is read as "1a", 26 bytes.
      digits = trim(digits.substr(0, digits.find(';')));
      auto size = parseHex(digits);
      if (!size) return BadRequest{"bad chunk size"};
      if (*size == 0) break;
      // Checked before the chunk is read, so an oversized announcement does not make the buffer
      // grow.
      if (r.body.size() + *size > kMaxBodyBytes) return BadRequest{"body too long"};
      if (!ensure(*size)) return BadRequest{"truncated chunk"};
      r.body.append(buffer_, pos_, *size);
      pos_ += *size;
      // The line end after the chunk data is not part of its size; reading it as a line must give
      // an empty one, otherwise the size did not match the data.
      auto end = line();
      if (!end || !end->empty()) return BadRequest{"chunk not followed by a line end"};
    }
    // The last chunk has no data line end of its own: what follows is trailer lines, or at once
    // the blank line that closes the message.
    while (true) {
      auto trailer = line();
      if (!trailer) return BadRequest{"truncated trailer"};
      if (trailer->empty()) return std::nullopt;
      auto colon = trailer->find(':');
      if (colon == std::string::npos) return BadRequest{"trailer line without a colon"};
      r.headers.emplace_back(trailer->substr(0, colon),
                             std::string(trim(std::string_view(*trailer).substr(colon + 1))));
    }
  }

  // The head must end with a newline, as next() cuts it: without one, nl + 1 would wrap to 0,
  // nothing would be removed, and the loop would not end.
  static std::optional<BadRequest> parseHead(std::string_view head, RecordedRequest& r, std::string& version) {
    bool first = true;
    while (!head.empty()) {
      auto nl = head.find('\n');
      std::string_view l = head.substr(0, nl);
      head.remove_prefix(nl + 1);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.empty()) break;
      if (first) {
        first = false;
        std::vector<std::string_view> words;
        while (!l.empty()) {
          auto sp = l.find(' ');
          // Position 0 means an empty word between two spaces, which is skipped, so runs of spaces
          // count as one.
          if (sp != 0) words.push_back(l.substr(0, sp));
          if (sp == std::string_view::npos) break;
          l.remove_prefix(sp + 1);
        }
        if (words.size() != 3 || words[2].substr(0, 5) != "HTTP/") return BadRequest{"bad request line"};
        r.method = words[0];
        r.target = words[1];
        version = words[2];
        splitTarget(r.target, r.path, r.query);
      } else if (l.front() == ' ' || l.front() == '\t') {
        if (r.headers.empty()) return BadRequest{"continuation line before any header"};
        r.headers.back().second += ' ';
        r.headers.back().second += trim(l);
      } else {
        auto colon = l.find(':');
        if (colon == std::string_view::npos || colon == 0) return BadRequest{"header line without a name"};
        r.headers.emplace_back(std::string(l.substr(0, colon)), std::string(trim(l.substr(colon + 1))));
      }
    }
    return std::nullopt;
  }

  detail::Stream& stream_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

// The bytes of an answer; bodyless for a HEAD request.
std::string serialize(const FakeResponse& response, bool headRequest) {
  // Raw bytes go out unchanged, even for a HEAD request.
  if (response.raw) return *response.raw;
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  for (const auto& [n, v] : response.headers) out.append(n).append(": ").append(v).append("\r\n");
  const bool chunked = response.framing == FakeResponse::Framing::Chunked;
  if (response.framing == FakeResponse::Framing::ContentLength && !findHeader(response.headers, "Content-Length"))
    out.append("Content-Length: ").append(std::to_string(response.body.size())).append("\r\n");
  if (chunked && !findHeader(response.headers, "Transfer-Encoding")) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");
  // The head still announces the length of the body that is left out, as a GET would get it.
  if (headRequest) return out;
  if (!chunked) return out.append(response.body);
  // A body of 10 bytes with chunkSize 4 goes out as chunks of 4, 4 and 2. The minimum of 1 keeps
  // the step above zero for an empty body, which sends no data chunk.
  const std::size_t step =
      response.chunkSize == 0 ? std::max<std::size_t>(response.body.size(), 1) : response.chunkSize;
  for (std::size_t at = 0; at < response.body.size(); at += step) {
    const std::size_t n = std::min(step, response.body.size() - at);
    out.append(hex(n)).append("\r\n").append(response.body, at, n).append("\r\n");
  }
  // The zero-size chunk and an empty trailer part end the body.
  return out.append("0\r\n\r\n");
}

FakeResponse plainAnswer(int status, std::string reason, std::string body) {
  FakeResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = std::move(body);
  return r;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  if (const std::string* v = findHeader(headers, name)) return *v;
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::cookie(std::string_view name) const {
  const auto text = header("Cookie");
  if (!text) return std::nullopt;
  std::string_view rest(*text);
  while (!rest.empty()) {
    // find gives npos for the last pair; min turns that into the end of the text, and the second
    // min keeps remove_prefix within bounds.
    const std::size_t end = std::min(rest.find(';'), rest.size());
    std::string_view pair = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const std::size_t equals = pair.find('=');
    // Cookie names are compared case-sensitively, unlike header names. The split is at the first
    // equals sign, so "b=2=3" has the value "2=3"; a pair without one is skipped.
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) return std::string(pair.substr(equals + 1));
  }
  return std::nullopt;
}

FakeResponse FakeResponse::html(std::string body) {
  FakeResponse r;
  r.headers = {{"Content-Type", "text/html"}};
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::json(std::string body) {
  FakeResponse r;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

FakeResponse FakeResponse::redirect(int status, std::string location) {
  FakeResponse r;
  r.status = status;
  switch (status) {
    case 301: r.reason = "Moved Permanently"; break;
    case 302: r.reason = "Found"; break;
    case 303: r.reason = "See Other"; break;
    case 307: r.reason = "Temporary Redirect"; break;
    case 308: r.reason = "Permanent Redirect"; break;
    // An unlisted status is sent as given, with a generic reason.
    default: r.reason = "Redirect"; break;
  }
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// The state and threads behind HttpTestServer. The two mutexes are not held together, so there is
// no lock order between them to keep.
struct HttpTestServer::Core {
  // A thread that serves connections one after another; a thread per connection would cost a thread
  // creation on every request, which on a loaded machine is a good part of a page's time.
  struct Connection {
    int fd = -1;  // the connection being served, or -1
    std::thread thread;
  };

  std::shared_ptr<detail::Transport> transport;
  std::string scheme, hostName, address;
  std::shared_ptr<platform::Fd> bound;  // the socket of a LoopbackBinding, closed with its last holder
  int listenFd = -1;
  int port = 0;
  std::thread acceptThread;
  // Atomic because connectionsAccepted() reads it without connMutex.
  std::atomic<std::size_t> accepted{0};

  mutable std::mutex connMutex;  // guards stopping, connections, accepted fds, idle
  bool stopping = false;
  std::list<Connection> connections;
  std::deque<int> acceptedFds;  // not yet taken by a thread
  std::size_t idle = 0;         // threads waiting for a connection
  std::condition_variable connectionAccepted;

  mutable std::mutex dataMutex;  // guards routes, fallback, recorded
  mutable std::condition_variable recordedChanged;
  std::map<std::string, Handler, std::less<>> routes;
  Handler fallback = [](const RecordedRequest&) { return plainAnswer(404, "Not Found", "Not Found"); };
  std::vector<RecordedRequest> recorded;

  // Brings up the listening socket and then the accept thread. It throws before any thread exists,
  // so a failed start has nothing to join.
  void start() {
    if (bound) {
      listenFd = bound->get();
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        throw std::runtime_error("test server address: " + address);
      listenFd = bindNewPort(addr);
    }
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::listen(listenFd, SOMAXCONN) != 0 || ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // Saved first, because close may overwrite errno.
      const int err = errno;
      if (!bound) ::close(listenFd);
      throw std::runtime_error(std::string("test server listen: ") + std::strerror(err));
    }
    // Read back from the socket, since an ephemeral port is known only after the bind.
    port = ntohs(addr.sin_port);
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  // The order matters: stopping is set before the sockets are shut down, so that the threads which
  // wake up see it. Shutting down ends blocked reads and writes on connections, but a handler that
  // is still running has to return by itself before its thread can be joined.
  void stop() {
    {
      std::lock_guard lock(connMutex);
      stopping = true;
      for (auto& c : connections)
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    // Wakes the blocked accept.
    ::shutdown(listenFd, SHUT_RDWR);
    // The descriptor is closed only after the join, so its number cannot be reused while accept
    // still works on it.
    if (acceptThread.joinable()) acceptThread.join();
    if (!bound) ::close(listenFd);
    {
      // Connections that no thread took: the threads check stopping before the queue and leave
      // these alone, so they are closed here.
      std::lock_guard lock(connMutex);
      for (int fd : acceptedFds) ::close(fd);
      acceptedFds.clear();
    }
    connectionAccepted.notify_all();
    // The accept thread is gone: nobody else changes the list now.
    for (auto& c : connections) c.thread.join();
    connections.clear();
  }

  void acceptLoop() {
    while (true) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        {
          std::lock_guard lock(connMutex);
          if (stopping) return;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: the pause lets connections finish and free some, without
        // spinning on a failure that returns at once.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        return;
      }
      std::lock_guard lock(connMutex);
      // Accepted while stop() was under way; stop() has already gone through the connections, so
      // this one must not be queued any more.
      if (stopping) {
        ::close(fd);
        return;
      }
      ++accepted;
      acceptedFds.push_back(fd);
      // Every connection is served at once: a new thread when none is free for it.
      if (idle >= acceptedFds.size()) {
        connectionAccepted.notify_one();
        continue;
      }
      // List elements keep their address as the list grows, so the thread can hold a reference. It
      // needs connMutex first, and so touches nothing before this iteration ends.
      Connection& c = connections.emplace_back();
      c.thread = std::thread([this, &c] { runConnections(c); });
    }
  }

  void runConnections(Connection& c) {
    // A peer that has gone away makes writes fail with EPIPE instead of killing the test process;
    // the signal stays pending on this thread and vanishes with it.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::unique_lock lock(connMutex);
    for (;;) {
      ++idle;
      // A thread started for a queued socket finds the condition true and does not wait. Sockets
      // are taken in arrival order, so it may serve another one than the one it was started for.
      connectionAccepted.wait(lock, [&] { return stopping || !acceptedFds.empty(); });
      --idle;
      if (stopping) return;
      c.fd = acceptedFds.front();
      acceptedFds.pop_front();
      // Served without the lock, so that accepting, other connections and stop() can go on
      // meanwhile.
      lock.unlock();
      serve(c.fd);
      // Closing and resetting fd happen under the lock: otherwise stop() could shut down a number
      // that was already closed and given to another socket.
      lock.lock();
      ::close(c.fd);
      c.fd = -1;
    }
  }

  // Answers the requests of one connection in turn. It returns when the connection is finished
  // with, but leaves fd open for runConnections to close.
  void serve(int fd) {
    std::unique_ptr<detail::Stream> stream = transport->open(fd);
    if (!stream) return;
    RequestReader reader(*stream);
    while (true) {
      ReadOutcome outcome = reader.next();
      if (std::holds_alternative<EndOfInput>(outcome)) return;
      if (auto* bad = std::get_if<BadRequest>(&outcome)) {
        FakeResponse answer = plainAnswer(400, "Bad Request", bad->why);
        answer.headers.emplace_back("Connection", "close");
        stream->writeAll(serialize(answer, false));
        // After a parse error the start of the next request is unknown, so the connection cannot
        // be used further.
        closeGracefully(fd, *stream);
        return;
      }
      Parsed& parsed = std::get<Parsed>(outcome);
      const bool headRequest = parsed.request.method == "HEAD";
      const FakeResponse answer = respond(parsed.request);
      // A raw or close-delimited answer gives the client no framing the server vouches for;
      // closing marks its end.
      const bool close = !parsed.keepAlive || answer.raw || answer.framing == FakeResponse::Framing::CloseDelimited ||
                         anyHeaderHasToken(answer.headers, "Connection", "close");
      if (!stream->writeAll(serialize(answer, headRequest))) return;
      // Checked after the answer is written, so a request whose handler was running when stop()
      // began does not lead to waiting for another one.
      if (close || isStopping()) {
        closeGracefully(fd, *stream);
        return;
      }
    }
  }

  bool isStopping() const {
    std::lock_guard lock(connMutex);
    return stopping;
  }

  // Records the request (before the handler runs, so a test can see a request whose handler blocks),
  // then asks the handler for the answer.
  FakeResponse respond(const RecordedRequest& request) {
    // Copied out under the lock and called after it is released. A blocked handler therefore does
    // not hold up the test's calls, and a handler may itself call route() or requests() without
    // deadlock.
    Handler handler;
    {
      std::lock_guard lock(dataMutex);
      auto it = routes.find(request.path);
      handler = it != routes.end() ? it->second : fallback;
      recorded.push_back(request);
    }
    recordedChanged.notify_all();
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return plainAnswer(500, "Internal Server Error", e.what());
    } catch (...) {
      return plainAnswer(500, "Internal Server Error", "unknown exception");
    }
  }

  static void closeGracefully(int fd, detail::Stream& stream) {
    stream.finish();
    ::shutdown(fd, SHUT_WR);
    // One deadline for the whole wait, not for each read, so a client that keeps sending cannot
    // hold the thread longer than that.
    const auto end = std::chrono::steady_clock::now() + kLingerDeadline;
    char sink[4096];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      // Reads past the stream, straight from the socket, because the bytes are thrown away. Zero
      // means that the client closed its side, which ends the wait early.
      if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
    }
  }
};

HttpTestServer::HttpTestServer(std::shared_ptr<detail::Transport> transport, std::string scheme, std::string hostName,
                               std::string address, const std::optional<LoopbackBinding>& binding)
    : core_(std::make_unique<Core>()) {
  core_->transport = std::move(transport);
  core_->scheme = std::move(scheme);
  core_->hostName = std::move(hostName);
  // A binding brings its own address, and the address argument is then ignored.
  core_->address = binding ? binding->address() : std::move(address);
  if (binding) core_->bound = binding->socket_;
  core_->start();
}

// Must finish before Core goes away, since the threads use it through plain references.
HttpTestServer::~HttpTestServer() { core_->stop(); }

int HttpTestServer::port() const { return core_->port; }

std::string HttpTestServer::baseUri() const {
  return core_->scheme + "://" + core_->hostName + ":" + std::to_string(core_->port);
}

void HttpTestServer::route(std::string path, Handler handler) {
  std::lock_guard lock(core_->dataMutex);
  core_->routes.insert_or_assign(std::move(path), std::move(handler));
}

void HttpTestServer::route(std::string path, FakeResponse fixed) {
  // The answer is stored in the handler and copied for each request.
  route(std::move(path), [fixed = std::move(fixed)](const RecordedRequest&) { return fixed; });
}

void HttpTestServer::setFallback(Handler handler) {
  std::lock_guard lock(core_->dataMutex);
  core_->fallback = std::move(handler);
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(core_->dataMutex);
  return core_->recorded;
}

std::vector<RecordedRequest> HttpTestServer::requestsTo(std::string_view path) const {
  std::lock_guard lock(core_->dataMutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : core_->recorded)
    if (r.path == path) out.push_back(r);
  return out;
}

// Counts what was recorded since the last clearRequests() and returns false at the deadline. True
// means that the requests arrived, not that they were answered.
bool HttpTestServer::waitForRequests(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(core_->dataMutex);
  return core_->recordedChanged.wait_for(lock, deadline, [&] { return core_->recorded.size() >= count; });
}

void HttpTestServer::clearRequests() {
  std::lock_guard lock(core_->dataMutex);
  core_->recorded.clear();
}

// Fewer connections than requests show that the client reused some.
std::size_t HttpTestServer::connectionsAccepted() const { return core_->accepted.load(); }

FakeGameServer::FakeGameServer(std::string address)
    : HttpTestServer(detail::plainTransport(), "http", address, address) {}

// Draws 127.x.y.z with z from 1 to 254 until the bind succeeds. The socket is only bound here; it
// starts listening when a server is built with this binding.
LoopbackBinding::LoopbackBinding(int port) : port_(port) {
  std::random_device random;
  std::uniform_int_distribution<int> byte(0, 255), last(1, 254);
  for (int draw = 0; draw < kLoopbackDraws; ++draw) {
    const int x = byte(random), y = byte(random), z = last(random);
    if (x == 0 && y == 0 && z == 1) continue;
    const std::string address = "127." + std::to_string(x) + "." + std::to_string(y) + "." + std::to_string(z);
    // Without SO_REUSEADDR: the bind fails while anyone holds the port there, and nobody binds it after.
    auto socket = std::make_shared<platform::Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket->get() < 0) throw std::runtime_error(std::string("test server socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (::bind(socket->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      address_ = address;
      socket_ = std::move(socket);
      return;
    }
    // Only a taken port is worth another draw. Other errors, such as a missing right to bind a low
    // port, would come back for each address.
    if (errno != EADDRINUSE) throw std::runtime_error("test server bind " + address + ": " + std::strerror(errno));
  }
  throw std::runtime_error("no loopback address has port " + std::to_string(port) + " free");
}

}  // namespace tavix::test
