// The endpoint address: the text form host ":" port of the listen and target addresses, such as
// "127.0.0.1:7001", "[::1]:7001" or "localhost:7001", and the text form of a socket address in log
// lines.
#pragma once

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

namespace qz {

// A port: 0 to 65535 in decimal digits, leading zeros allowed, no sign.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The IPv6 address between the square brackets of a literal, optionally with a numeric zone
// ("fe80::1%2"), which becomes the address's scope id.
std::optional<asio::ip::address_v6> parse_bracketed_ipv6(std::string_view inside);

// A literal socket address: a dotted-decimal IPv4 address (no leading zeros), a colon and a port;
// or an IPv6 address in square brackets (parse_bracketed_ipv6), a colon and a port. Anything else,
// host names included, is no literal.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits at the last ":" into host and port. Fails with errc::invalid_socket_address when there is
// no ":", and with errc::invalid_port_value when the port is no parse_port.
std::tuple<std::error_code, HostPort> split_host_port(std::string_view text);

// The text form of a socket address in log lines: "127.0.0.1:50522", or "[::1]:50522" for IPv6.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

}  // namespace qz
