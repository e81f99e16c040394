// The name by which the target server is addressed: a DNS name (sent as SNI and checked against the
// certificate when no pin is given) or an IP address (no SNI; checked against the certificate's
// subjectAltName IP entries when no pin is given).
#pragma once

#include <asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qz {

struct DnsName {
  std::string name;  // ASCII, lower case, 1 to 253 characters, a final "." kept
  bool operator==(const DnsName&) const = default;
};

using TlsServerName = std::variant<DnsName, asio::ip::address>;

// The server name from the `to_port` text. A text that begins with "[" names the IPv6 address
// inside the brackets (a numeric zone, "[fe80::1%2]", is dropped: certificates name addresses
// without one), and the "]" must end the text or come before a ":". Otherwise the name is the text
// before the first ":", a DNS name or a dotted-decimal IPv4 address. Nothing when it is neither.
std::optional<TlsServerName> target_server_name(std::string_view to_port);

// The name sent as server name indication: the DNS name without its final "."; nothing for an IP.
std::optional<std::string> sni_name(const TlsServerName& name);

}  // namespace qz
