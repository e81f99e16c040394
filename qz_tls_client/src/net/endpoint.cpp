#include "net/endpoint.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "error.hpp"

namespace qz {
namespace {

using asio::ip::tcp;

// Decimal digits only, leading zeros allowed, no sign.
template <typename Number>
std::optional<Number> parse_decimal(std::string_view text, unsigned long long max) {
  if (text.empty()) return std::nullopt;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > max) return std::nullopt;
  }
  return static_cast<Number>(value);
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) { return parse_decimal<std::uint16_t>(text, 65535); }

std::optional<asio::ip::address_v6> parse_bracketed_ipv6(std::string_view inside) {
  // inet_pton reads C strings: an embedded NUL would cut the address short.
  if (inside.find('\0') != std::string_view::npos) return std::nullopt;
  std::uint32_t scope = 0;
  if (const std::size_t percent = inside.find('%'); percent != std::string_view::npos) {
    const auto zone = parse_decimal<std::uint32_t>(inside.substr(percent + 1), 0xFFFFFFFFull);
    if (!zone) return std::nullopt;
    scope = *zone;
    inside = inside.substr(0, percent);
  }
  // inet_pton accepts exactly the textual IPv6 forms of RFC 4291 (with an embedded dotted quad at
  // the end); it needs a terminated string.
  asio::ip::address_v6::bytes_type bytes;
  if (inet_pton(AF_INET6, std::string(inside).c_str(), bytes.data()) != 1) return std::nullopt;
  return asio::ip::address_v6(bytes, scope);
}

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  // inet_pton reads C strings: an embedded NUL would cut the address short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    const auto address = parse_bracketed_ipv6(text.substr(1, close - 1));
    const auto port = parse_port(text.substr(close + 2));
    if (!address || !port) return std::nullopt;
    return tcp::endpoint(*address, *port);
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  // glibc's inet_pton takes exactly four decimal parts of 0 to 255 without leading zeros, unlike
  // inet_aton, which also reads octal, hexadecimal and shortened forms.
  asio::ip::address_v4::bytes_type bytes;
  if (inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), bytes.data()) != 1) return std::nullopt;
  return tcp::endpoint(asio::ip::address_v4(bytes), *port);
}

std::tuple<std::error_code, HostPort> split_host_port(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {make_error_code(errc::invalid_socket_address), {}};
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return {make_error_code(errc::invalid_port_value), {}};
  return {std::error_code{}, HostPort{std::string(text.substr(0, colon)), *port}};
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address().to_string();
  const auto port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

}  // namespace qz
