#include "tunnel/upstream.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <netdb.h>

#include "error.hpp"
#include "support/run_task.hpp"

namespace qz {
namespace {

asio::ip::tcp::endpoint endpoint(const char* address, unsigned scope, std::uint16_t port) {
  auto ip = asio::ip::make_address(address);
  if (ip.is_v6()) ip = asio::ip::address_v6(ip.to_v6().to_bytes(), scope);
  return {ip, port};
}

TEST(TunnelUpstream, IsNamedBeforeItsFirstColonAndConnectsByTheWholeText) {
  asio::io_context io;
  asio::thread_pool blocking(1);
  struct Case {
    std::string to_port;
    std::string name;  // the server name as text: a DNS name or an IP address; empty for none
    std::error_code error;  // of the addresses
    std::vector<asio::ip::tcp::endpoint> addresses;  // none: looked up, each a loopback address, port 7001
  };
  const std::error_code no_colon = errc::invalid_socket_address;
  const std::error_code bad_port = errc::invalid_port_value;
  const Case cases[] = {
      {"127.0.0.2:7001", "127.0.0.2", {}, {endpoint("127.0.0.2", 0, 7001)}},
      {"[::1]:7001", "::1", {}, {endpoint("::1", 0, 7001)}},
      // The zone is the connect's, not the name's.
      {"[fe80::1%2]:7001", "fe80::1", {}, {endpoint("fe80::1", 2, 7001)}},
      {"localhost:07001", "localhost", {}, {}},
      // The connect splits at the last colon: the host "127.0.0.1:80" is looked up, and the
      // resolver knows no such name.
      {"127.0.0.1:80:443", "127.0.0.1", {EAI_NONAME, resolver_category()}, {}},
      {"localhost", "localhost", no_colon, {}},
      {"localhost:", "localhost", bad_port, {}},
      {"localhost:65536", "localhost", bad_port, {}},
      {"localhost: 1", "localhost", bad_port, {}},
      {"[::1]", "::1", bad_port, {}},
      // The name is judged first: these never get as far as their address.
      {":7001", "", {}, {}},
      {"[::1]x:7001", "", {}, {}},
      {"127.000.0.1:7001", "", {}, {}},
      {"0x7f000001:7001", "", {}, {}},
      {"a b:1", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to_port);
    auto [error, upstream] = make_upstream(c.to_port, std::nullopt, nullptr, blocking);
    EXPECT_EQ(upstream.address, c.to_port);
    if (c.name.empty()) {
      EXPECT_EQ(error, errc::invalid_server_name);
      continue;
    }
    ASSERT_FALSE(error);
    const auto* dns = std::get_if<DnsName>(&upstream.name);
    EXPECT_EQ(dns ? dns->name : std::get<asio::ip::address>(upstream.name).to_string(), c.name);
    const auto [ec, addresses] = test::run_task(io, resolve_upstream(upstream));
    EXPECT_EQ(ec, c.error) << ec.message();
    if (ec) continue;
    ASSERT_FALSE(addresses.empty());
    for (const auto& address : addresses) {
      if (c.addresses.empty()) {
        EXPECT_TRUE(address.address().is_loopback() && address.port() == 7001) << address;
      }
    }
    if (!c.addresses.empty()) {
      EXPECT_EQ(addresses, c.addresses);
    }
  }
  blocking.join();
}

}  // namespace
}  // namespace qz
