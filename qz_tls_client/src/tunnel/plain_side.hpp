// The local plain connection as one end of the relay, seen through the same operations as the TLS
// end (tunnel/tls_side.hpp), so that one pump (tunnel/relay.cpp) serves both directions.
//
// As the reader it reads at once while the socket may hold more, and reports when it has run dry.
// As the writer it sends at once and waits only when the socket is full, marking a send with
// MSG_MORE when the reader says that the next chunk is already at hand.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <system_error>
#include <tuple>

#include "tunnel/chunk_buffer.hpp"

namespace qz {

class PlainSide {
 public:
  explicit PlainSide(asio::ip::tcp::socket& socket) : socket_(socket) {}

  // Reads into `chunk` without waiting: asio::error::would_block when the socket has nothing now,
  // or when the last read showed that it had run dry. 0 bytes is the end of the client's data.
  std::tuple<std::error_code, std::size_t> read_at_once(ChunkBuffer& chunk);
  // Reads into `chunk`, waiting for data.
  asio::awaitable<std::tuple<std::error_code, std::size_t>> read(ChunkBuffer& chunk);
  // Whether the next read surely finds data; a plain socket cannot tell without reading.
  bool more_at_hand() const { return false; }

  // Sends all of `data`; `more` says that the next chunk is already at hand.
  asio::awaitable<std::error_code> write(const char* data, std::size_t size, bool more);
  // A plain TCP socket holds nothing back.
  asio::awaitable<std::error_code> flush();
  // Half-closes the connection (SHUT_WR): the client reads the end of the server's data.
  asio::awaitable<std::error_code> end();

  // Wakes the relay out of any wait on this socket; from then on every operation fails at once
  // with asio::error::operation_aborted.
  void stop();

 private:
  std::tuple<std::error_code, std::size_t> took(ChunkBuffer& chunk, std::error_code ec, std::size_t n);

  asio::ip::tcp::socket& socket_;
  // The client has usually sent its first bytes while the TLS handshake ran: read them at once.
  bool drained_ = false;
  bool stopped_ = false;
};

}  // namespace qz
