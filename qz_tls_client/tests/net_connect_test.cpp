/*
 * Gives `connect_first` lists of loopback endpoints that accept, refuse or never answer, and
 * checks the error, the time taken and the state of the returned socket. A refusal moves on to the
 * next address, but the time limit is shared by the whole list.
 */
#include "net/connect.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "error.hpp"
#include "support/run_task.hpp"
#include "support/net.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

tcp::endpoint loopback(std::uint16_t port) { return {asio::ip::make_address_v4("127.0.0.1"), port}; }

TEST(NetConnect, TriesEachAddressInTurnWithinOneLimitForAll) {
  std::uint16_t open_port = 0;
  const int listener = test::listen_loopback(0, open_port);
  const auto closed = loopback(test::free_port());
  const auto open = loopback(open_port);
  test::UnansweredListener unanswered;
  const auto silent = loopback(unanswered.port());
  const std::error_code refused = asio::error::connection_refused;
  // Error codes are equal only if value and category both match, so the system category is part of
  // what is expected here.
  const std::error_code timed_out(ETIMEDOUT, std::system_category());
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> addresses;
    std::error_code error;
  };
  const Case cases[] = {
      {"the first that answers", {closed, open}, {}},
      {"the first one answers", {open, closed}, {}},
      {"every one refused", {closed, closed}, refused},
      {"none at all", {}, errc::no_addresses},
      // The limit covers every attempt together: the silent first address uses it up.
      {"a silent address", {silent, open}, timed_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    const auto started = std::chrono::steady_clock::now();
    auto [ec, socket] = test::run_task(io, connect_first(c.addresses, 200ms));
    EXPECT_EQ(ec, c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // An error must come with a closed socket and success with an open one.
    EXPECT_EQ(socket.is_open(), !ec);
    if (!ec) {
      // Holds in both orders of the list, as `open` is the only endpoint that can answer.
      EXPECT_EQ(socket.remote_endpoint(), open);
    }
  }
  ::close(listener);
}

}  // namespace
}  // namespace qz
