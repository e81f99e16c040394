#include "tunnel/connection_setup.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/thread_pool.hpp>

#include <cerrno>
#include <chrono>

#include "support/captured_log.hpp"
#include "error.hpp"
#include "net/endpoint.hpp"
#include "support/run_task.hpp"
#include "support/certs.hpp"
#include "support/net.hpp"
#include "support/tls_server.hpp"
#include "support/tls_client.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;
using test::CapturedLog;

// A step whose deadline a case waits for, and the bound of every other step: wide enough for a
// connect or a handshake on a loaded machine, short enough that a test that hangs ends soon.
constexpr auto expires = 100ms;
constexpr auto completes = 10s;
constexpr Deadlines unhurried{.connect = completes, .handshake = completes};

// An upstream on 127.0.0.1:`port`; the steps a case does not wait out are given all the time they
// need.
std::shared_ptr<const Upstream> target_at(std::uint16_t port, Deadlines deadlines = unhurried,
                                          const std::optional<std::string>& pin = {}) {
  // Every connect reads the address anew; a literal never reaches the pool, but the upstream names one.
  static asio::thread_pool blocking(1);
  auto [ec, upstream] =
      make_upstream("127.0.0.1:" + std::to_string(port), pin, test::client_config(), blocking, deadlines);
  EXPECT_FALSE(ec);
  return std::make_shared<const Upstream>(std::move(upstream));
}

TEST(TunnelConnectionSetup, EachStepFailsAtItsOwnDeadline) {
  // A listener whose accept queue is full drops the SYN; one that never accepts completes the TCP
  // handshake from its backlog and never answers the ClientHello.
  test::UnansweredListener unanswered;
  std::uint16_t silent_port = 0;
  const int silent = test::listen_loopback(0, silent_port);
  struct Case {
    const char* name;
    std::uint16_t port;
    Deadlines deadlines;
    SetUpFailure::Step step;
    std::error_code error;
  };
  const Case cases[] = {
      {"connect", unanswered.port(), {.connect = expires, .handshake = completes}, SetUpFailure::Step::connect,
       std::error_code(ETIMEDOUT, std::system_category())},
      {"handshake", silent_port, {.connect = completes, .handshake = expires}, SetUpFailure::Step::handshake,
       errc::tls_handshake_timed_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const auto started = std::chrono::steady_clock::now();
    auto opened = test::run_task(io, open_target_connection(*target_at(c.port, c.deadlines)));
    const auto* failure = std::get_if<SetUpFailure>(&opened);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, c.step);
    EXPECT_EQ(failure->error, c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  }
  ::close(silent);
}

// An accepted client connection for serve_connection and the test's own end of it.
struct ClientPair {
  asio::ip::tcp::socket accepted;
  asio::ip::tcp::socket client;
  asio::ip::tcp::endpoint peer;
};

ClientPair client_pair(asio::io_context& io) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  // This blocking connect completes from the listen backlog, so one thread can connect first and
  // accept afterwards.
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::endpoint peer;
  auto accepted = acceptor.accept(peer);
  return {std::move(accepted), std::move(client), peer};
}

// Serves one client whose set-up fails; the client sees its connection reset without a byte.
std::vector<CapturedLog::Line> serve_failing(std::shared_ptr<const Upstream> target) {
  asio::io_context io;
  auto [accepted, client, peer] = client_pair(io);
  CapturedLog captured;
  test::run_task(io, serve_connection(std::move(accepted), peer, std::move(target)));
  char byte;
  std::error_code ec;
  EXPECT_EQ(asio::read(client, asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::connection_reset);
  auto lines = captured.lines();
  EXPECT_EQ(lines.at(0).text, "input connection --> " + endpoint_text(peer));
  return {lines.begin() + 1, lines.end()};
}

TEST(TunnelConnectionSetup, FailedSetUpLogsOneErrorLineAndResetsTheClient) {
  constexpr auto error = spdlog::level::err;
  test::UnansweredListener unanswered;
  std::uint16_t silent_port = 0;
  const int silent = test::listen_loopback(0, silent_port);
  const auto credential = test::make_credential();
  test::TlsServer server(test::serving(credential));
  const auto closed = test::free_port();
  struct Case {
    const char* name;
    std::shared_ptr<const Upstream> target;
    std::vector<CapturedLog::Line> lines;
  };
  const Case cases[] = {
      {"refused", target_at(closed),
       {{error, "Failed to connect 127.0.0.1:" + std::to_string(closed) + ", error:Connection refused (os error 111)"}}},
      {"connect timed out", target_at(unanswered.port(), {.connect = expires, .handshake = completes}),
       {{error, "Failed to connect 127.0.0.1:" + std::to_string(unanswered.port()) +
                    ", error:Connection timed out (os error 110)"}}},
      {"handshake timed out", target_at(silent_port, {.connect = completes, .handshake = expires}),
       {{error, "Failed to connect TLS, error: tls handshake timed out"}}},
      {"another certificate pinned",
       target_at(server.port(), unhurried, cert_fingerprint(test::make_credential().der())),
       {{error, "Server certificate fingerprint is not allowed."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serve_failing(c.target), c.lines);
  }
  ::close(silent);
}

}  // namespace
}  // namespace qz
