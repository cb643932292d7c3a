// The ports the tests hold for their servers: nobody beside the test takes them, and the server the
// test starts there listens all the same.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/fd.hpp"
#include "support/deadline.hpp"
#include "support/fake_game_server.hpp"
#include "support/local_client.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_test_server.hpp"

namespace tavix::test {
namespace {

using platform::Fd;

sockaddr_in addressOf(const std::string& ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

// Binds a new socket to ip:port (with SO_REUSEADDR when `reuse`) and listens when `listen`; the errno
// of the step that failed, 0 when all went well. The socket stays open in `socket`.
int bindTo(Fd& socket, const std::string& ip, int port, bool reuse, bool listen) {
  const int on = 1;
  if (reuse && ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return errno;
  const sockaddr_in address = addressOf(ip, port);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return errno;
  if (listen && ::listen(socket.get(), 4) != 0) return errno;
  return 0;
}

Fd newSocket() { return Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// The errno of a connection to ip:port, 0 when it was made.
int connectTo(const std::string& ip, int port) {
  Fd socket = newSocket();
  const sockaddr_in address = addressOf(ip, port);
  return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

TEST(ReservedPort, NobodyElseBindsItAndServersThatReuseAddressesListenThereOneAtATime) {
  const ReservedPort reserved;
  const int port = reserved.number();
  ASSERT_GT(port, 0);

  // Closed until a server listens, on every loopback address.
  EXPECT_EQ(connectTo("127.0.0.1", port), ECONNREFUSED);
  EXPECT_EQ(connectTo("127.0.0.2", port), ECONNREFUSED);
  // A bind that does not reuse addresses fails, whatever the address.
  for (const char* ip : {"127.0.0.1", "127.0.0.2", "0.0.0.0"}) {
    SCOPED_TRACE(ip);
    Fd other = newSocket();
    EXPECT_EQ(bindTo(other, ip, port, /*reuse=*/false, /*listen=*/false), EADDRINUSE);
  }

  // The server under test sets SO_REUSEADDR: it listens there; a second one cannot while the first
  // does; after the first has gone, a server started again listens on the same port.
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    Fd server = newSocket();
    ASSERT_EQ(bindTo(server, "127.0.0.1", port, /*reuse=*/true, /*listen=*/true), 0);
    EXPECT_EQ(connectTo("127.0.0.1", port), 0);
    Fd second = newSocket();
    EXPECT_EQ(bindTo(second, "127.0.0.1", port, /*reuse=*/true, /*listen=*/true), EADDRINUSE);
  }
  // Also on another loopback address, as when the listening address is set.
  Fd elsewhere = newSocket();
  EXPECT_EQ(bindTo(elsewhere, "127.0.0.2", port, /*reuse=*/true, /*listen=*/true), 0);
}

TEST(LoopbackBinding, HoldsAFixedPortOfAnAddressOfItsOwnForTheServerGivenIt) {
  const LoopbackBinding https(443);
  EXPECT_EQ(https.port(), 443);
  const std::string& address = https.address();
  ASSERT_TRUE(address.starts_with("127.")) << address;
  EXPECT_NE(address, "127.0.0.1");

  // Nobody else binds that port of the address, not even a server that reuses addresses; the next
  // binding of the port goes to another address.
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse);
    Fd other = newSocket();
    EXPECT_EQ(bindTo(other, address, 443, reuse, /*listen=*/false), EADDRINUSE);
  }
  const LoopbackBinding next(443);
  EXPECT_NE(next.address(), address);

  TestCa ca(address, address);
  TlsTestServer server(ca, TlsOptions{.hostName = address, .binding = https});
  EXPECT_EQ(server.port(), 443);
  EXPECT_EQ(server.baseUri(), "https://" + address + ":443");
  EXPECT_EQ(connectTo(address, 443), 0);
  EXPECT_TRUE(eventually([&] { return server.connectionsAccepted() == 1; }));
}

}  // namespace
}  // namespace tavix::test
