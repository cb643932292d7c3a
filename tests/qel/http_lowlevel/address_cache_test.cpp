// The address cache on its own, with a look-up that counts and a clock the test moves.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qel/http_lowlevel/tcp.hpp"

namespace tavix::qel::http_lowlevel {
namespace {

using namespace std::chrono_literals;

ResolvedAddresses addressesNumbered(int n) {
  ResolvedAddress address;
  address.family = AF_INET;
  address.length = sizeof(sockaddr_in);
  reinterpret_cast<sockaddr_in*>(&address.address)->sin_addr.s_addr = htonl(static_cast<std::uint32_t>(n));
  return {address};
}

std::uint32_t numberOf(const ResolvedAddresses& addresses) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(&addresses.at(0).address)->sin_addr.s_addr);
}

// The two lambdas use members declared after cache, so neither may run until the fixture is fully
// built.
class AddressCacheTest : public ::testing::Test {
 protected:
  // Every look-up answers with the next number, or fails while `failing`.
  AddressCache cache{60s,
                     [this](const std::string& host, int family) {
                       // Recorded before the failure check, so a failed look-up uses up a number
                       // too.
                       asked.emplace_back(host, family);
                       if (failing) throw std::runtime_error("host look-up failed for " + host);
                       return addressesNumbered(static_cast<int>(asked.size()));
                     },
                     [this] { return now; }};
  std::vector<std::pair<std::string, int>> asked;
  bool failing = false;
  std::chrono::steady_clock::time_point now{};
};

// An entry is fresh at 59 seconds and stale at exactly 60. Each family has its own entry and age:
// the AF_INET one, made at 59 seconds, is one second old at the end and still answers 2.
TEST_F(AddressCacheTest, AHostIsLookedUpOncePerLifetimeAndFamily) {
  EXPECT_EQ(numberOf(cache.addresses("game", AF_UNSPEC)), 1u);
  now += 59s;
  EXPECT_EQ(numberOf(cache.addresses("game", AF_UNSPEC)), 1u);
  EXPECT_EQ(numberOf(cache.addresses("game", AF_INET)), 2u);
  EXPECT_EQ(numberOf(cache.addresses("other", AF_UNSPEC)), 3u);
  now += 1s;  // the first entry is a lifetime old
  EXPECT_EQ(numberOf(cache.addresses("game", AF_UNSPEC)), 4u);
  EXPECT_EQ(numberOf(cache.addresses("game", AF_INET)), 2u);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{
                       {"game", AF_UNSPEC}, {"game", AF_INET}, {"other", AF_UNSPEC}, {"game", AF_UNSPEC}}));
  EXPECT_EQ(cache.lookups(), 4u);
}

// Forgetting a host drops its entries for both families and leaves other hosts alone, so "other"
// keeps 3.
TEST_F(AddressCacheTest, AForgottenHostAndAFailedLookUpAreLookedUpAgain) {
  cache.addresses("game", AF_UNSPEC);
  cache.addresses("game", AF_INET);
  cache.addresses("other", AF_UNSPEC);
  cache.forget("game");
  EXPECT_EQ(numberOf(cache.addresses("game", AF_UNSPEC)), 4u);
  EXPECT_EQ(numberOf(cache.addresses("game", AF_INET)), 5u);
  EXPECT_EQ(numberOf(cache.addresses("other", AF_UNSPEC)), 3u);

  failing = true;
  EXPECT_THROW(cache.addresses("new", AF_UNSPEC), std::runtime_error);
  failing = false;
  // The failed look-up was number 6 and left no entry, so this call asks again and gets 7; the
  // repeat shows that the success was kept.
  EXPECT_EQ(numberOf(cache.addresses("new", AF_UNSPEC)), 7u);
  EXPECT_EQ(numberOf(cache.addresses("new", AF_UNSPEC)), 7u);
}

}  // namespace
}  // namespace tavix::qel::http_lowlevel
