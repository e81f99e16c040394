#include "tunnel/relay.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/move_socket.hpp"
#include "support/captured_log.hpp"
#include "support/run_task.hpp"
#include "support/certs.hpp"
#include "support/tls_server.hpp"
#include "support/tls_client.hpp"
#include "tunnel/connection_task.hpp"
#include "tunnel/relay_spread.hpp"

namespace qz {
namespace {

using asio::ip::tcp;
using test::Behaviour;
using test::text_of;

constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

// GCC 12 with the sanitizers inlines asio's frame allocator into these coroutines and then takes
// its class-specific operator delete for a mismatch with ::operator new (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The local client's side of the plain connection: these play the program's user.
asio::awaitable<std::string> read_to_end(tcp::socket& peer) {
  std::string data;
  char buffer[8192];
  for (;;) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(buffer), no_throw);
    data.append(buffer, n);
    if (ec) co_return data;
  }
}

asio::awaitable<void> write_then_end(tcp::socket& peer, const std::string& data) {
  co_await asio::async_write(peer, asio::buffer(data), no_throw);
  std::error_code ignored;
  peer.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<std::string> read_exactly(tcp::socket& peer, std::size_t size) {
  std::string data(size, '\0');
  auto [ec, n] = co_await asio::async_read(peer, asio::buffer(data), no_throw);
  data.resize(n);
  co_return data;
}

const std::string& upload() {
  static const std::string data = [] {
    std::string d(1 << 20, '\0');
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 7 + i / 251);
    return d;
  }();
  return data;
}

const std::string greeting = "hello from server";

// The most data a TLS record carries (RFC 8446 section 5.1): a bulk upload fills every record.
constexpr std::size_t full_record = 16384;

struct RelayCase {
  const char* name;
  Behaviour server;
  // What the local client does; returns what it received.
  std::function<asio::awaitable<std::string>(tcp::socket&)> client;
  std::string relay_result;
  std::string client_received;
  std::string server_received;
  bool close_notify;  // whether the server saw the relay's close_notify
  std::size_t largest_record;  // the most data one record from the relay carried
};

const RelayCase relay_cases[] = {
    // The client's end becomes close_notify and a half-close; the echo server answers with its own,
    // which becomes the client's end of data, after every echoed byte.
    {"the client ends first", Behaviour::echo,
     [](tcp::socket& peer) -> asio::awaitable<std::string> {
       using namespace asio::experimental::awaitable_operators;
       co_return co_await (write_then_end(peer, upload()) && read_to_end(peer));
     },
     "ok", upload(), upload(), true, full_record},
    // The server's close_notify half-closes the client's connection while the other direction
    // goes on: the client still talks to the server after its end of data.
    {"the server ends first", Behaviour::greet_then_close_notify,
     [](tcp::socket& peer) -> asio::awaitable<std::string> {
       std::string received = co_await read_to_end(peer);
       co_await write_then_end(peer, "said after the end");
       co_return received;
     },
     "ok", greeting, "said after the end", true, 18},
    // The server's TCP end without close_notify is a truncation. The client neither sends nor ends:
    // the relay must stop its wait on the client by itself.
    {"the server fails", Behaviour::greet_then_drop,
     [](tcp::socket& peer) { return read_exactly(peer, greeting.size()); }, "unexpected end of file", greeting,
     "", false, 0},
    // A reset from the client while both directions wait: the wait on the server stops too, and
    // the server gets no close_notify, which would tell it that the client's data ended in order.
    {"the client fails", Behaviour::echo,
     [](tcp::socket& peer) -> asio::awaitable<std::string> {
       co_await asio::async_write(peer, asio::buffer(std::string("ping")), no_throw);
       std::string echoed = co_await read_exactly(peer, 4);
       peer.set_option(asio::socket_base::linger(true, 0));
       peer.close();
       co_return echoed;
     },
     "Connection reset by peer (os error 104)", "ping", "ping", false, 4},
};

// The relay's result and what the local client received.
asio::awaitable<std::tuple<std::error_code, std::string>> relay_with(tcp::socket& relayed, TlsStream& stream,
                                                                      tcp::socket& peer, const RelayCase& c) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (relay(relayed, stream) && c.client(peer));
}

