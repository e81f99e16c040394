// The server name taken from the target address text.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "identity/server_name.hpp"

namespace {

bool is_lower_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A bracketed target: the name is the IPv6 address inside, by the C library's reader, when the "]"
// ends the text or comes before a ":" (a numeric zone is dropped).
int check_bracketed(std::string_view text, const std::optional<qz::TlsServerName>& name) {
  const std::size_t close = text.find(']');
  std::string_view inside = close == std::string_view::npos ? std::string_view{} : text.substr(1, close - 1);
  const bool framed = close != std::string_view::npos && (close + 1 == text.size() || text[close + 1] == ':');
  const std::size_t percent = inside.find('%');
  const std::string_view zone = percent == std::string_view::npos ? std::string_view{} : inside.substr(percent + 1);
  const bool zone_ok = percent == std::string_view::npos ||
                       (!zone.empty() && zone.find_first_not_of("0123456789") == std::string_view::npos);
  const std::string_view address_text = inside.substr(0, percent);
  in6_addr libc{};
  const bool libc_ipv6 = framed && zone_ok && address_text.find('\0') == std::string_view::npos &&
                         inet_pton(AF_INET6, std::string(address_text).c_str(), &libc) == 1;
  // A zone too large for a scope id is refused; the C library has no opinion on it.
  if (!name) {
    FUZZ_CHECK(!libc_ipv6 || zone.size() >= 10);
    return 0;
  }
  FUZZ_CHECK(libc_ipv6);
  const auto& address = std::get<asio::ip::address>(*name);
  FUZZ_CHECK(address.is_v6());
  const auto bytes = address.to_v6().to_bytes();
  FUZZ_CHECK(std::memcmp(bytes.data(), libc.s6_addr, 16) == 0);
  FUZZ_CHECK(address.to_v6().scope_id() == 0);
  FUZZ_CHECK(!qz::sni_name(*name));
  FUZZ_CHECK(qz::target_server_name("[" + address.to_string() + "]:1") == name);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto name = qz::target_server_name(text);
  if (text.starts_with('[')) return check_bracketed(text, name);
  const std::string_view host = text.substr(0, text.find(':'));

  // The C library's strict dotted-decimal reader (glibc refuses leading zeros) as a second opinion,
  // and the reader the resolver uses for numeric hosts (inet_aton: octal, hexadecimal, shortened
  // forms); they read a C string, so only hosts without NUL are compared.
  const bool no_nul = host.find('\0') == std::string_view::npos;
  in_addr libc{}, resolver{};
  const bool libc_ipv4 = no_nul && inet_pton(AF_INET, std::string(host).c_str(), &libc) == 1;
  const bool resolver_ipv4 = no_nul && inet_aton(std::string(host).c_str(), &resolver) != 0;

  if (!name) {
    FUZZ_CHECK(!libc_ipv4);
    return 0;
  }
  if (const auto* dns = std::get_if<qz::DnsName>(&*name)) {
    FUZZ_CHECK(!libc_ipv4);
    FUZZ_CHECK(!resolver_ipv4);
    FUZZ_CHECK(!dns->name.empty() && dns->name.size() <= 253);
    FUZZ_CHECK(dns->name.size() == host.size());
    for (std::size_t i = 0; i < host.size(); ++i) {
      FUZZ_CHECK(is_lower_name_char(dns->name[i]));
      FUZZ_CHECK(dns->name[i] == lower(host[i]));
    }
    const auto sni = qz::sni_name(*name);
    FUZZ_CHECK(sni && !sni->empty() && sni->back() != '.');
    FUZZ_CHECK(dns->name == *sni || dns->name == *sni + ".");
    // The name is its own normal form.
    FUZZ_CHECK(qz::target_server_name(dns->name) == name);
    return 0;
  }
  const auto& address = std::get<asio::ip::address>(*name);
  FUZZ_CHECK(libc_ipv4);
  FUZZ_CHECK(address.is_v4() && address.to_v4().to_uint() == ntohl(libc.s_addr));
  // Strict dotted decimal has one spelling per address, so the address prints back as typed.
  FUZZ_CHECK(address.to_string() == host);
  FUZZ_CHECK(qz::target_server_name(address.to_string() + ":1") == name);
  FUZZ_CHECK(!qz::sni_name(*name));
  return 0;
}
