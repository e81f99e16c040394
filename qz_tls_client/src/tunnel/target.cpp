/*
 * Splits the `to_port` text into host, port and server name, and later turns that target into
 * endpoints, with a lookup only when the name is not an IPv4 address.
 */
#include "tunnel/target.hpp"

#include "error.hpp"
#include "net/endpoint.hpp"

namespace qz {

std::tuple<std::error_code, Target> parse_target(std::string_view to_port) {
  Target target;
  target.address = to_port;
  const std::size_t colon = to_port.find(':');
  target.host = to_port.substr(0, colon);
  auto name = target_server_name(target.host);
  if (!name) return {make_error_code(errc::invalid_server_name), std::move(target)};
  target.name = std::move(*name);
  // The host is judged before the missing colon, so a text with both faults reports
  // invalid_server_name.
  if (colon == std::string_view::npos) return {make_error_code(errc::invalid_socket_address), std::move(target)};
  const auto port = parse_port(to_port.substr(colon + 1));
  if (!port) return {make_error_code(errc::invalid_port_value), std::move(target)};
  target.port = *port;
  return {std::error_code{}, std::move(target)};
}

asio::awaitable<Resolved> resolve_target(const Target& target) {
  // An address needs no lookup, so `blocking` stays untouched here.
  if (const auto* address = std::get_if<asio::ip::address_v4>(&target.name))
    co_return Resolved{std::error_code{}, {asio::ip::tcp::endpoint(*address, target.port)}};
  co_return co_await resolve_host(target.host, target.port, *target.blocking);
}

}  // namespace qz
