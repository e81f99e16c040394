// The endpoint address text: the literal socket-address reader and the host/port split.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "net/endpoint.hpp"
#include "error.hpp"

namespace {

// The numeric text form of a literal: the zone as its number, never an interface name, since the
// reader takes numeric zones only.
std::string print(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string port = ":" + std::to_string(endpoint.port());
  if (address.is_v4()) return address.to_string() + port;
  const auto v6 = address.to_v6();
  std::string text = "[" + asio::ip::address_v6(v6.to_bytes()).to_string();
  if (v6.scope_id() != 0) text += "%" + std::to_string(v6.scope_id());
  return text + "]" + port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto [error, split] = qz::split_host_port(text);
  if (!error) {
    // The host is everything before the last ":", and the port the decimal digits after it.
    const std::size_t colon = text.rfind(':');
    FUZZ_CHECK(colon != std::string_view::npos);
    FUZZ_CHECK(split.host == text.substr(0, colon));
    const std::string_view digits = text.substr(colon + 1);
    FUZZ_CHECK(!digits.empty());
    std::uint32_t value = 0;
    for (char c : digits) {
      FUZZ_CHECK(c >= '0' && c <= '9');
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      FUZZ_CHECK(value <= 65535);
    }
    FUZZ_CHECK(value == split.port);
  } else {
    FUZZ_CHECK(error == qz::errc::invalid_socket_address || error == qz::errc::invalid_port_value);
  }

  const auto literal = qz::parse_socket_address(text);
  if (!literal) return 0;
  // A literal is also a host and a port, so the resolver path never refuses what the literal
  // path took, and both agree on the port.
  FUZZ_CHECK(!error);
  FUZZ_CHECK(split.port == literal->port());
  const std::string printed = print(*literal);
  const auto again = qz::parse_socket_address(printed);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *literal);  // address, zone and port
  FUZZ_CHECK(print(*again) == printed);
  return 0;
}
