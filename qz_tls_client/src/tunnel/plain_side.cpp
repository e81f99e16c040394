#include "tunnel/plain_side.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/socket.h>

#include "error.hpp"

namespace qz {
namespace {

constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);
std::tuple<std::error_code, std::size_t> aborted() { return {asio::error::operation_aborted, 0}; }

}  // namespace

std::tuple<std::error_code, std::size_t> PlainSide::read_at_once(ChunkBuffer& chunk) {
  if (stopped_) return aborted();
  if (drained_) return {asio::error::would_block, 0};
  // The socket is in non-blocking mode, so asio reports a socket with nothing to read as
  // would_block instead of waiting.
  std::error_code ec;
  const std::size_t n = socket_.read_some(asio::buffer(chunk.data(), ChunkBuffer::capacity), ec);
  if (ec == asio::error::would_block) drained_ = true;
  return took(chunk, ec, n);
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> PlainSide::read(ChunkBuffer& chunk) {
  if (stopped_) co_return aborted();
  // asio tries the receive at once unless its last receive drained the socket and no readiness
  // event has arrived since (the descriptor's try_speculative_ flag, epoll_reactor::start_op in
  // asio/detail/impl/epoll_reactor.ipp), so this neither spins nor misses data that arrived while
  // the relay was busy elsewhere.
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk.data(), ChunkBuffer::capacity), no_throw);
  co_return took(chunk, ec, n);
}

std::tuple<std::error_code, std::size_t> PlainSide::took(ChunkBuffer& chunk, std::error_code ec, std::size_t n) {
  if (ec == asio::error::eof) return {std::error_code{}, 0};
  chunk.mark_used(n);
  // A read that did not fill the chunk has probably emptied the socket; the next read then waits
  // for readiness instead of trying at once.
  if (!ec) drained_ = n < ChunkBuffer::capacity;
  return {ec, n};
}

// `more` lets the kernel fill whole segments across the sends instead of pushing a short one after
// each (loopback wakes the receiver once per segment). With TCP_NODELAY on this socket that is all
// that keeps a download in large segments. The reader sets it only when its next read surely has
// data, never on the last chunk before a wait, so nothing is held back; and it holds back only the
// send it is given: the next acknowledgement from the client pushes any short segment left behind
// (send(2): MSG_MORE has the effect of TCP_CORK, tcp(7), for that one call).
//
// The send is tried at once and awaited only when the socket is full: an asio operation that
// completes at once still goes through the scheduler, which then polls epoll once more, and that
// extra system call per chunk is most of the relay's own cost in a download.
asio::awaitable<std::error_code> PlainSide::write(const char* data, std::size_t size, bool more) {
  while (size > 0) {
    if (stopped_) co_return asio::error::operation_aborted;
    std::error_code ec;
    const std::size_t n = socket_.send(asio::buffer(data, size), more ? MSG_MORE : 0, ec);
    if (ec == asio::error::would_block) {
      std::tie(ec) = co_await socket_.async_wait(asio::socket_base::wait_write, no_throw);
      if (ec) co_return ec;
      continue;
    }
    if (ec) co_return ec;
    if (n == 0) co_return errc::write_zero;
    data += n;
    size -= n;
  }
  co_return std::error_code{};
}

asio::awaitable<std::error_code> PlainSide::flush() {
  co_return stopped_ ? asio::error::operation_aborted : std::error_code{};
}

asio::awaitable<std::error_code> PlainSide::end() {
  if (stopped_) co_return asio::error::operation_aborted;
  std::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  co_return ec;
}

void PlainSide::stop() {
  stopped_ = true;
  std::error_code ignored;
  socket_.cancel(ignored);
}

}  // namespace qz