// A local client that sends `data`, ends, and reads everything back.
asio::awaitable<std::string> send_all_then_read(tcp::socket& peer, const std::string& data) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (write_then_end(peer, data) && read_to_end(peer));
}

asio::awaitable<std::vector<std::string>> three_clients(std::vector<tcp::socket>& peers, const std::string& data) {
  using namespace asio::experimental::awaitable_operators;
  auto [a, b, c] = co_await (send_all_then_read(peers[0], data) && send_all_then_read(peers[1], data) &&
                             send_all_then_read(peers[2], data));
  co_return std::vector<std::string>{a, b, c};
}

#pragma GCC diagnostic pop

TEST(TunnelRelay, PassesEndsAndStopsBothDirectionsOnAFailure) {
  const auto credential = test::make_credential();
  for (const auto& c : relay_cases) {
    SCOPED_TRACE(c.name);
    test::TlsServer server(test::serving(credential, c.server));
    test::TlsClient client;
    {
      auto [stream, ec] = client.connect(server.port());
      ASSERT_EQ(text_of(ec), "ok");
      // The plain connection between the local client (`peer`) and the program (`relayed`).
      tcp::acceptor acceptor(client.io(), {asio::ip::make_address_v4("127.0.0.1"), 0});
      tcp::socket peer(client.io());
      peer.connect(acceptor.local_endpoint());
      tcp::socket relayed = acceptor.accept();

      const auto [result, received] = client.run(relay_with(relayed, stream, peer, c));
      EXPECT_EQ(text_of(result), c.relay_result);
      EXPECT_TRUE(received == c.client_received) << received.size() << " bytes: " << received.substr(0, 64);
    }
    // The relay closes neither connection; the server's report comes once the stream is gone.
    const auto report = server.next_report();
    EXPECT_TRUE(report.received == c.server_received) << report.received.size() << " bytes";
    EXPECT_EQ(report.close_notify_received, c.close_notify);
    EXPECT_EQ(report.largest_record, c.largest_record);
  }
}

// The counts of a spread over as many workers as `counts` has, each with that many bulk relays.
struct Workers {
  explicit Workers(const std::vector<std::size_t>& counts) {
    for (std::size_t i = 0; i < counts.size(); ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    spread = std::make_shared<RelaySpread>(contexts);
    for (std::size_t i = 0; i < counts.size(); ++i)
      for (std::size_t n = 0; n < counts[i]; ++n) spread->add(i);
  }
  std::vector<std::size_t> counts() const {
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < contexts.size(); ++i) all.push_back(spread->bulk_relays(i));
    return all;
  }
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::shared_ptr<RelaySpread> spread;
};

