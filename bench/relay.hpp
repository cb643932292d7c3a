// A network path with delay for the pipeline benchmark: a relay on 127.0.0.1 in front of a server on
// another local port, forwarding the bytes of every connection both ways, late.
//
// How it models the delay of a path that takes `delay` each way:
// - connection set-up: after accepting a connection the relay waits `delay` before it connects on to the
//   server and reads anything from either side, so what the client sent at once is first read then;
// - every chunk it reads, either way, is written on `delay` after it was read, in order. Chunks do not
//   wait for one another (latency, not bandwidth): a chunk read while the one before is still held is
//   written `delay` after its own reading. An end of input (a closed side) is passed on the same way.
// So a new connection's first answer byte comes back no sooner than 3 × delay after the connect (set-up,
// request, answer), and one more request on an open connection takes 2 × delay (request, answer).
#pragma once

#include <array>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/fd.hpp"
#include "support/local_client.hpp"

namespace tavix::bench {

class DelayRelay {
 public:
  // Listens on an ephemeral port of 127.0.0.1 and forwards to 127.0.0.1:`targetPort`.
  DelayRelay(int targetPort, std::chrono::milliseconds delay);
  // Ends every connection it carries (both sides closed) and joins its threads.
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int port() const { return port_; }

 private:
  struct Link;
  DelayRelay(int targetPort, std::chrono::milliseconds delay, std::array<int, 2> stopPipe);
  void acceptLoop();
  void carry(Link& link);
  void reapEnded();

  const int targetPort_;
  const std::chrono::nanoseconds delay_;
  test::LoopbackListener listen_;
  platform::Fd stopRead_, stopWrite_;  // a pipe: written once at the end, wakes every link's poll
  int port_ = 0;
  std::mutex mutex_;  // guards links_
  std::list<std::unique_ptr<Link>> links_;
  std::thread acceptor_;
};

}  // namespace tavix::bench
