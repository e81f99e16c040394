// The server name taken from the target address text.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "tls/server_name.hpp"

namespace {

bool is_lower_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view host = text.substr(0, text.find(':'));
  const auto name = qz::target_server_name(text);

  // The C library's strict dotted-decimal reader (glibc refuses leading zeros) as a second opinion;
  // it reads a C string, so only hosts without NUL are compared.
  const bool no_nul = host.find('\0') == std::string_view::npos;
  in_addr libc{};
  const bool libc_ipv4 = no_nul && inet_pton(AF_INET, std::string(host).c_str(), &libc) == 1;

  if (!name) {
    FUZZ_CHECK(!libc_ipv4);
    return 0;
  }
  if (const auto* dns = std::get_if<qz::DnsName>(&*name)) {
    FUZZ_CHECK(!libc_ipv4);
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
  const auto& address = std::get<asio::ip::address_v4>(*name);
  FUZZ_CHECK(libc_ipv4);
  FUZZ_CHECK(address.to_uint() == ntohl(libc.s_addr));
  // Strict dotted decimal has one spelling per address, so the address prints back as typed.
  FUZZ_CHECK(address.to_string() == host);
  FUZZ_CHECK(qz::target_server_name(address.to_string() + ":1") == name);
  FUZZ_CHECK(!qz::sni_name(*name));
  return 0;
}
