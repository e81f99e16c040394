// The endpoint address: the text form host ":" port of the listen and target addresses, such as
// "127.0.0.1:7001", "[::1]:7001" or "localhost:7001", and its resolution to socket addresses.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

namespace qz {

// A literal socket address: a dotted-decimal IPv4 address (no leading zeros), a colon and a port;
// or an IPv6 address in square brackets, optionally with a numeric zone ("[fe80::1%2]"), a colon
// and a port. The port is 0 to 65535 in decimal digits. Anything else, host names included, is no
// literal.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// Splits at the last ":" into host and port. Fails with errc::invalid_socket_address when there is
// no ":", and with errc::invalid_port_value when the port is not 0 to 65535 in decimal digits.
std::tuple<std::error_code, HostPort> split_host_port(std::string_view text);

// The text form of a socket address in log lines: "127.0.0.1:50522", or "[::1]:50522" for IPv6.
std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint);

// An endpoint address as typed, made safe for one log line: control characters (C0, DEL and the
// C1 range) and the backslash are written as escapes ("\n", "\x1b", "\u{9b}", "\\"), so that
// no address can end the line and start one of its own. Any other text is returned unchanged.
std::string address_for_log(std::string_view text);

// The errors of the system's resolver (getaddrinfo's EAI_* codes); the message is the resolver's
// own text from gai_strerror, such as "Name or service not known".
const std::error_category& resolver_category();

// Turns an endpoint address into its socket addresses, in the resolver's order. A literal socket
// address is returned at once. A host name is looked up for stream sockets on `blocking`, never on
// the calling thread; the caller resumes on its own executor. Errors: those of split_host_port, the
// resolver's error, or errc::no_addresses when the resolver returns nothing.
asio::awaitable<std::tuple<std::error_code, std::vector<asio::ip::tcp::endpoint>>> resolve_endpoint(
    std::string text, asio::thread_pool& blocking);

}  // namespace qz
