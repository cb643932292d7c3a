#include "qel/http_lowlevel/tcp.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace tavix::qel::http_lowlevel {

namespace {

constexpr std::size_t kReceiveChunk = 64 * 1024;
// How much room a block's announced length gets at once, before its bytes have come.
constexpr std::size_t kTrustedBlockBytes = 16 * 1024 * 1024;

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

ResolvedAddresses lookup(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) throw std::runtime_error("host look-up failed for " + host + ": " + gai_strerror(rc));
  AddrInfoPtr owned(found);
  ResolvedAddresses addresses;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    ResolvedAddress address;
    address.family = ai->ai_family;
    address.socktype = ai->ai_socktype;
    address.protocol = ai->ai_protocol;
    std::memcpy(&address.address, ai->ai_addr, ai->ai_addrlen);
    address.length = ai->ai_addrlen;
    addresses.push_back(address);
  }
  if (addresses.empty()) throw std::runtime_error("host look-up found no address for " + host);
  return addresses;
}

int tcpProtocolNumber() {
  protoent entry{};
  protoent* result = nullptr;
  char buffer[1024];
  if (getprotobyname_r("tcp", &entry, buffer, sizeof buffer, &result) == 0 && result != nullptr)
    return result->p_proto;
  return IPPROTO_TCP;  // no protocols database on this system
}

std::atomic<std::int64_t> connectLimitMs{kConnectTimeLimit.count()};
std::atomic<std::int64_t> idleLimitMs{kIdleTimeLimit.count()};

using SteadyTime = std::chrono::steady_clock::time_point;

// poll() for one descriptor until the events come or the deadline passes: the revents, 0 when the
// time ran out, -1 (errno set) when poll fails.
int pollUntil(int fd, short events, SteadyTime deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) continue;  // the deadline is checked above
    return entry.revents;
  }
}

// connect() on a non-blocking socket that gives up at the deadline; 0 or the error number.
int connectNonBlocking(int fd, const sockaddr* address, socklen_t length, SteadyTime deadline) {
  if (::connect(fd, address, length) == 0) return 0;
  int error = errno;
  if (error != EINPROGRESS && error != EINTR) return error;
  const int revents = pollUntil(fd, POLLOUT, deadline);
  if (revents < 0) return errno;
  if (revents == 0) return ETIMEDOUT;
  // Writable without an error condition: connected. Otherwise the socket holds the reason.
  if ((revents & (POLLERR | POLLHUP)) == 0) return 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error != 0 ? error : ECONNREFUSED;
}

// connect() on a blocking socket that gives up at the deadline and leaves it blocking; 0 or the error
// number.
int connectBefore(int fd, const sockaddr* address, socklen_t length, SteadyTime deadline) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  int error = connectNonBlocking(fd, address, length, deadline);
  if (::fcntl(fd, F_SETFL, flags) != 0 && error == 0) error = errno;
  return error;
}

SteadyTime idleDeadline() { return std::chrono::steady_clock::now() + std::chrono::milliseconds(idleLimitMs.load()); }

void setIdleLimit(int fd) {
  const auto micros = std::chrono::microseconds(std::chrono::milliseconds(idleLimitMs.load()));
  const timeval limit{static_cast<time_t>(micros.count() / 1000000), static_cast<suseconds_t>(micros.count() % 1000000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) throwErrno("setsockopt SO_RCVTIMEO");
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) throwErrno("setsockopt SO_SNDTIMEO");
}

// "send to <peer>", or "send" for a stream that names none.
std::string peerWords(std::string_view verb, std::string_view peer) {
  return peer.empty() ? std::string(verb) : std::string(verb) + (verb == "send" ? " to " : " from ") + std::string(peer);
}

}  // namespace

void setConnectionTimeLimits(ConnectionTimeLimits limits) {
  // A zero timeout would mean "no limit" to the socket options.
  connectLimitMs.store(std::max<std::int64_t>(limits.connect.count(), 1));
  idleLimitMs.store(std::max<std::int64_t>(limits.idle.count(), 1));
}

