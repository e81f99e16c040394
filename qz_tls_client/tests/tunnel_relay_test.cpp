#include "tunnel/relay.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/certs.hpp"
#include "support/tls_server.hpp"
#include "support/tls_client.hpp"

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

}  // namespace
}  // namespace qz
