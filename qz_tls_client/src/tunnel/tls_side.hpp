// The TLS connection to the target as one end of the relay (tunnel/relay_end.hpp).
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

#include "error.hpp"
#include "tls/stream.hpp"
#include "tunnel/chunk_buffer.hpp"
#include "tunnel/relay_end.hpp"

namespace qz {

class TlsSide {
 public:
  explicit TlsSide(TlsStream& stream) : stream_(stream) {}

  std::tuple<std::error_code, std::size_t> read_at_once(ChunkBuffer& chunk) {
    if (stopped_) return stopped_read();
    if (drained_) return {asio::error::would_block, 0};
    auto [ec, n] = stream_.try_read(asio::buffer(chunk.data(), ChunkBuffer::capacity));
    if (ec == asio::error::would_block) drained_ = true;
    return took(chunk, ec, n);
  }

  // TlsStream::wait_readable: at once when OpenSSL holds bytes that a read may take, otherwise for
  // the readiness the last read asked for, with OpenSSL's buffers given back when it holds none.
  asio::awaitable<std::error_code> wait_readable() {
    if (stopped_) co_return asio::error::operation_aborted;
    const std::error_code ec = co_await stream_.wait_readable();
    if (!ec) drained_ = false;
    co_return ec;
  }

  // OpenSSL already holds a decrypted record.
  bool more_at_hand() const { return more_; }

  // `more` does not matter here: the records wait for the next flush anyway.
  asio::awaitable<std::error_code> write(const char* data, std::size_t size, bool) {
    while (size > 0) {
      if (stopped_) co_return asio::error::operation_aborted;
      auto [ec, n] = co_await stream_.write_some(asio::buffer(data, size));
      if (ec) co_return ec;
      if (n == 0) co_return errc::write_zero;
      holding_ = true;
      data += n;
      size -= n;
    }
    co_return std::error_code{};
  }

  asio::awaitable<std::error_code> flush() {
    if (stopped_) co_return asio::error::operation_aborted;
    if (!holding_) co_return std::error_code{};
    const std::error_code ec = co_await stream_.flush();
    if (!ec) holding_ = false;
    co_return ec;
  }

  // Sends close_notify and half-closes the TCP connection (TlsStream::shutdown_send).
  asio::awaitable<std::error_code> end() {
    if (stopped_) co_return asio::error::operation_aborted;
    co_return co_await stream_.shutdown_send();
  }

  void stop() {
    stopped_ = true;
    std::error_code ignored;
    stream_.socket().cancel(ignored);
  }

 private:
  std::tuple<std::error_code, std::size_t> took(ChunkBuffer& chunk, std::error_code ec, std::size_t n) {
    more_ = false;
    if (ec || n == 0) return {ec, n};
    chunk.mark_used(n);
    // A read that did not fill the chunk has probably emptied the socket. Whether the next chunk
    // is already at hand, so that the writer may hold this one for a fuller segment, the stream
    // finds out by decrypting the next record ahead: that takes from the socket only what the next
    // read would have taken, and tells whether the socket is empty. After a full chunk it always
    // looks; after a short one only when OpenSSL holds part of a record.
    drained_ = n < ChunkBuffer::capacity;
    const TlsStream::Next next = stream_.peek(!drained_);
    if (next != TlsStream::Next::unknown) drained_ = next == TlsStream::Next::wait;
    more_ = next == TlsStream::Next::data;
    return {ec, n};
  }

  TlsStream& stream_;
  // The handshake's last receive took what the server had sent; the stream's wait_readable waits
  // for readiness first unless OpenSSL already holds received bytes.
  bool drained_ = true;
  bool more_ = false;
  bool holding_ = false;  // written since the last flush
  bool stopped_ = false;
};

}  // namespace qz
