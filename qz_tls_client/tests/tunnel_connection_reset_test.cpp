#include "tunnel/connection_reset.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/run_task.hpp"

namespace qz {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// GCC 12 with the sanitizers inlines asio's frame allocator into these coroutines and then takes
// its class-specific operator delete for a mismatch with ::operator new (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

enum class Peer { reads, reads_nothing, resets };

// What the peer read and how its reading ended.
struct Received {
  std::size_t bytes = 0;
  std::error_code end;
};

asio::awaitable<Received> read_all(tcp::socket& peer) {
  Received received;
  char buffer[65536];
  for (;;) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
    received.bytes += n;
    if (ec) {
      received.end = ec;
      co_return received;
    }
  }
}

asio::awaitable<Received> reset_while(tcp::socket& closing, tcp::socket& peer, Peer behaviour,
                                      Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  if (behaviour == Peer::reads) co_return co_await (reset_connection_once_sent(closing, limit) && read_all(peer));
  co_await reset_connection_once_sent(closing, limit);
  co_return Received{};
}

#pragma GCC diagnostic pop

TEST(TunnelConnectionReset, ResetsOnceTheQueueHasDrainedOrAtTheLimit) {
  struct Case {
    const char* name;
    Peer peer;
    Clock::duration limit;
    bool waits_out_the_limit;
  };
  const Case cases[] = {
      {"the peer reads everything, then the reset", Peer::reads, 20s, false},
      {"a peer that reads nothing is reset at the limit", Peer::reads_nothing, 300ms, true},
      {"a connection that the peer reset is not waited for", Peer::resets, 20s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    tcp::socket peer(io);
    peer.connect(acceptor.local_endpoint());
    tcp::socket closing = acceptor.accept();
    // Queue more than the peer's receive window takes, so that some stays unacknowledged.
    closing.non_blocking(true);
    const std::string chunk(65536, 'q');
    std::size_t queued = 0;
    for (std::error_code ec; !ec;) queued += closing.write_some(asio::buffer(chunk), ec);
    ASSERT_GT(queued, 0u);
    if (c.peer == Peer::resets) {
      peer.set_option(asio::socket_base::linger(true, 0));
      peer.close();
    }

    const auto started = Clock::now();
    const Received received = test::run_task(io, reset_while(closing, peer, c.peer, c.limit), 30000ms);
    const auto took = Clock::now() - started;
    EXPECT_FALSE(closing.is_open());
    EXPECT_EQ(took >= c.limit, c.waits_out_the_limit) << std::chrono::duration<double>(took).count() << " s";
    EXPECT_LT(took, c.limit + 5s);
    if (c.peer == Peer::reads) {
      EXPECT_EQ(received.bytes, queued);
      EXPECT_EQ(received.end, asio::error::connection_reset);
    }
    if (c.peer == Peer::reads_nothing) {
      // What the reset discarded never arrives; the peer's read still ends with the reset.
      const Received late = test::run_task(io, read_all(peer));
      EXPECT_LT(late.bytes, queued);
      EXPECT_EQ(late.end, asio::error::connection_reset);
    }
  }
}

}  // namespace
}  // namespace qz
