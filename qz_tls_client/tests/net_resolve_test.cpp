#include "net/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "error.hpp"

namespace qz {
namespace {

using asio::ip::tcp;

// Runs resolve_endpoint as a task on its own context, as the main task does, with a deadline.
struct Resolution {
  // The tests unpack both fields with a structured binding, so their order matters.
  Resolved result;
  bool resumed_on_caller = false;
};

Resolution resolve(const std::string& text) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::optional<Resolution> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Taken before the co_await, so it names the thread that runs the io_context.
        const auto caller = std::this_thread::get_id();
        Resolution r;
        r.result = co_await resolve_endpoint(text, pool);
        r.resumed_on_caller = std::this_thread::get_id() == caller;
        out = std::move(r);
      },
      asio::detached);
  io.run_for(std::chrono::seconds(30));
  // Waits until the pool has no work left, so nothing still runs there when the locals are
  // destroyed.
  pool.join();
  if (!out) ADD_FAILURE() << "resolving " << text << " did not finish";
  // After a timeout the caller gets an empty result with resumed_on_caller false and can go on to
  // its own checks without reading an empty optional.
  return out.value_or(Resolution{});
}

tcp::endpoint endpoint(const char* address, unsigned short port) {
  return {asio::ip::make_address(address), port};
}

TEST(NetResolve, ResolvesLiteralsAndReportsMalformedAddresses) {
  struct Case {
    const char* text;
    std::error_code error;
    std::vector<tcp::endpoint> endpoints;
  };
  const Case cases[] = {
      {"127.0.0.1:7001", {}, {endpoint("127.0.0.1", 7001)}},
      {"[::1]:7001", {}, {endpoint("::1", 7001)}},
      {"127.0.0.1", errc::invalid_socket_address, {}},
      {"127.0.0.1:70000", errc::invalid_port_value, {}},
      {"127.0.0.1:abc", errc::invalid_port_value, {}},
  };
  for (const auto& c : cases) {
    auto [result, resumed_on_caller] = resolve(c.text);
    auto& [error, endpoints] = result;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(endpoints, c.endpoints) << c.text;
    EXPECT_TRUE(resumed_on_caller) << c.text;
  }
  // A C-string interface would look up only the part before an embedded NUL.
  EXPECT_EQ(std::get<0>(resolve(std::string("localhost\0.invalid:80", 21)).result),
            std::make_error_code(std::errc::invalid_argument));
  EXPECT_EQ(describe(errc::invalid_socket_address), "invalid socket address");
  EXPECT_EQ(describe(errc::invalid_port_value), "invalid port value");
}

TEST(NetResolve, LooksUpHostNamesWithTheSystemResolver) {
  // What the system's resolver gives for localhost, in its order, is what resolve_endpoint must
  // return, each with the port of the text.
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each type, and the
  // expected list would hold duplicates.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", nullptr, &hints, &list), 0);
  std::vector<tcp::endpoint> expected;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    tcp::endpoint e;
    // Copies the raw socket address, whichever family it has, so an IPv6 scope id is kept as well.
    std::memcpy(e.data(), ai->ai_addr, ai->ai_addrlen);
    // Must follow the copy, which overwrites the port; no service was passed to getaddrinfo, so
    // the list carries none.
    e.port(7001);
    expected.push_back(e);
  }
  freeaddrinfo(list);

  auto [result, resumed_on_caller] = resolve("localhost:7001");
  auto& [error, endpoints] = result;
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(endpoints, expected);
  EXPECT_FALSE(endpoints.empty());
  for (const auto& e : endpoints) EXPECT_TRUE(e.address().is_loopback()) << e;
  EXPECT_TRUE(resumed_on_caller);
}

TEST(NetResolve, ReportsTheResolversErrorForAnUnknownHost) {
  // glibc refuses a host with a ":" that is no IPv6 address before it asks any name server
  // (res_hnok), so no query leaves the machine.
  auto [result, resumed_on_caller] = resolve("127.0.0.1:80:7001");
  auto& [error, endpoints] = result;
  EXPECT_EQ(error, std::error_code(EAI_NONAME, resolver_category()));
  EXPECT_TRUE(endpoints.empty());
  EXPECT_TRUE(resumed_on_caller);
  // The failed step is named before the resolver's own words, and the diagnostic gives a kind.
  EXPECT_EQ(describe(error), "failed to lookup address information: Name or service not known");
  EXPECT_EQ(diagnose(error), "Uncategorized: failed to lookup address information: Name or service not known");
}

}  // namespace
}  // namespace qz
