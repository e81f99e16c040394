#include "tunnel/relay.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <optional>

#include "error.hpp"
#include "failure.hpp"
#include "log.hpp"
#include "tunnel/chunk_buffer.hpp"

namespace qz {
namespace {

using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t chunk_size = ChunkBuffer::capacity;
using Next = TlsStream::Next;

// The local plain connection seen through the same operations as the TLS stream.
class PlainSide {
 public:
  explicit PlainSide(asio::ip::tcp::socket& socket) : socket_(socket) {}

  // The client has usually sent its first bytes while the TLS handshake ran: read them at once.
  static constexpr bool starts_drained = false;

  // Non-blocking read; asio reports a drained socket as would_block because the socket is in
  // non-blocking mode.
  std::tuple<std::error_code, std::size_t> try_read(asio::mutable_buffer buffer) {
    std::error_code ec;
    std::size_t n = socket_.read_some(buffer, ec);
    return end_of_stream(ec, n);
  }
  // Waits for readiness with no buffer. asio re-arms the descriptor (EPOLL_CTL_MOD), which reports
  // a socket that is already readable, so data that arrived while the relay was busy elsewhere is
  // not missed; the re-arm takes the place of the receive that would have met EAGAIN.
  asio::awaitable<std::error_code> wait_readable() {
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, as_tuple(asio::use_awaitable));
    co_return ec;
  }
  // `more` says that the next chunk is already at hand: MSG_MORE lets the kernel fill whole
  // segments across the sends instead of pushing a short one after each (loopback wakes the
  // receiver once per segment). With TCP_NODELAY on this socket that is all that keeps a download
  // in large segments. It is never set on the last chunk before a wait, so nothing is held back;
  // and it holds back only the send it is given: the next acknowledgement from the client pushes
  // any short segment left behind (Linux keeps MSG_MORE for that one send).
  //
  // The send is tried at once and awaited only when the socket is full: an asio operation that
  // completes at once still goes through the scheduler, which then polls epoll once more, and that
  // extra system call per chunk is most of the relay's own cost in a download.
  asio::awaitable<std::tuple<std::error_code, std::size_t>> write_some(asio::const_buffer buffer, bool more) {
    for (;;) {
      std::error_code ec;
      const std::size_t n = socket_.send(buffer, more ? MSG_MORE : 0, ec);
      if (ec != asio::error::would_block) co_return std::tuple{ec, n};
      std::tie(ec) = co_await socket_.async_wait(asio::socket_base::wait_write, as_tuple(asio::use_awaitable));
      if (ec) co_return std::tuple{ec, std::size_t{0}};
    }
  }
  // Whether more is at hand is not known before the next read; a full chunk makes the relay try
  // that read at once.
  Next next(bool) { return Next::unknown; }
  // A plain TCP socket holds nothing back.
  asio::awaitable<std::error_code> flush() { co_return std::error_code{}; }
  asio::awaitable<std::error_code> shutdown_send() {
    std::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    co_return ec;
  }
  void cancel() {
    std::error_code ignored;
    socket_.cancel(ignored);
  }

 private:
  static std::tuple<std::error_code, std::size_t> end_of_stream(std::error_code ec, std::size_t n) {
    if (ec == asio::error::eof) return {std::error_code{}, 0};
    return {ec, n};
  }
  asio::ip::tcp::socket& socket_;
};

// The TLS connection; its operations are the stream's own.
class TlsSide {
 public:
  explicit TlsSide(TlsStream& stream) : stream_(stream) {}

  // The handshake's last receive took what the server had sent; the stream's read waits for
  // readiness first unless OpenSSL already holds received bytes.
  static constexpr bool starts_drained = true;
  std::tuple<std::error_code, std::size_t> try_read(asio::mutable_buffer buffer) { return stream_.try_read(buffer); }
  asio::awaitable<std::error_code> wait_readable() { return stream_.wait_readable(); }
  asio::awaitable<std::tuple<std::error_code, std::size_t>> write_some(asio::const_buffer buffer, bool) {
    return stream_.write_some(buffer);
  }
  Next next(bool full_chunk) { return stream_.peek(full_chunk); }
  asio::awaitable<std::error_code> flush() { return stream_.flush(); }
  asio::awaitable<std::error_code> shutdown_send() { return stream_.shutdown_send(); }
  void cancel() {
    std::error_code ignored;
    stream_.socket().cancel(ignored);
  }

