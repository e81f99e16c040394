/*
 * Gives `listen_on_first` lists of addresses, some of which cannot be bound, and checks that it
 * moves on to one that can or reports an error. On success the acceptor must be open on the
 * loopback address with a real port and address reuse switched on.
 */
#include "net/listen.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "error.hpp"
#include "support/run_task.hpp"
#include "support/net.hpp"

namespace qz {
namespace {

using asio::ip::tcp;

tcp::endpoint address(const char* text, std::uint16_t port) { return {asio::ip::make_address(text), port}; }

TEST(NetListen, ListensOnTheFirstAddressThatCanBeBound) {
  std::uint16_t taken_port = 0;
  const int occupant = test::listen_loopback(0, taken_port);
  // 192.0.2.1 is reserved for documentation (RFC 5737): no interface here has it.
  const auto foreign = address("192.0.2.1", 0);
  const auto taken = address("127.0.0.1", taken_port);
  // Port 0 lets the system choose a free port, which is why the port is later only checked for not
  // being 0.
  const auto any_port = address("127.0.0.1", 0);
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> addresses;
    std::error_code error;
  };
  // With every address failing, the last error is the one reported: the foreign address fails for
  // another reason, yet address_in_use is expected.
  const Case cases[] = {
      {"a foreign address, then a local one", {foreign, any_port}, {}},
      {"a port in use, then a free one", {taken, any_port}, {}},
      {"the first one binds", {any_port, taken}, {}},
      {"every one in use", {foreign, taken}, asio::error::address_in_use},
      {"none at all", {}, errc::no_addresses},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [ec, acceptor] = test::run_task(io, listen_on_first(c.addresses));
    EXPECT_EQ(ec, c.error);
    ASSERT_EQ(acceptor.is_open(), !ec);
    // A failed case has no open acceptor whose endpoint or options could be read.
    if (ec) continue;
    EXPECT_EQ(acceptor.local_endpoint().address(), any_port.address());
    EXPECT_NE(acceptor.local_endpoint().port(), 0);
    asio::socket_base::reuse_address reuse;
    acceptor.get_option(reuse);
    EXPECT_TRUE(reuse.value());
  }
  ::close(occupant);
}

}  // namespace
}  // namespace qz
