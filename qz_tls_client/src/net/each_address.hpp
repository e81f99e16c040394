// Trying the addresses of a name one after the other, as getaddrinfo(3) advises: the first that
// works is used. Both the connect to the target and the bind of the listener go this way.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>

#include <system_error>
#include <vector>

#include "error.hpp"

namespace qz {

// Runs `attempt` (a callable taking an address and giving an asio::awaitable<std::error_code>) on
// each address in order until one succeeds. Yields the error of the last attempt, or
// errc::no_addresses for an empty list. An attempt that ends with operation_aborted has been
// cancelled by the caller (its deadline passed): no further address is tried.
template <class Attempt>
asio::awaitable<std::error_code> try_each_address(const std::vector<asio::ip::tcp::endpoint>& addresses,
                                                  Attempt attempt) {
  std::error_code ec = errc::no_addresses;
  for (const auto& address : addresses) {
    ec = co_await attempt(address);
    if (!ec || ec == asio::error::operation_aborted) break;
  }
  co_return ec;
}

}  // namespace qz
