// The name by which the target server is addressed: a DNS name (sent as SNI and checked against the
// certificate when no pin is given) or an IPv4 address (no SNI).
#pragma once

#include <asio/ip/address_v4.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qz {

struct DnsName {
  std::string name;  // ASCII, lower case, 1 to 253 characters, a final "." kept
  bool operator==(const DnsName&) const = default;
};

using TlsServerName = std::variant<DnsName, asio::ip::address_v4>;

// The server name from the `to_port` text: the text before its first ":". Nothing when that text
// is neither a DNS name nor a dotted-decimal IPv4 address.
std::optional<TlsServerName> target_server_name(std::string_view to_port);

// The name sent as server name indication: the DNS name without its final "."; nothing for an IP.
std::optional<std::string> sni_name(const TlsServerName& name);

}  // namespace qz
