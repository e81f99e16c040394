/*
 * Pins down two ways of reading "host:port" text. parse_socket_address takes only literal IP
 * addresses and answers with an empty optional for anything else. split_host_port leaves the host
 * unchecked and tells a missing colon from a bad port by its error code.
 */
#include "net/endpoint.hpp"

#include <gtest/gtest.h>

#include "error.hpp"

namespace qz {
namespace {

using asio::ip::tcp;

tcp::endpoint endpoint(const char* address, unsigned short port) {
  return {asio::ip::make_address(address), port};
}

TEST(NetEndpoint, ParsesLiteralSocketAddressesStrictly) {
  struct Case {
    const char* text;
    std::optional<tcp::endpoint> expected;
  };
  // Leading zeros are accepted in the port, where 07001 reads as 7001, but not in an IPv4 octet,
  // where 01 is refused.
  const Case cases[] = {
      {"127.0.0.1:7001", endpoint("127.0.0.1", 7001)},
      {"0.0.0.0:0", endpoint("0.0.0.0", 0)},
      {"255.255.255.255:65535", endpoint("255.255.255.255", 65535)},
      {"127.0.0.1:07001", endpoint("127.0.0.1", 7001)},
      {"[::1]:7001", endpoint("::1", 7001)},
      {"[::ffff:1.2.3.4]:80", endpoint("::ffff:1.2.3.4", 80)},
      {"[2001:db8::1]:443", endpoint("2001:db8::1", 443)},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:80 ", std::nullopt},
      {"127.0.0.01:80", std::nullopt},
      {"127.1:80", std::nullopt},
      {"256.0.0.1:80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {"localhost:7001", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_socket_address(c.text), c.expected) << c.text;
  // The length is given because a view made from the literal alone would stop at the NUL: 9
  // characters, the NUL and "x:80" make 14.
  EXPECT_EQ(parse_socket_address(std::string_view("127.0.0.1\0x:80", 14)), std::nullopt);

  // A numeric zone is accepted and becomes the scope id, unlike the interface name eth0 in the
  // table above.
  const auto scoped = parse_socket_address("[fe80::1%2]:80");
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->address().to_v6().scope_id(), 2u);
  EXPECT_EQ(scoped->port(), 80);
}

TEST(NetEndpoint, SplitsHostAndPortAtTheLastColon) {
  struct Case {
    const char* text;
    std::error_code error;
    const char* host;
    unsigned short port;
  };
  // Because the last colon splits, "::1:80" gives host "::1" here although parse_socket_address
  // refuses it. An empty host passes too.
  const Case cases[] = {
      {"localhost:7001", {}, "localhost", 7001},
      {"::1:80", {}, "::1", 80},
      {"example.com:0", {}, "example.com", 0},
      {":65535", {}, "", 65535},
      {"localhost", errc::invalid_socket_address, "", 0},
      {"localhost:", errc::invalid_port_value, "", 0},
      {"localhost:65536", errc::invalid_port_value, "", 0},
      {"localhost:abc", errc::invalid_port_value, "", 0},
      {"localhost:+1", errc::invalid_port_value, "", 0},
      {"localhost:99999999999999999999", errc::invalid_port_value, "", 0},
  };
  for (const auto& c : cases) {
    auto [error, target] = split_host_port(c.text);
    EXPECT_EQ(error, c.error) << c.text;
    // After an error the target is not looked at, so the host and port in the failing rows are
    // only placeholders.
    if (error) continue;
    EXPECT_EQ(target.host, c.host) << c.text;
    EXPECT_EQ(target.port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace qz
