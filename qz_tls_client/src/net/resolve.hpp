// Name lookup: turning an endpoint address or a host into socket addresses with the system's
// resolver, on threads that may block.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

namespace qz {

using Resolved = std::tuple<std::error_code, std::vector<asio::ip::tcp::endpoint>>;

// The addresses of `host` for stream sockets, in the resolver's order, each with `port`. The lookup
// runs on `blocking`, never on the calling thread; the caller resumes on its own executor. Errors:
// the resolver's error (resolver_category), or errc::no_addresses when the resolver returns nothing.
asio::awaitable<Resolved> resolve_host(std::string host, std::uint16_t port, asio::thread_pool& blocking);

// The addresses of an endpoint address (net/endpoint.hpp). A literal socket address is returned at
// once; otherwise the text is split into host and port (the errors of split_host_port) and the host
// is looked up with resolve_host.
asio::awaitable<Resolved> resolve_endpoint(std::string text, asio::thread_pool& blocking);

}  // namespace qz
