// The TLS connection to the target as one end of the relay, seen through the same operations as
// the plain end (tunnel/plain_side.hpp), so that one pump (tunnel/relay.cpp) serves both
// directions.
//
// As the reader it decrypts the next record ahead after each chunk (TlsStream::peek), which tells
// whether the next read surely has data and whether the socket has run dry. As the writer its
// records are held until a flush point (tls/hold_until_flush_bio.hpp); it flushes only when it has
// written since the last flush.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <system_error>
#include <tuple>

#include "tls/stream.hpp"
#include "tunnel/chunk_buffer.hpp"

namespace qz {

class TlsSide {
 public:
  explicit TlsSide(TlsStream& stream) : stream_(stream) {}

  // Reads into `chunk` without waiting: asio::error::would_block when nothing is ready now, or
  // when the last read showed that the socket had run dry. 0 bytes is the end of the server's data.
  std::tuple<std::error_code, std::size_t> read_at_once(ChunkBuffer& chunk);
  // Reads into `chunk`, waiting for data.
  asio::awaitable<std::tuple<std::error_code, std::size_t>> read(ChunkBuffer& chunk);
  // Whether the next read surely finds data: OpenSSL already holds a decrypted record.
  bool more_at_hand() const { return more_; }

  // Writes all of `data` as application data; the records are held until the next flush.
  asio::awaitable<std::error_code> write(const char* data, std::size_t size, bool more);
  // Hands the held records to the socket.
  asio::awaitable<std::error_code> flush();
  // Sends close_notify and half-closes the TCP connection (TlsStream::shutdown_send).
  asio::awaitable<std::error_code> end();

  // Wakes the relay out of any wait on this socket; from then on every operation fails at once
  // with asio::error::operation_aborted.
  void stop();

 private:
  std::tuple<std::error_code, std::size_t> took(ChunkBuffer& chunk, std::error_code ec, std::size_t n);

  TlsStream& stream_;
  // The handshake's last receive took what the server had sent; the stream's read waits for
  // readiness first unless OpenSSL already holds received bytes.
  bool drained_ = true;
  bool more_ = false;
  bool holding_ = false;  // written since the last flush
  bool stopped_ = false;
};

}  // namespace qz