bool isIdleTimeout(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

namespace {

// Connects the socket to the address within the connect limit, then puts the idle limit on its
// sends and receives.
void connectWithinLimits(const Socket& socket, const sockaddr* address, socklen_t length, const std::string& peer) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectLimitMs.load());
  if (const int error = connectBefore(socket.get(), address, length, deadline); error != 0)
    throw std::system_error(error, std::generic_category(), "connect to " + peer);
  setIdleLimit(socket.get());
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    reset();
    idleLimited_ = other.idleLimited_;
    fd_ = other.release();
  }
  return *this;
}

void Socket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Socket openTcpSocket() {
  static const int protocol = tcpProtocolNumber();
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, protocol));
  if (!socket.valid()) throwErrno("socket");
  const int on = 1;
  if (setsockopt(socket.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) throwErrno("setsockopt SO_KEEPALIVE");
  return socket;
}

AddressCache::AddressCache(std::chrono::milliseconds lifetime, Resolve resolve, Now now)
    : lifetime_(lifetime), resolve_(std::move(resolve)), now_(std::move(now)) {}

ResolvedAddresses AddressCache::addresses(const std::string& host, int family) {
  const auto key = std::pair(host, family);
  {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found != entries_.end() && now_() - found->second.resolvedAt < lifetime_) return found->second.addresses;
  }
  ++lookups_;
  ResolvedAddresses resolved = resolve_(host, family);
  const auto resolvedAt = now_();
  std::lock_guard lock(mutex_);
  // Entries of hosts no longer asked for go once they are stale.
  std::erase_if(entries_, [&](const auto& entry) { return resolvedAt - entry.second.resolvedAt >= lifetime_; });
  entries_[key] = Entry{resolvedAt, resolved};
  return resolved;
}

void AddressCache::forget(const std::string& host) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return entry.first.first == host; });
}

AddressCache& addressCache() {
  // Never destroyed: session workers are detached and may still connect while the process exits.
  static AddressCache& cache = *new AddressCache(kAddressLifetime, lookup);
  return cache;
}

namespace {

// The first IPv4 address of the host.
in_addr lookupIPv4(const std::string& host) {
  const ResolvedAddresses found = addressCache().addresses(host, AF_INET);
  return reinterpret_cast<const sockaddr_in*>(&found.front().address)->sin_addr;
}

}  // namespace

Socket connectTcp(const std::string& host, int port) {
  const ResolvedAddresses found = addressCache().addresses(host, AF_UNSPEC);
  const std::string peer = host + ":" + std::to_string(port);
  // One connect limit for all of the host's addresses together.
  const SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectLimitMs.load());
  int lastError = 0;
  for (const ResolvedAddress& candidate : found) {
    Socket socket =
        Socket::idleLimited(::socket(candidate.family, candidate.socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, candidate.protocol));
    if (!socket.valid()) {
      lastError = errno;
      continue;
    }
    sockaddr_storage address = candidate.address;
    if (candidate.family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(static_cast<std::uint16_t>(port));
    } else if (candidate.family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(static_cast<std::uint16_t>(port));
    } else {
      continue;
    }
    lastError = connectNonBlocking(socket.get(), reinterpret_cast<const sockaddr*>(&address), candidate.length, deadline);
    if (lastError == 0) return socket;
    if (lastError == ETIMEDOUT) break;
  }
  // The host may have moved: the next request looks it up again.
  addressCache().forget(host);
  throw std::system_error(lastError, std::generic_category(), "connect to " + peer);
}

Socket connectTcpIPv4(const std::string& host, int port) {
  Socket socket = openTcpSocket();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr = lookupIPv4(host);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  try {
    connectWithinLimits(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address,
                        host + ":" + std::to_string(port));
  } catch (const std::system_error&) {
    // The host may have moved: the next request looks it up again.
    addressCache().forget(host);
    throw;
  }
  return socket;
}