 private:
  TlsStream& stream_;
};

// What the two directions of one relay share: the first error, after which the other direction
// stops where it stands.
struct RelayState {
  PlainSide client;
  TlsSide server;
  std::error_code failure;

  // Records the first error and wakes the other direction out of any wait on either socket.
  std::error_code fail(std::error_code ec) {
    if (!failure) {
      failure = ec;
      client.cancel();
      server.cancel();
    }
    return failure;
  }
};

// One direction: reads until its reader ends, writing every chunk completely before the next read,
// then flushes and shuts down the writer's sending side.
template <class Reader, class Writer>
asio::awaitable<std::error_code> copy(Reader& reader, Writer& writer, RelayState& state) {
  std::optional<ChunkBuffer> buffer;
  bool flush_needed = false;
  bool drained = Reader::starts_drained;
  for (;;) {
    // The other direction may have failed before this one began to wait, when its cancellation
    // found nothing to cancel: stop here rather than wait on a peer that may never send again.
    if (state.failure) co_return state.failure;
    std::error_code ec;
    std::size_t n = 0;
    if (!drained) {
      if (!buffer) buffer.emplace();
      std::tie(ec, n) = reader.try_read(asio::buffer(buffer->data(), chunk_size));
      if (ec == asio::error::would_block) drained = true;
    }
    if (drained) {
      // Nothing to read right now: push out what was written before waiting for more.
      if (flush_needed) {
        ec = co_await writer.flush();
        if (state.failure) co_return state.failure;
        if (ec) co_return state.fail(ec);
        flush_needed = false;
      }
      // A waiting direction holds no buffer: the slot goes back to the pool, so that an idle
      // connection keeps no resident buffer page, and a buffer is taken again for the read, which
      // is the try_read above.
      buffer.reset();
      ec = co_await reader.wait_readable();
      if (state.failure) co_return state.failure;
      if (ec) co_return state.fail(ec);
      drained = false;
      continue;
    }
    if (state.failure) co_return state.failure;
    if (ec) co_return state.fail(ec);
    if (n == 0) break;
    buffer->mark_used(n);
    // A read that did not fill the buffer has probably emptied the source; the next read then
    // waits for readiness instead of trying at once.
    drained = n < chunk_size;
    // Whether the next chunk is already at hand, so that the writer may hold this one for a fuller
    // segment. The TLS reader finds out by decrypting the next record ahead, which takes from the
    // socket only what the next read would have taken, and tells whether the socket is empty.
    const Next next = reader.next(!drained);
    if (next != Next::unknown) drained = next == Next::wait;
    const bool more = next == Next::data;
    for (std::size_t written = 0; written < n;) {
      auto [wec, m] = co_await writer.write_some(asio::buffer(buffer->data() + written, n - written), more);
      if (state.failure) co_return state.failure;
      if (wec) co_return state.fail(wec);
      if (m == 0) co_return state.fail(errc::write_zero);
      written += m;
      flush_needed = true;
    }
  }
  buffer.reset();
  if (auto ec = co_await writer.flush()) co_return state.fail(ec);
  if (state.failure) co_return state.failure;
  if (auto ec = co_await writer.shutdown_send()) co_return state.fail(ec);
  co_return state.failure;
}

}  // namespace

asio::awaitable<std::error_code> relay(asio::ip::tcp::socket& client, TlsStream& server) {
  std::error_code ec;
  client.non_blocking(true, ec);
  if (ec) co_return ec;
  // Nagle's algorithm off on both connections, as stunnel, haproxy and nginx do: with it, the
  // second part of a request or answer written in two parts waits until the first is
  // acknowledged, and the receiver delays that acknowledgement (about 40 ms on Linux), so a
  // client that turned Nagle off would get it back from the tunnel. Bulk transfers keep their
  // large segments through the relay's own send pattern (see PlainSide::write_some).
  client.set_option(asio::ip::tcp::no_delay(true), ec);
  if (!ec) server.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return ec;
  RelayState state{PlainSide(client), TlsSide(server), {}};
  // Both directions run in this one task on one thread, so their steps never overlap and the
  // TLS session needs no lock.
  co_await (copy(state.client, state.server, state) && copy(state.server, state.client, state));
  co_return state.failure;
}

asio::awaitable<void> run_relay(asio::ip::tcp::socket client, TlsStream server) {
  if (auto ec = co_await relay(client, server)) QZ_ERROR("{}", relay_failure(ec));
  // Both sockets close when this frame ends; no alert is sent at this point.
}

}  // namespace qz
