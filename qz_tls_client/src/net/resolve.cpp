#include "net/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <memory>

#include "error.hpp"
#include "net/endpoint.hpp"

namespace qz {
namespace {

using asio::ip::tcp;

// The blocking lookup. getaddrinfo reports EAI_SYSTEM when the failure is in errno.
Resolved lookup(const std::string& host, std::uint16_t port) {
  // getaddrinfo reads a C string: a host with an embedded NUL would be looked up cut short.
  if (host.find('\0') != std::string::npos) return {std::make_error_code(std::errc::invalid_argument), {}};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // Cleared so that a value left by an earlier call is not reported as this lookup's failure.
  errno = 0;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc == EAI_SYSTEM) return {std::error_code(errno, std::system_category()), {}};
  if (rc != 0) return {std::error_code(rc, resolver_category()), {}};
  // Frees the list on every return below; a failed call has left none to free.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(list, &freeaddrinfo);

  std::vector<tcp::endpoint> endpoints;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    tcp::endpoint endpoint;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(endpoint.data(), ai->ai_addr, sizeof(sockaddr_in));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      // The copied family field turns the endpoint, IPv4 by default, into an IPv6 one.
      std::memcpy(endpoint.data(), ai->ai_addr, sizeof(sockaddr_in6));
    } else {
      continue;
    }
    // Set after the copy, which overwrites the port with 0 because the lookup named no service.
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

asio::awaitable<Resolved> resolve_host(std::string host, std::uint16_t port, asio::thread_pool& blocking) {
  // The coroutine frame owns the host while the pool thread reads it.
  return asio::co_spawn(blocking, lookup_on_pool(std::move(host), port), asio::use_awaitable);
}

asio::awaitable<Resolved> resolve_endpoint(std::string text, asio::thread_pool& blocking) {
  if (auto literal = parse_socket_address(text)) co_return Resolved{std::error_code{}, {*literal}};
  auto [error, target] = split_host_port(text);
  if (error) co_return Resolved{error, {}};
  co_return co_await resolve_host(std::move(target.host), target.port, blocking);
}

}  // namespace qz
