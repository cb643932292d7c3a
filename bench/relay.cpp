#include "relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <deque>
#include <optional>
#include <stdexcept>
#include <string>

namespace tavix::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBytes = 65536;

std::array<int, 2> makePipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw std::runtime_error("relay: no pipe");
  return fds;
}

// Small writes go out at once: the relay's own timing is the delay, not the sender's coalescing.
void prepare(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

timespec untilNow(Clock::time_point when) {
  const auto left = std::max(Clock::duration::zero(), when - Clock::now());
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
}

// Bytes read from one side, held until they are due on the other; an empty chunk is the end of input.
struct Chunk {
  Clock::time_point due;
  std::string bytes;
  std::size_t written = 0;
};

// One direction of a connection: what `from` sent, on its way to `to`.
struct Direction {
  int from = -1, to = -1;
  bool reading = true;    // `from` has not ended yet
  bool finished = false;  // its end has been passed on (or the connection broke)
  std::deque<Chunk> held;

  bool due(Clock::time_point now) const { return !held.empty() && held.front().due <= now; }

  // Holds what `from` has sent, or its end.
  void read(std::chrono::nanoseconds delay) {
    char buffer[kReadBytes];
    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    const auto due = Clock::now() + delay;
    if (n <= 0) {
      // A reset ends the input as a close does; the other side then sees the end in its turn.
      reading = false;
      held.push_back(Chunk{due, {}, 0});
      return;
    }
    held.push_back(Chunk{due, std::string(buffer, static_cast<std::size_t>(n)), 0});
  }

  // Writes the chunks that are due, as far as `to` takes them; false when `to` is gone.
  bool write(Clock::time_point now) {
    while (due(now)) {
      Chunk& chunk = held.front();
      if (chunk.bytes.empty()) {
        ::shutdown(to, SHUT_WR);
        held.clear();
        finished = true;
        return true;
      }
      const ssize_t n =
          ::send(to, chunk.bytes.data() + chunk.written, chunk.bytes.size() - chunk.written, MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      chunk.written += static_cast<std::size_t>(n);
      if (chunk.written < chunk.bytes.size()) return true;
      held.pop_front();
    }
    return true;
  }
};

}  // namespace

struct DelayRelay::Link {
  explicit Link(int client) : client(client), server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  platform::Fd client;
  platform::Fd server;
  Clock::time_point accepted = Clock::now();
  std::atomic<bool> ended{false};
  std::thread thread;
};

DelayRelay::DelayRelay(int targetPort, std::chrono::milliseconds delay) : DelayRelay(targetPort, delay, makePipe()) {}

DelayRelay::DelayRelay(int targetPort, std::chrono::milliseconds delay, std::array<int, 2> stopPipe)
    : targetPort_(targetPort),
      delay_(delay),
      stopRead_(stopPipe[0]),
      stopWrite_(stopPipe[1]),
      port_(listen_.port()) {
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DelayRelay::~DelayRelay() {
  const char stop = 1;
  (void)!::write(stopWrite_.get(), &stop, 1);
  ::shutdown(listen_.fd(), SHUT_RDWR);  // wakes the accept
  acceptor_.join();
  std::lock_guard lock(mutex_);
  for (auto& link : links_) link->thread.join();
}

void DelayRelay::acceptLoop() {
  // Ends when the listening socket is shut down (the accept then fails).
  for (;;) {
    const int fd = ::accept4(listen_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    reapEnded();
    std::lock_guard lock(mutex_);
    Link& link = *links_.emplace_back(std::make_unique<Link>(fd));
    link.thread = std::thread([this, &link] {
      carry(link);
      // Both sides see the end at once, whichever way the link ended.
      link.client.closeNow();
      link.server.closeNow();
      link.ended = true;
    });
  }
}

void DelayRelay::reapEnded() {
  std::lock_guard lock(mutex_);
  for (auto it = links_.begin(); it != links_.end();) {
    if ((*it)->ended) {
      (*it)->thread.join();
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
}

void DelayRelay::carry(Link& link) {
  // Set-up: nothing is read or forwarded before the delay has passed; a stop cuts the wait short.
  pollfd stop{stopRead_.get(), POLLIN, 0};
  const timespec setUp = untilNow(link.accepted + delay_);
  if (::ppoll(&stop, 1, &setUp, nullptr) != 0) return;
  sockaddr_in target = test::loopbackAddress(targetPort_);
  if (link.server.get() < 0 || ::connect(link.server.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0)
    return;
  prepare(link.client.get());
  prepare(link.server.get());

  std::array<Direction, 2> directions;
  directions[0].from = directions[1].to = link.client.get();
  directions[0].to = directions[1].from = link.server.get();
  // Ends when both ends have been passed on, when a side is gone, or at the stop; each turn either
  // reads, writes or waits for the next chunk to fall due.
  while (!directions[0].finished || !directions[1].finished) {
    const auto now = Clock::now();
    for (auto& d : directions)
      if (!d.finished && !d.write(now)) return;
    std::array<pollfd, 5> fds{};
    std::size_t count = 0;
    fds[count++] = pollfd{stopRead_.get(), POLLIN, 0};
    std::array<int, 2> readSlot{-1, -1};
    std::optional<Clock::time_point> next;
    for (std::size_t i = 0; i < directions.size(); ++i) {
      Direction& d = directions[i];
      if (d.finished) continue;
      if (d.reading) {
        readSlot[i] = static_cast<int>(count);
        fds[count++] = pollfd{d.from, POLLIN, 0};
      }
      if (d.due(now)) {
        fds[count++] = pollfd{d.to, POLLOUT, 0};  // due but not taken: wait until `to` takes more
      } else if (!d.held.empty() && (!next || d.held.front().due < *next)) {
        next = d.held.front().due;
      }
    }
    const timespec wait = next ? untilNow(*next) : timespec{};
    const int ready = ::ppoll(fds.data(), count, next ? &wait : nullptr, nullptr);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    for (std::size_t i = 0; i < directions.size(); ++i) {
      if (readSlot[i] >= 0 && fds[static_cast<std::size_t>(readSlot[i])].revents != 0) directions[i].read(delay_);
    }
  }
}

}  // namespace tavix::bench
