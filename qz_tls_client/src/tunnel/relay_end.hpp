// What the relay's pump (tunnel/relay.cpp) asks of either end of a relayed connection: the local
// plain connection (tunnel/plain_side.hpp) and the TLS connection to the target
// (tunnel/tls_side.hpp). Each end reads in one direction and writes in the other, and keeps what
// it has learnt from its last read and what it holds back from its writes, so that the pump itself
// keeps no state besides its buffer, which it holds only while it reads and writes.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include <concepts>
#include <cstddef>
#include <system_error>
#include <tuple>

#include "tunnel/chunk_buffer.hpp"

namespace qz {

template <class End>
concept RelayEnd = requires(End& end, ChunkBuffer& chunk, const char* data, std::size_t size, bool more) {
  // Reads into `chunk` without waiting: asio::error::would_block when nothing is ready now, or
  // when the last read showed that the source had run dry. 0 bytes is the end of the peer's data.
  { end.read_at_once(chunk) } -> std::same_as<std::tuple<std::error_code, std::size_t>>;
  // Waits, holding no buffer, until read_at_once may find something, which it then tries. A
  // waiting direction holds no buffer: an idle connection keeps none resident.
  { end.wait_readable() } -> std::same_as<asio::awaitable<std::error_code>>;
  // Whether the next read surely finds data at once.
  { end.more_at_hand() } -> std::same_as<bool>;
  // Writes all of `data`; `more` says that the next chunk is already at hand. What is written may
  // be held until the next flush.
  { end.write(data, size, more) } -> std::same_as<asio::awaitable<std::error_code>>;
  // Hands what the end holds to its socket.
  { end.flush() } -> std::same_as<asio::awaitable<std::error_code>>;
  // Ends the sending side: the peer reads the end of the data.
  { end.end() } -> std::same_as<asio::awaitable<std::error_code>>;
  // Wakes the relay out of any wait on the end's socket; from then on every operation fails at
  // once with asio::error::operation_aborted. The relay's first failure stops both ends.
  end.stop();
};

// The result of a read on an end that has been stopped.
inline std::tuple<std::error_code, std::size_t> stopped_read() {
  return {std::error_code(asio::error::operation_aborted), 0};
}

}  // namespace qz
