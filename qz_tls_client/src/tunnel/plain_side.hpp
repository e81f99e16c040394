// The local plain connection as one end of the relay (tunnel/relay_end.hpp).
//
// As the reader it reads at once while the socket may hold more; it cannot tell without reading
// whether more is at hand. As the writer it sends at once and waits only when the socket is full,
// marking a send with MSG_MORE when the reader says that the next chunk is already at hand; it
// holds nothing back, so its flush has nothing to do.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/socket.h>

#include <cstddef>
#include <system_error>
#include <tuple>

#include "error.hpp"
#include "tunnel/chunk_buffer.hpp"
#include "tunnel/relay_end.hpp"

namespace qz {

class PlainSide {
 public:
  explicit PlainSide(asio::ip::tcp::socket& socket) : socket_(socket) {}

  std::tuple<std::error_code, std::size_t> read_at_once(ChunkBuffer& chunk) {
    if (stopped_) return stopped_read();
    if (drained_) return {asio::error::would_block, 0};
    // The socket is in non-blocking mode, so asio reports a socket with nothing to read as
    // would_block instead of waiting.
    std::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(chunk.data(), ChunkBuffer::capacity), ec);
    if (ec == asio::error::would_block) drained_ = true;
    return took(ec, n);
  }

  // Waits for readiness with no buffer. A wait is never tried at once: asio re-arms the descriptor
  // (EPOLL_CTL_MOD, epoll_reactor::start_op in asio/detail/impl/epoll_reactor.ipp), and the kernel
  // polls a re-armed descriptor at once, reporting one that is already readable (ep_modify in
  // fs/eventpoll.c). So data that arrived while the relay was busy elsewhere is not missed, and
  // the re-arm takes the place of the receive that would have met EAGAIN.
  asio::awaitable<std::error_code> wait_readable() {
    if (stopped_) co_return asio::error::operation_aborted;
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, no_throw);
    if (!ec) drained_ = false;
    co_return ec;
  }

  bool more_at_hand() const { return false; }

  // `more` lets the kernel fill whole segments across the sends instead of pushing a short one
  // after each (loopback wakes the receiver once per segment). With TCP_NODELAY on this socket
  // that is all that keeps a download in large segments. The reader sets it only when its next
  // read surely has data, never on the last chunk before a wait, so nothing is held back; and it
  // holds back only the send it is given: the next acknowledgement from the client pushes any
  // short segment left behind (send(2): MSG_MORE has the effect of TCP_CORK, tcp(7), for that one
  // call).
  //
  // The send is tried at once and awaited only when the socket is full: an asio operation that
  // completes at once still goes through the scheduler, which then polls epoll once more, and that
  // extra system call per chunk is most of the relay's own cost in a download.
  asio::awaitable<std::error_code> write(const char* data, std::size_t size, bool more) {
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

  asio::awaitable<std::error_code> flush() {
    co_return stopped_ ? asio::error::operation_aborted : std::error_code{};
  }

  // Half-closes the connection (SHUT_WR).
  asio::awaitable<std::error_code> end() {
    if (stopped_) co_return asio::error::operation_aborted;
    std::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    co_return ec;
  }

  // Wakes the relay out of its wait on this end's socket, for a move to another worker; the end
  // itself goes on as before.
  void cancel_wait() {
    std::error_code ignored;
    socket_.cancel(ignored);
  }

  void stop() {
    stopped_ = true;
    cancel_wait();
  }

 private:
  static constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

  std::tuple<std::error_code, std::size_t> took(std::error_code ec, std::size_t n) {
    if (ec == asio::error::eof) return {std::error_code{}, 0};
    // A read that did not fill the chunk has probably emptied the socket; the next read then waits
    // for readiness instead of trying at once.
    if (!ec) drained_ = n < ChunkBuffer::capacity;
    return {ec, n};
  }

  asio::ip::tcp::socket& socket_;
  // The client has usually sent its first bytes while the TLS handshake ran: read them at once.
  bool drained_ = false;
  bool stopped_ = false;
};

}  // namespace qz