TEST(RelaySpread, ARelayMovesOnlyWhereTwoBulkRelaysFewerRun) {
  struct Case {
    const char* name;
    std::vector<std::size_t> counts;
    std::size_t from;
    std::optional<std::size_t> to;
  };
  const Case cases[] = {
      {"a worker's only bulk relay stays", {1, 0, 0}, 0, std::nullopt},
      {"a second one goes to the first idle worker after its own", {2, 0, 0}, 0, 1},
      {"the search wraps around", {0, 1, 2}, 2, 0},
      {"one fewer is not worth a move", {3, 2, 2}, 0, std::nullopt},
      {"the fewest win", {4, 2, 1, 3}, 0, 2},
      {"among equals, the first after its own", {0, 0, 3, 0}, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workers workers(c.counts);
    EXPECT_EQ(workers.spread->lighter_than(c.from), c.to);
  }

  // A claim moves one count and fails once the gap is gone, as when another relay took the place.
  Workers workers({3, 0});
  EXPECT_TRUE(workers.spread->claim(0, 1));
  EXPECT_EQ(workers.counts(), (std::vector<std::size_t>{2, 1}));
  EXPECT_FALSE(workers.spread->claim(0, 1));
  EXPECT_EQ(workers.spread->moves(), 1u);
}

TEST(RelaySpread, APlaceCountsFromItsFirstLookUntilItEnds) {
  Workers workers({0, 0});
  {
    RelayPlace first(workers.spread, 0);
    RelayPlace second(workers.spread, 0);
    EXPECT_EQ(first.look(), std::nullopt);
    EXPECT_EQ(second.look(), std::optional<std::size_t>(1));
    EXPECT_EQ(workers.counts(), (std::vector<std::size_t>{2, 0}));
    ASSERT_TRUE(second.claim(1));
    EXPECT_EQ(second.worker(), 1u);
    EXPECT_EQ(workers.counts(), (std::vector<std::size_t>{1, 1}));
    // A move that could not be made gives the place back.
    second.return_to(0);
    EXPECT_EQ(workers.counts(), (std::vector<std::size_t>{2, 0}));
    // The count goes with the place.
    RelayPlace moved(std::move(first));
    EXPECT_EQ(workers.counts(), (std::vector<std::size_t>{2, 0}));
  }
  EXPECT_EQ(workers.counts(), (std::vector<std::size_t>{0, 0}));
}

TEST(TunnelRelay, BulkRelaysOfOneWorkerSpreadToAnIdleOneWithEveryByte) {
  // Three relays start on the first of two workers, each carrying 4 MiB: the second relay to count
  // as bulk moves to the idle worker while its data flows, and every byte still arrives, with both
  // ends passed on.
  const std::string data = upload() + std::string(3 << 20, 'x') + upload().substr(0, 12345);
  struct Case {
    const char* name;
    Behaviour server;
    std::string sent;      // by each client before its end
    std::string answered;  // by the server after the client's end
  };
  const Case cases[] = {
      // The move comes while the client uploads and the other direction waits for the server.
      {"upload, then the same back", Behaviour::reply_at_end, data, data},
      // The move comes after the client's end, with only the server's direction still running.
      {"a download after the client's end", Behaviour::greet_at_end, "get", data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedLog captured;
    const auto credential = test::make_credential();
    auto options = test::serving(credential, c.server);
    options.greeting = c.answered;
    test::TlsServer server(options);
    std::vector<std::unique_ptr<asio::io_context>> workers;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (int i = 0; i < 2; ++i) {
      workers.push_back(std::make_unique<asio::io_context>(1));
      guards.push_back(asio::make_work_guard(*workers.back()));
    }
    auto spread = std::make_shared<RelaySpread>(workers);
    std::vector<std::thread> threads;
    for (auto& worker : workers) threads.emplace_back([&io = *worker] { io.run(); });

    test::TlsClient client;
    tcp::acceptor acceptor(client.io(), {asio::ip::make_address_v4("127.0.0.1"), 0});
    std::vector<tcp::socket> peers;
    for (int i = 0; i < 3; ++i) {
      auto [stream, ec] = client.connect(server.port());
      ASSERT_EQ(text_of(ec), "ok");
      peers.emplace_back(client.io());
      peers.back().connect(acceptor.local_endpoint());
      tcp::socket relayed = acceptor.accept();
      // Both connections join the first worker, where the relay runs.
      ASSERT_EQ(text_of(move_socket(relayed, *workers[0])), "ok");
      ASSERT_EQ(text_of(stream.move_to(*workers[0])), "ok");
      const auto peer = relayed.remote_endpoint();
      spawn_connection(*workers[0], run_relay(std::move(relayed), std::move(stream), RelayPlace(spread, 0)), peer);
    }
    std::vector<std::string> received;
    try {
      received = test::run_task(client.io(), three_clients(peers, c.sent), std::chrono::seconds(60));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(received.size(), 3u);
    for (const auto& got : received) EXPECT_TRUE(got == c.answered) << got.size() << " bytes";
    for (int i = 0; i < 3; ++i) {
      const auto report = server.next_report();
      EXPECT_TRUE(report.received == c.sent) << report.received.size() << " bytes";
      EXPECT_TRUE(report.close_notify_received);
    }
    EXPECT_GE(spread->moves(), 1u);

    // Once every relay has ended, on whichever worker, no count is left behind.
    guards.clear();
    auto ended = std::async(std::launch::async, [&threads] {
      for (auto& thread : threads) thread.join();
    });
    if (ended.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "a relay did not end";
      for (auto& worker : workers) worker->stop();
    }
    ended.wait();
    EXPECT_EQ(spread->bulk_relays(0), 0u);
    EXPECT_EQ(spread->bulk_relays(1), 0u);
    EXPECT_EQ(captured.lines(), std::vector<test::CapturedLog::Line>{});
  }
}

}  // namespace
}  // namespace qz