int parsePort(const std::string& digits, int defaultPort) {
  if (digits.empty()) return defaultPort;
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    throw std::invalid_argument("not a port: " + digits);
  const int port = std::stoi(digits);
  if (port > 65535) throw std::invalid_argument("not a port: " + digits);
  return port;
}

void sendAll(int fd, std::string_view& first, std::string_view& second, std::string_view peer) {
  while (!first.empty() || !second.empty()) {
    iovec parts[2];
    int count = 0;
    for (std::string_view part : {first, second})
      if (!part.empty()) parts[count++] = iovec{const_cast<char*>(part.data()), part.size()};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (isIdleTimeout(errno)) {
        // A full send buffer on a non-blocking socket: wait for room, at most the idle limit. (A blocking
        // socket with the limit as its send timeout has waited that long already.)
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
          const int revents = pollUntil(fd, POLLOUT, idleDeadline());
          if (revents > 0) continue;
          if (revents < 0) throw std::system_error(errno, std::generic_category(), peerWords("send", peer));
        }
      }
      const int error = isIdleTimeout(errno) ? ETIMEDOUT : errno;
      throw std::system_error(error, std::generic_category(), peerWords("send", peer));
    }
    const auto sent = static_cast<std::size_t>(n);
    const std::size_t ofFirst = std::min(sent, first.size());
    first.remove_prefix(ofFirst);
    second.remove_prefix(sent - ofFirst);
  }
}

void sendAll(int fd, std::string_view bytes, std::string_view peer) {
  std::string_view none;
  sendAll(fd, bytes, none, peer);
}

// ---------------------------------------------------------------------------------------------

void ByteQueue::append(std::string_view bytes) {
  if (head_ > 0 && head_ >= data_.size() / 2) {
    data_.erase(0, head_);
    head_ = 0;
  }
  data_.append(bytes);
}

std::size_t ByteQueue::findLineFeed() {
  const std::size_t at = data_.find('\n', head_ + scanned_);
  if (at == std::string::npos) {
    scanned_ = size();
    return std::string::npos;
  }
  return at - head_;
}

std::string ByteQueue::take(std::size_t n) {
  std::string out;
  if (head_ == 0 && n == data_.size()) {
    out = std::move(data_);
    data_.clear();
  } else {
    out.assign(data_, head_, n);
    head_ += n;
    if (head_ == data_.size()) {
      data_.clear();
      head_ = 0;
    }
  }
  scanned_ = 0;
  return out;
}

void ByteQueue::truncate(std::size_t n) {
  if (n >= size()) return;
  data_.resize(head_ + n);
  scanned_ = std::min(scanned_, n);
}

// ---------------------------------------------------------------------------------------------

