#include "tunnel/relay.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <optional>

#include "failure.hpp"
#include "log.hpp"
#include "tunnel/chunk_buffer.hpp"
#include "tunnel/connection_reset.hpp"
#include "tunnel/plain_side.hpp"
#include "tunnel/relay_end.hpp"
#include "tunnel/tls_side.hpp"

namespace qz {
namespace {

// What the two directions of one relay share: its two ends and the first failure of either
// direction, after which both ends refuse every further operation, so that the other direction
// stops at its next step.
class Relay {
 public:
  Relay(asio::ip::tcp::socket& client, TlsStream& server) : client_(client), server_(server) {}

  PlainSide& client() { return client_; }
  TlsSide& server() { return server_; }

  // Settles how a direction ended: the relay's first failure, which `ec` becomes when there is
  // none yet (stopping both ends, which wakes the other direction out of any wait on either
  // socket); no error when neither direction has failed.
  std::error_code settle(std::error_code ec) {
    if (ec && !failure_) {
      failure_ = ec;
      client_.stop();
      server_.stop();
    }
    return failure_;
  }

 private:
  PlainSide client_;
  TlsSide server_;
  std::error_code failure_;
};

// One direction as a pump: read a chunk, write it, and when the reader has nothing at once, flush
// before waiting for more; at the end of the reader's data, flush and end the writer's sending
// side. The first error ends the direction. The reader keeps what it learns from each read (has
// the source run dry, is the next chunk at hand) and the writer what it holds back (records
// until a flush), so the loop needs no flags of its own.
//
// A waiting direction holds no buffer: the chunk is freed before the wait and one is taken again
// for the read that follows, so that an idle connection keeps no buffer (tunnel/chunk_buffer.hpp).
template <RelayEnd Reader, RelayEnd Writer>
asio::awaitable<std::error_code> copy(Reader& from, Writer& to, Relay& relay) {
  std::optional<ChunkBuffer> chunk;
  std::error_code ec;
  std::size_t n = 0;
  for (;;) {
    if (!chunk) chunk.emplace();
    std::tie(ec, n) = from.read_at_once(*chunk);
    if (ec == asio::error::would_block) {
      // Nothing to read right now: push out what was written, then wait for more.
      ec = co_await to.flush();
      if (ec) break;
      chunk.reset();
      ec = co_await from.wait_readable();
      if (ec) break;
      continue;
    }
    if (ec || n == 0) break;
    ec = co_await to.write(chunk->data(), n, from.more_at_hand());
    if (ec) break;
  }
  // The buffer goes now: the other direction may go on for long.
  chunk.reset();
  if (!ec) ec = co_await to.flush();
  if (!ec) ec = co_await to.end();
  co_return relay.settle(ec);
}

}  // namespace

asio::awaitable<std::error_code> relay(asio::ip::tcp::socket& client, TlsStream& server) {
  using namespace asio::experimental::awaitable_operators;
  std::error_code ec;
  client.non_blocking(true, ec);
  if (ec) co_return ec;
  // Nagle's algorithm (RFC 896) off on both connections, as stunnel, haproxy and nginx do: with
  // it, the second part of a request or answer written in two parts waits until the first is
  // acknowledged, and the receiver delays that acknowledgement (RFC 1122 section 4.2.3.2; at least
  // 40 ms on Linux, TCP_DELACK_MIN), so a client that turned Nagle off would get it back from the
  // tunnel. Bulk transfers keep their large segments through the relay's own send pattern (see
  // PlainSide::write).
  client.set_option(asio::ip::tcp::no_delay(true), ec);
  if (!ec) server.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return ec;
  Relay relay(client, server);
  // Both directions run in this one task on one thread, so their steps never overlap and the
  // TLS session needs no lock.
  co_await (copy(relay.client(), relay.server(), relay) && copy(relay.server(), relay.client(), relay));
  co_return relay.settle({});
}

asio::awaitable<void> run_relay(asio::ip::tcp::socket client, TlsStream server) {
  const std::error_code ec = co_await relay(client, server);
  // After an ordinary end both sockets close when this frame ends.
  if (!ec) co_return;
  QZ_ERROR("{}", relay_failure(ec));
  // The server's connection closes at once, without an alert, and its session's memory goes with
  // it while the client's socket drains.
  { const TlsStream closed = std::move(server); }
  // The client learns that its stream was cut: a reset, once it has what was already queued.
  co_await reset_connection_once_sent(client, reset_drain_limit);
}

}  // namespace qz
