/*
 * Runs target strings through `target_server_name` and checks whether a DNS name, an IP address or
 * nothing comes out, then what `sni_name` makes of the result. DNS names come back in lower case
 * and keep a final dot, which the SNI drops. Addresses have no SNI.
 */
#include "identity/server_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qz {
namespace {

// Joins `count` labels of `length` characters with dots, none at the ends: labels(3, 63) has 3 *
// 63 + 2 = 191 characters.
std::string labels(int count, int length, char c = 'a') {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i ? "." : "") + std::string(static_cast<std::size_t>(length), c);
  return text;
}

TEST(IdentityServerName, TakesTheHostBeforeTheFirstColonOrInsideTheBrackets) {
  // 253 characters: three labels of 63, a label of 61 (3 * 64 + 61).
  const std::string name253 = labels(3, 63) + "." + std::string(61, 'b');
  // At most one of `dns` and `ip` is set; with neither, the target must be refused.
  struct Case {
    std::string to_port;
    std::optional<std::string> dns;  // expected DNS name
    std::optional<std::string> ip;   // expected IP address
    std::optional<std::string> sni;
  };
  const Case cases[] = {
      {"127.0.0.2:7001", {}, "127.0.0.2", {}},
      {"Example.COM:443", "example.com", {}, "example.com"},
      {"example.com.:443", "example.com.", {}, "example.com"},
      {"localhost", "localhost", {}, "localhost"},
      {"srv_1.example.com:1", "srv_1.example.com", {}, "srv_1.example.com"},
      {"a-b.c:1:2", "a-b.c", {}, "a-b.c"},
      {"0.0.0.0:1", {}, "0.0.0.0", {}},
      {"255.255.255.255:1", {}, "255.255.255.255", {}},
      {"1.2.3.x4:1", "1.2.3.x4", {}, "1.2.3.x4"},
      {labels(1, 63) + ".com:1", labels(1, 63) + ".com", {}, labels(1, 63) + ".com"},
      {name253 + ":1", name253, {}, name253},
      {name253 + ".:1", {}, {}, {}},
      {name253.substr(1) + ".:1", name253.substr(1) + ".", {}, name253.substr(1)},
      {":7001", {}, {}, {}},
      // A bracketed IPv6 literal names its address, without a zone; nothing but a port may follow.
      {"[::1]:7001", {}, "::1", {}},
      {"[::1]", {}, "::1", {}},
      {"[::1]:", {}, "::1", {}},
      {"[::1]:1:2", {}, "::1", {}},
      {"[2001:DB8::1]:443", {}, "2001:db8::1", {}},
      {"[fe80::1%2]:443", {}, "fe80::1", {}},
      {"[::ffff:127.0.0.1]:443", {}, "::ffff:127.0.0.1", {}},
      {"[::1]x:7001", {}, {}, {}},
      {"[::1:7001", {}, {}, {}},
      {"[]:7001", {}, {}, {}},
      {"[127.0.0.1]:7001", {}, {}, {}},
      {"[localhost]:7001", {}, {}, {}},
      {"[fe80::1%eth0]:443", {}, {}, {}},
      {"[::1%]:443", {}, {}, {}},
      {"[::1]]:443", {}, {}, {}},
      {"::1:7001", {}, {}, {}},
      {"127.000.0.1:7001", {}, {}, {}},
      {"127.0.0.01:1", {}, {}, {}},
      {"256.0.0.1:1", {}, {}, {}},
      {"1.2.3:1", {}, {}, {}},
      {"1.2.3.4.5:1", {}, {}, {}},
      {"1234.1.1.1:1", {}, {}, {}},
      {labels(1, 64) + ".com:1", {}, {}, {}},
      {name253 + "b:1", {}, {}, {}},
      {"a..b:1", {}, {}, {}},
      {".a:1", {}, {}, {}},
      {".:1", {}, {}, {}},
      {"a.:1", "a.", {}, "a"},
      {"a..:1", {}, {}, {}},
      {"-a.com:1", {}, {}, {}},
      {"a-.com:1", {}, {}, {}},
      {"a.com-:1", {}, {}, {}},
      {"a b.com:1", {}, {}, {}},
      {"ex\xc3\xa4mple.com:1", {}, {}, {}},
      {"example.123:1", {}, {}, {}},
      // What the resolver would read as an IPv4 address (inet_aton) is no name either.
      {"0x7f000001:1", {}, {}, {}},
      {"0X7F000001:1", {}, {}, {}},
      {"127.0.0.0x1:1", {}, {}, {}},
      {"0x7f.1:1", {}, {}, {}},
      {"0x1.0x2:1", {}, {}, {}},
      {"1.0xffffff:1", {}, {}, {}},
      {"127.1:1", {}, {}, {}},
      {"0177.0.0.1:1", {}, {}, {}},
      {"2130706433:1", {}, {}, {}},
      // Names that only look numeric stay names.
      {"0x:1", "0x", {}, "0x"},
      {"0xg:1", "0xg", {}, "0xg"},
      {"0x1.a:1", "0x1.a", {}, "0x1.a"},
      {"1.2.3.0x100:1", "1.2.3.0x100", {}, "1.2.3.0x100"},
      {"0x7f000001.:1", "0x7f000001.", {}, "0x7f000001"},
      {"123.example:1", "123.example", {}, "123.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to_port);
    const auto name = target_server_name(c.to_port);
    if (c.dns) {
      // Checks the alternative before std::get, which throws if the variant holds the other one.
      ASSERT_TRUE(name && std::holds_alternative<DnsName>(*name));
      EXPECT_EQ(std::get<DnsName>(*name).name, *c.dns);
    } else if (c.ip) {
      ASSERT_TRUE(name && std::holds_alternative<asio::ip::address>(*name));
      // Comparing text also covers the zone, since to_string would append a non-zero scope:
      // "[fe80::1%2]" has to come out as plain "fe80::1".
      EXPECT_EQ(std::get<asio::ip::address>(*name).to_string(), *c.ip);
    } else {
      EXPECT_FALSE(name);
      // A refused target has no value to dereference, so the SNI check is skipped.
      continue;
    }
    // For an address `c.sni` is empty, so this also requires that no SNI is offered for it.
    EXPECT_EQ(sni_name(*name), c.sni);
  }
}

}  // namespace
}  // namespace qz
