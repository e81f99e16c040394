/*
 * Checks how a "host:port" string becomes a target and then a list of socket addresses. The first
 * test runs parse_target over a table of good and bad inputs and compares the error and the fields
 * it fills in. The second carries parsed targets on through resolve_target, run as a task on an
 * io_context, with a one-thread pool attached to the target.
 */
#include "tunnel/target.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include "error.hpp"
#include "run_task.hpp"

namespace qz {
namespace {

TEST(TunnelTarget, ReadsHostNameAndPortFromOneSplitAtTheFirstColon) {
  struct Case {
    std::string to_port;
    std::error_code error;
    std::string host;
    // Stays 0 in each row that expects an error; 65536 is one more than this type can hold.
    std::uint16_t port;
    std::string name;  // the server name as text: a DNS name or an IPv4 address
  };
  const std::error_code no_name = errc::invalid_server_name;
  const std::error_code no_colon = errc::invalid_socket_address;
  const std::error_code bad_port = errc::invalid_port_value;
  const Case cases[] = {
      {"127.0.0.2:7001", {}, "127.0.0.2", 7001, "127.0.0.2"},
      {"Example.COM:443", {}, "Example.COM", 443, "example.com"},
      {"example.com.:443", {}, "example.com.", 443, "example.com."},
      {"localhost:07001", {}, "localhost", 7001, "localhost"},
      // What follows the first colon is the port, all of it: the host that is looked up is the
      // server name's host, never "a-b.c:1".
      {"a-b.c:1:2", bad_port, "a-b.c", 0, "a-b.c"},
      {"127.0.0.1:1:2", bad_port, "127.0.0.1", 0, "127.0.0.1"},
      {"localhost:", bad_port, "localhost", 0, "localhost"},
      {"localhost:65536", bad_port, "localhost", 0, "localhost"},
      {"localhost: 1", bad_port, "localhost", 0, "localhost"},
      {"localhost", no_colon, "localhost", 0, "localhost"},
      // The name is judged first: these never get as far as their port.
      {":7001", no_name, "", 0, ""},
      {"[::1]:7001", no_name, "[", 0, ""},
      {"127.000.0.1:7001", no_name, "127.000.0.1", 0, ""},
      {"a b:1", no_name, "a b", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to_port);
    const auto [error, target] = parse_target(c.to_port);
    EXPECT_EQ(error, c.error);
    // The input is kept whole even when parsing fails.
    EXPECT_EQ(target.address, c.to_port);
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.port, c.port);
    // A rejected name leaves no server name to compare, whereas port and colon errors still come
    // with one.
    if (error == errc::invalid_server_name) continue;
    const auto* dns = std::get_if<DnsName>(&target.name);
    // If the variant holds neither type, std::get throws and the test fails.
    EXPECT_EQ(dns ? dns->name : std::get<asio::ip::address_v4>(target.name).to_string(), c.name);
  }
}

TEST(TunnelTarget, LooksUpItsHostNameAndTakesItsAddressAsIs) {
  asio::io_context io;
  asio::thread_pool blocking(1);
  struct Case {
    std::string to_port;
    bool literal;
  };
  for (const Case& c : {Case{"127.0.0.2:7001", true}, Case{"localhost:7001", false}}) {
    SCOPED_TRACE(c.to_port);
    auto [parse_error, target] = parse_target(c.to_port);
    ASSERT_FALSE(parse_error);
    // parse_target is given only the text, so the pool has to be set before resolve_target is
    // called.
    target.blocking = &blocking;
    const auto [ec, addresses] = test::run_task(io, resolve_target(target));
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_FALSE(addresses.empty());
    for (const auto& address : addresses) {
      EXPECT_EQ(address.port(), 7001);
      if (c.literal) {
        EXPECT_EQ(address.address(), asio::ip::make_address("127.0.0.2"));
      } else {
        EXPECT_TRUE(address.address().is_loopback()) << address;
      }
    }
    if (c.literal) {
      EXPECT_EQ(addresses.size(), 1u);
    }
  }
  blocking.join();
}

}  // namespace
}  // namespace qz