ReadResult<std::size_t> HttpStream::receive(char* into, std::size_t room) {
  if (!socket_.valid()) return ConnError::closed();
  // On a server connection, wait with the idle limit first, unless the last receive suggests that more
  // is there already.
  const bool limited = socket_.isIdleLimited();
  bool wait = limited && !lastReceiveFull_;
  for (;;) {
    if (wait) {
      const int revents = pollUntil(socket_.get(), POLLIN, idleDeadline());
      if (revents == 0) throw std::system_error(ETIMEDOUT, std::generic_category(), peerWords("receive", peer_));
      if (revents < 0) return ConnError::misc(std::strerror(errno));
    }
    const ssize_t n = ::recv(socket_.get(), into, room, 0);
    if (n >= 0) {
      lastReceiveFull_ = static_cast<std::size_t>(n) == room;
      receivedAny_ = receivedAny_ || n > 0;
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (limited && isIdleTimeout(errno)) {
      wait = true;  // nothing there yet
      continue;
    }
    // Only a server connection has the idle limit; its running out fails the request like a
    // connection that could not be made, not like a message that could not be read.
    if (isIdleTimeout(errno))
      throw std::system_error(ETIMEDOUT, std::generic_category(), peerWords("receive", peer_));
    if (errno == ECONNRESET) return ConnError::reset();
    return ConnError::misc(std::strerror(errno));
  }
}

ReadResult<bool> HttpStream::fill() {
  char buffer[kReceiveChunk];
  auto n = receive(buffer, sizeof buffer);
  if (isError(n)) return std::get<ConnError>(n);
  const std::size_t got = std::get<std::size_t>(n);
  input_.append(std::string_view(buffer, got));
  return got > 0;
}

ReadResult<std::string> HttpStream::readLine(std::size_t maxBytes) {
  for (;;) {
    const std::size_t at = input_.findLineFeed();
    if (at != std::string::npos) return input_.take(std::min(at + 1, maxBytes));
    if (input_.size() >= maxBytes) return input_.take(maxBytes);
    auto more = fill();
    if (isError(more)) return std::get<ConnError>(more);
    if (!std::get<bool>(more)) return input_.takeAll();
  }
}

ReadResult<std::string> HttpStream::readBlock(std::size_t n) {
  if (n - std::min(n, input_.size()) < kReceiveChunk) {
    while (input_.size() < n) {
      auto more = fill();
      if (isError(more)) return std::get<ConnError>(more);
      if (!std::get<bool>(more)) return ConnError::closed();
    }
    return input_.take(n);
  }
  // A large block (a page's body) is received straight into its own string: growing the queue piece
  // by piece and then copying the block out of it would copy every byte several times over. The
  // announced length is taken at its word only so far: beyond that the string grows as bytes come.
  std::string block = input_.takeAll();
  std::size_t have = block.size();
  block.resize(std::min(n, std::max(have, kTrustedBlockBytes)));
  while (have < n) {
    if (have == block.size()) block.resize(std::min(n, 2 * have));
    auto got = receive(block.data() + have, block.size() - have);
    if (isError(got)) return std::get<ConnError>(got);
    if (std::get<std::size_t>(got) == 0) return ConnError::closed();
    have += std::get<std::size_t>(got);
  }
  return block;
}

ReadResult<std::string> HttpStream::readAll() {
  // Received straight into the result, which doubles whenever the room left runs short.
  std::string all = input_.takeAll();
  std::size_t have = all.size();
  for (;;) {
    if (all.size() - have < kReceiveChunk) all.resize(std::max(2 * all.size(), have + kReceiveChunk));
    auto got = receive(all.data() + have, all.size() - have);
    if (isError(got)) return std::get<ConnError>(got);
    if (std::get<std::size_t>(got) == 0) {
      all.resize(have);
      return all;
    }
    have += std::get<std::size_t>(got);
  }
}

bool HttpStream::writeBlock(std::string_view bytes) {
  try {
    writeAll(bytes);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void HttpStream::writeAll(std::string_view bytes) {
  if (!socket_.valid()) throw std::system_error(EBADF, std::generic_category(), "write on a closed stream");
  sendAll(socket_.get(), bytes, peer_);
}

void HttpStream::writeBlocks(std::string_view first, std::string_view second) {
  if (!socket_.valid()) return;
  try {
    sendAll(socket_.get(), first, second, peer_);
  } catch (const std::system_error&) {
    // Each block's failure is its own: a first block lost part-way does not stop the second.
    if (!first.empty() && !second.empty()) (void)writeBlock(second);
  }
}

void HttpStream::close() {
  if (!socket_.valid()) return;
  ::shutdown(socket_.get(), SHUT_WR);
  socket_.reset();
}

void httpStreamClose(HttpStream& stream) { stream.close(); }

void HttpStream::closeLater() { CloseLater::close(std::move(socket_)); }

namespace {
thread_local CloseLater* closeLaterScope = nullptr;
}  // namespace

CloseLater::CloseLater() : outer_(closeLaterScope) { closeLaterScope = this; }

CloseLater::~CloseLater() { closeLaterScope = outer_; }

void CloseLater::close(Socket socket) {
  if (closeLaterScope == nullptr || !socket.valid()) return;  // closed here, as `socket` goes
  closeLaterScope->held_ = std::move(socket);                 // the one held before is closed
}

}  // namespace tavix::qel::http_lowlevel
