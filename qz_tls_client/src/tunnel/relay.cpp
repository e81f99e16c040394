#include "tunnel/relay.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>

#include "failure.hpp"
#include "log.hpp"
#include "net/move_socket.hpp"
#include "tunnel/chunk_buffer.hpp"
#include "tunnel/connection_reset.hpp"
#include "tunnel/connection_task.hpp"
#include "tunnel/plain_side.hpp"
#include "tunnel/relay_end.hpp"
#include "tunnel/tls_side.hpp"

namespace qz {
namespace {

// The two directions of a relay: from the client to the server, and back.
enum Way : std::size_t { up = 0, down = 1 };

// Which directions are still running.
struct Ways {
  bool running[2] = {true, true};
};

// Where a direction is: running (reading or writing), at one of the two points where it holds
// nothing (waiting for its source, or pausing to let the worker's other tasks run), stopped for a
// move, or ended.
enum class Step { running, waiting, pausing, parked, ended };

// What the two directions of one relay share: its two ends, the first failure of either
// direction, after which both ends refuse every further operation, so that the other direction
// stops at its next step, and a move to another worker (tunnel/relay_spread.hpp), for which both
// directions stop at a point where they hold nothing.
class Relay {
 public:
  // Relayed bytes, both directions together, after which a direction that always finds more to
  // read lets the worker's other tasks run, and the relay looks at the spread. A pump that never
  // meets an empty source or a full destination never suspends (a coroutine that awaits one that
  // completes without waiting goes on at once), and would keep the other connections of its
  // worker, and their looks, waiting until it did. 1 MiB takes under a millisecond; turns of
  // 256 KiB cost up to a fifth more CPU per GiB with several bulk relays on a worker
  // (bench/README.md).
  static constexpr std::size_t bytes_per_turn = std::size_t{1} << 20;

  Relay(asio::ip::tcp::socket& client, TlsStream& server, RelayPlace& place, Ways ways)
      : client_(client), server_(server), place_(place) {
    for (Way way : {up, down}) step_[way] = ways.running[way] ? Step::running : Step::ended;
  }

  PlainSide& client() { return client_; }
  TlsSide& server() { return server_; }

  // Settles how a direction ended: the relay's first failure, which `ec` becomes when there is
  // none yet (stopping both ends, which wakes the other direction out of any wait on either
  // socket); no error when neither direction has failed.
  std::error_code settle(Way way, std::error_code ec) {
    step_[way] = Step::ended;
    return settle(ec);
  }
  std::error_code settle(std::error_code ec) {
    if (ec && !failure_) {
      failure_ = ec;
      client_.stop();
      server_.stop();
    }
    return failure_;
  }

  bool ended(Way way) const { return step_[way] == Step::ended; }

  // Counts a chunk written, and says when the direction's turn is over.
  bool turn_over(std::size_t bytes) {
    since_turn_ += bytes;
    if (since_turn_ < bytes_per_turn) return false;
    since_turn_ = 0;
    return true;
  }

  // Direction `way` holds nothing (it has flushed what it wrote, and waits for its source or
  // lets other tasks run) for as long as it is in `step`; it stops there when the relay moves
  // meanwhile.
  void at(Way way, Step step) { step_[way] = step; }
  bool park(Way way) {
    step_[way] = moving_ ? Step::parked : Step::running;
    return moving_;
  }

  // Direction `way`, which has just flushed what it wrote and let other tasks run, moves the
  // relay to a less busy worker when its place finds one and the other direction holds nothing
  // either: when it has ended, waits for its source or lets other tasks run. A direction that is
  // writing may wait for its peer for ever (a peer that reads only once its own writes have gone
  // through), so the relay does not stop for it and looks again later. The other direction's wait
  // is cancelled, and it stops as soon as it wakes.
  bool leave(Way way) {
    const auto to = place_.look();
    if (!to || failure_) return false;
    const Way other = way == up ? down : up;
    if (step_[other] == Step::running) return false;
    if (!place_.claim(*to)) return false;
    moving_ = true;
    step_[way] = Step::parked;
    if (step_[other] == Step::waiting) {
      if (other == up) client_.cancel_wait();
      else server_.cancel_wait();
    }
    return true;
  }

