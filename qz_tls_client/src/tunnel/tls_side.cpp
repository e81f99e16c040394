#include "tunnel/tls_side.hpp"

#include "error.hpp"

namespace qz {
namespace {

std::tuple<std::error_code, std::size_t> aborted() { return {asio::error::operation_aborted, 0}; }

}  // namespace

std::tuple<std::error_code, std::size_t> TlsSide::read_at_once(ChunkBuffer& chunk) {
  if (stopped_) return aborted();
  if (drained_) return {asio::error::would_block, 0};
  auto [ec, n] = stream_.try_read(asio::buffer(chunk.data(), ChunkBuffer::capacity));
  if (ec == asio::error::would_block) drained_ = true;
  return took(chunk, ec, n);
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> TlsSide::read(ChunkBuffer& chunk) {
  if (stopped_) co_return aborted();
  auto [ec, n] = co_await stream_.read_some(asio::buffer(chunk.data(), ChunkBuffer::capacity));
  co_return took(chunk, ec, n);
}

std::tuple<std::error_code, std::size_t> TlsSide::took(ChunkBuffer& chunk, std::error_code ec, std::size_t n) {
  more_ = false;
  if (ec || n == 0) return {ec, n};
  chunk.mark_used(n);
  // A read that did not fill the chunk has probably emptied the socket. Whether the next chunk is
  // already at hand, so that the writer may hold this one for a fuller segment, the stream finds
  // out by decrypting the next record ahead: that takes from the socket only what the next read
  // would have taken, and tells whether the socket is empty. After a full chunk it always looks;
  // after a short one only when OpenSSL holds part of a record.
  drained_ = n < ChunkBuffer::capacity;
  const TlsStream::Next next = stream_.peek(!drained_);
  if (next != TlsStream::Next::unknown) drained_ = next == TlsStream::Next::wait;
  more_ = next == TlsStream::Next::data;
  return {ec, n};
}

asio::awaitable<std::error_code> TlsSide::write(const char* data, std::size_t size, bool) {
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

asio::awaitable<std::error_code> TlsSide::flush() {
  if (stopped_) co_return asio::error::operation_aborted;
  if (!holding_) co_return std::error_code{};
  const std::error_code ec = co_await stream_.flush();
  if (!ec) holding_ = false;
  co_return ec;
}

asio::awaitable<std::error_code> TlsSide::end() {
  if (stopped_) co_return asio::error::operation_aborted;
  co_return co_await stream_.shutdown_send();
}

void TlsSide::stop() {
  stopped_ = true;
  std::error_code ignored;
  stream_.socket().cancel(ignored);
}

}  // namespace qz
