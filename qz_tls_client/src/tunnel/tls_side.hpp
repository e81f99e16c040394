// The TLS connection to the target as one end of the relay (tunnel/relay_end.hpp).
//
// As the reader it passes on what each read of the stream has found out about the next one
// (TlsStream::try_read): whether it surely has data, and whether the socket has run dry, which the
// stream itself keeps. As the writer its records are held until a flush point
// (tls/hold_until_flush_bio.hpp); it flushes only when it has written since the last flush.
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
    const TlsStream::Read read = stream_.try_read(asio::buffer(chunk.data(), ChunkBuffer::capacity));
    more_ = read.next == TlsStream::Next::data;
    return {read.ec, read.bytes};
  }

  // TlsStream::wait_readable: at once when the next read may find something now, otherwise for the
  // readiness it needs, with OpenSSL's buffers given back when it holds none.
  asio::awaitable<std::error_code> wait_readable() {
    if (stopped_) co_return asio::error::operation_aborted;
    co_return co_await stream_.wait_readable();
  }

  // The last read left decrypted data in OpenSSL: the next one returns at once.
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

  // Wakes the relay out of its wait on this end's socket, for a move to another worker; the end
  // itself goes on as before.
  void cancel_wait() {
    std::error_code ignored;
    stream_.socket().cancel(ignored);
  }

  void stop() {
    stopped_ = true;
    cancel_wait();
  }

 private:
  TlsStream& stream_;
  bool more_ = false;  // the last read's TlsStream::Next::data
  bool holding_ = false;  // written since the last flush
  bool stopped_ = false;
};

}  // namespace qz