  // Whether both directions have stopped for a move, and which of them go on after it.
  bool moving() const { return moving_ && !failure_; }
  Ways parked() const {
    Ways ways;
    for (Way way : {up, down}) ways.running[way] = step_[way] == Step::parked;
    return ways;
  }

 private:
  PlainSide client_;
  TlsSide server_;
  RelayPlace& place_;
  std::error_code failure_;
  Step step_[2] = {Step::running, Step::running};
  std::size_t since_turn_ = 0;
  bool moving_ = false;
};

// One direction as a pump: read a chunk, write it, and when the reader has nothing at once, flush
// before waiting for more; at the end of the reader's data, flush and end the writer's sending
// side. The first error ends the direction. The reader keeps what it learns from each read (has
// the source run dry, is the next chunk at hand) and the writer what it holds back (records
// until a flush), so the loop needs no flags of its own.
//
// A waiting direction holds no buffer: the chunk is freed before the wait and one is taken again
// for the read that follows, so that an idle connection keeps no buffer (tunnel/chunk_buffer.hpp).
// A direction that always finds more to read flushes and lets the worker's other tasks run after
// every turn's bytes. For a move to another worker the pump stops at one of the two points where
// it holds nothing: in its wait, or in that pause.
template <RelayEnd Reader, RelayEnd Writer>
asio::awaitable<std::error_code> copy(Reader& from, Writer& to, Relay& relay, Way way) {
  // A direction that ended before a move does not run again after it.
  if (relay.ended(way)) co_return std::error_code{};
  std::optional<ChunkBuffer> chunk;
  std::error_code ec;
  std::size_t n = 0;
  for (;;) {
    if (!chunk) chunk.emplace();
    std::tie(ec, n) = from.read_at_once(*chunk);
    const bool dry = ec == asio::error::would_block;
    if (!dry) {
      if (ec || n == 0) break;
      ec = co_await to.write(chunk->data(), n, from.more_at_hand());
      if (ec) break;
      if (!relay.turn_over(n)) continue;
    }
    // Nothing to read right now, or the turn is over: push out what was written, then wait for
    // more, or let the worker's other tasks run.
    ec = co_await to.flush();
    if (ec) break;
    if (dry) {
      chunk.reset();
      relay.at(way, Step::waiting);
      ec = co_await from.wait_readable();
    } else {
      relay.at(way, Step::pausing);
      co_await asio::post(asio::use_awaitable);
    }
    if (relay.park(way) || (!dry && relay.leave(way))) {
      chunk.reset();
      co_return std::error_code{};
    }
    if (ec) break;
  }
  // The buffer goes now: the other direction may go on for long.
  chunk.reset();
  if (!ec) ec = co_await to.flush();
  if (!ec) ec = co_await to.end();
  co_return relay.settle(way, ec);
}

// Runs both directions of `relay` in its task; the directions that have ended return at once.
// Both directions run on one thread, so their steps never overlap and the TLS session needs no
// lock. Not a coroutine itself, so that the relay's frames are only those of its task and its two
// directions.
asio::awaitable<std::tuple<std::error_code, std::error_code>> both_ways(Relay& relay) {
  using namespace asio::experimental::awaitable_operators;
  return copy(relay.client(), relay.server(), relay, up) && copy(relay.server(), relay.client(), relay, down);
}

std::error_code prepare(asio::ip::tcp::socket& client, TlsStream& server) {
  std::error_code ec;
  client.non_blocking(true, ec);
  if (ec) return ec;
  // Nagle's algorithm (RFC 896) off on both connections, as stunnel, haproxy and nginx do: with
  // it, the second part of a request or answer written in two parts waits until the first is
  // acknowledged, and the receiver delays that acknowledgement (RFC 1122 section 4.2.3.2; at least
  // 40 ms on Linux, TCP_DELACK_MIN), so a client that turned Nagle off would get it back from the
  // tunnel. Bulk transfers keep their large segments through the relay's own send pattern (see
  // PlainSide::write).
  client.set_option(asio::ip::tcp::no_delay(true), ec);
  if (!ec) server.socket().set_option(asio::ip::tcp::no_delay(true), ec);
  return ec;
}

// Moves both connections to `there`, and says whether they moved. When one cannot move, both stay
// where they were, as far as they can. A connection left on the other context still works from
// here, since asio hands its completions to the executor of the task that waits; one that could
// not be registered anywhere has been closed, and `lost` says why.
bool move_connections(asio::ip::tcp::socket& client, TlsStream& server, asio::io_context& there,
                      std::error_code& lost) {
  auto& home = static_cast<asio::io_context&>(client.get_executor().context());
  std::error_code ec = move_socket(client, there);
  if (!ec) {
    ec = server.move_to(there);
    if (!ec) return true;
    (void)move_socket(client, home);
  }
  if (!client.is_open() || !server.socket().is_open()) lost = ec;
  return false;
}

// After a failure: one Error line, the server's connection closed at once, without an alert, and
// its session's memory freed while the client's socket drains, and the client told that its
// stream was cut: a reset, once it has what was already queued.
asio::awaitable<void> end_after_failure(asio::ip::tcp::socket& client, TlsStream& server, std::error_code ec) {
  QZ_ERROR("{}", relay_failure(ec));
  { const TlsStream closed = std::move(server); }
  if (client.is_open()) co_await reset_connection_once_sent(client, reset_drain_limit);
}

asio::awaitable<void> relay_task(asio::ip::tcp::socket client, TlsStream server, RelayPlace place, Ways ways);

// Moves the relay to the worker its place has claimed, where it goes on as a task of its own, and
// says whether it moved (move_connections).
bool hand_over(asio::ip::tcp::socket& client, TlsStream& server, RelayPlace& place, Ways ways, std::error_code& lost) {
  asio::io_context& there = place.context();
  if (!move_connections(client, server, there, lost)) return false;
  // The client's address names the task in the line about an exception that ends it.
  std::error_code ignored;
  const auto peer = client.remote_endpoint(ignored);
  spawn_connection(there, relay_task(std::move(client), std::move(server), std::move(place), ways), peer);
  return true;
}

// Relays the directions in `ways` on this worker, and goes on as a new task on another worker when
// the relay moves; that task then closes both connections in the end. An idle connection keeps
// this frame and those of its two directions for as long as it lasts.
asio::awaitable<void> relay_task(asio::ip::tcp::socket client, TlsStream server, RelayPlace place, Ways ways) {
  // Again after a move, where the options are already set: moves are rare.
  std::error_code ec = prepare(client, server);
  while (!ec) {
    const std::size_t here = place.worker();
    Relay relay(client, server, place, ways);
    co_await both_ways(relay);
    ec = relay.settle({});
    if (ec || !relay.moving()) break;
    ways = relay.parked();
    if (hand_over(client, server, place, ways, ec)) co_return;
    place.return_to(here);
  }
  // After an ordinary end both sockets close when this frame ends.
  if (ec) co_await end_after_failure(client, server, ec);
}

}  // namespace

asio::awaitable<std::error_code> relay(asio::ip::tcp::socket& client, TlsStream& server) {
  if (auto ec = prepare(client, server)) co_return ec;
  RelayPlace alone;
  Relay relay(client, server, alone, Ways{});
  co_await both_ways(relay);
  co_return relay.settle({});
}

asio::awaitable<void> run_relay(asio::ip::tcp::socket client, TlsStream server, RelayPlace place) {
  return relay_task(std::move(client), std::move(server), std::move(place), Ways{});
}

}  // namespace qz
