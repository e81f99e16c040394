#include "endpoint.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "error.hpp"

namespace qz {
namespace {

using asio::ip::tcp;
using Resolved = std::tuple<std::error_code, std::vector<tcp::endpoint>>;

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

std::optional<std::uint16_t> parse_port(std::string_view text) { return parse_decimal<std::uint16_t>(text, 65535); }

class ResolverCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "getaddrinfo"; }
  std::string message(int value) const override { return gai_strerror(value); }
};

// The blocking lookup. getaddrinfo reports EAI_SYSTEM when the failure is in errno.
Resolved lookup(const std::string& host, std::uint16_t port) {
  // getaddrinfo reads a C string: a host with an embedded NUL would be looked up cut short.
  if (host.find('\0') != std::string::npos) return {std::make_error_code(std::errc::invalid_argument), {}};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  errno = 0;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc == EAI_SYSTEM) return {std::error_code(errno, std::system_category()), {}};
  if (rc != 0) return {std::error_code(rc, resolver_category()), {}};
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);

  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    tcp::endpoint endpoint;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(endpoint.data(), ai->ai_addr, sizeof(sockaddr_in));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      std::memcpy(endpoint.data(), ai->ai_addr, sizeof(sockaddr_in6));
    } else {
      continue;
    }
    endpoint.port(port);
    endpoints.push_back(endpoint);
  }
  if (endpoints.empty()) return {make_error_code(errc::no_addresses), {}};
  return {std::error_code{}, std::move(endpoints)};
}

// Runs on a thread of the blocking pool; co_spawn hands the result back to the awaiting task's
// executor.
asio::awaitable<Resolved> lookup_on_pool(std::string host, std::uint16_t port) { co_return lookup(host, port); }

}  // namespace

const std::error_category& resolver_category() {
  static const ResolverCategory instance;
  return instance;
}

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  // inet_pton reads C strings: an embedded NUL would cut the address short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    std::uint32_t scope = 0;
    if (const std::size_t percent = inside.find('%'); percent != std::string_view::npos) {
      const auto zone = parse_decimal<std::uint32_t>(inside.substr(percent + 1), 0xFFFFFFFFull);
      if (!zone) return std::nullopt;
      scope = *zone;
      inside = inside.substr(0, percent);
    }
    const auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    // inet_pton accepts exactly the textual IPv6 forms of RFC 4291 (with an embedded dotted quad
    // at the end); it needs a terminated string.
    asio::ip::address_v6::bytes_type bytes;
    if (inet_pton(AF_INET6, std::string(inside).c_str(), bytes.data()) != 1) return std::nullopt;
    return tcp::endpoint(asio::ip::address_v6(bytes, scope), *port);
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

std::string address_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
    }
    if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F in UTF-8: terminals read some of them (U+009B, CSI) as the start of a
      // control sequence.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
    } else {
      out += text[i];
    }
  }
  return out;
}

asio::awaitable<Resolved> resolve_endpoint(std::string text, asio::thread_pool& blocking) {
  if (auto literal = parse_socket_address(text)) co_return Resolved{std::error_code{}, {*literal}};
  auto [error, target] = split_host_port(text);
  if (error) co_return Resolved{error, {}};
  co_return co_await asio::co_spawn(blocking, lookup_on_pool(std::move(target.host), target.port),
                                    asio::use_awaitable);
}

}  // namespace qz
