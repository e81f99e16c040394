#include "identity/server_name.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <string>

#include "net/endpoint.hpp"

namespace qz {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_' || c == '.';
}

// glibc's getaddrinfo reads a host that inet_aton(3) accepts as an IPv4 address before it looks
// for a name. Besides dotted decimal, inet_aton takes hexadecimal and octal parts and shortened
// forms ("0x7f000001", "127.0.0.0x1", "0177.0.0.1", "127.1"): such a text would be checked against
// the certificate as a name while the connection goes to an address.
bool is_ipv4_to_the_resolver(std::string_view text) {
  in_addr address{};
  return inet_aton(std::string(text).c_str(), &address) != 0;
}

// A host name as resolvers and certificates know it: labels of letters, digits, "-" and "_" (the
// underscore appears in real service names), at most one final "." for a fully qualified name,
// and a last label that is not all digits, so that no IPv4 text passes as a name; nor does any
// other text that the resolver reads as an IPv4 address.
bool is_dns_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::string_view labels = text;
  if (labels.back() == '.') labels.remove_suffix(1);
  bool last_all_digits = false;
  std::size_t label_length = 0;
  char previous = '.';
  for (std::size_t i = 0; i <= labels.size(); ++i) {
    const bool end_of_label = i == labels.size() || labels[i] == '.';
    if (end_of_label) {
      if (label_length == 0 || label_length > 63 || previous == '-') return false;
      label_length = 0;
      previous = '.';
      continue;
    }
    const char c = labels[i];
    if (!is_name_char(c)) return false;
    if (label_length == 0) {
      if (c == '-') return false;
      last_all_digits = true;
    }
    if (!is_digit(c)) last_all_digits = false;
    ++label_length;
    previous = c;
  }
  return !last_all_digits && !is_ipv4_to_the_resolver(text);
}

// Strict dotted decimal: four numbers of one to three digits, each at most 255, and no leading
// zero, so that "010" cannot be read as octal by one component and as decimal by another.
std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text) {
  std::array<unsigned char, 4> bytes{};
  std::size_t pos = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    while (pos < text.size() && is_digit(text[pos]) && pos - start < 3) value = value * 10 + unsigned(text[pos++] - '0');
    const std::size_t digits = pos - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return asio::ip::address_v4(bytes);
}

}  // namespace

std::optional<TlsServerName> target_server_name(std::string_view to_port) {
  if (to_port.starts_with('[')) {
    const std::size_t close = to_port.find(']');
    if (close == std::string_view::npos || (close + 1 < to_port.size() && to_port[close + 1] != ':'))
      return std::nullopt;
    const auto address = parse_bracketed_ipv6(to_port.substr(1, close - 1));
    if (!address) return std::nullopt;
    return asio::ip::address(asio::ip::address_v6(address->to_bytes()));
  }
  const std::string_view host = to_port.substr(0, to_port.find(':'));
  if (is_dns_name(host)) {
    std::string lower(host);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return DnsName{std::move(lower)};
  }
  if (auto address = parse_ipv4(host)) return asio::ip::address(*address);
  return std::nullopt;
}

std::optional<std::string> sni_name(const TlsServerName& name) {
  const auto* dns = std::get_if<DnsName>(&name);
  if (!dns) return std::nullopt;
  std::string sni = dns->name;
  if (!sni.empty() && sni.back() == '.') sni.pop_back();
  return sni;
}

}  // namespace qz
