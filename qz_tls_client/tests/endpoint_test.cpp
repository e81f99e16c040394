/*
 * Tests address handling in three steps: the strict parser for literal socket addresses, the split
 * into host and port, and the asynchronous resolve_endpoint that takes either kind of text.
 * resolve() lets plain test code call that coroutine: it runs it on a context of its own with a
 * one-thread pool, and records the result and the thread on which it resumed.
 */
#include "command_line/endpoint.hpp"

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
using Resolved = std::tuple<std::error_code, std::vector<tcp::endpoint>>;

// Runs resolve_endpoint as a task on its own context, as the main task does, with a deadline.
struct Resolution {
  Resolved result;
  // Tells whether the coroutine went on, after the await, on the thread it started on and not on
  // the pool's.
  bool resumed_on_caller = false;
};

Resolution resolve(const std::string& text) {
  asio::io_context io;
  asio::thread_pool pool(1);
  // Stays empty if the task does not finish, which keeps a timeout apart from a lookup that
  // returned nothing.
  std::optional<Resolution> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto caller = std::this_thread::get_id();
        Resolution r;
        r.result = co_await resolve_endpoint(text, pool);
        r.resumed_on_caller = std::this_thread::get_id() == caller;
        out = std::move(r);
      },
      asio::detached);
  // Returns as soon as the task is done; the 30 seconds only bound a hang.
  io.run_for(std::chrono::seconds(30));
  pool.join();
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded and an
  // empty Resolution goes back.
  if (!out) ADD_FAILURE() << "resolving " << text << " did not finish";
  return out.value_or(Resolution{});
}

tcp::endpoint endpoint(const char* address, unsigned short port) {
  return {asio::ip::make_address(address), port};
}

TEST(Endpoint, ParsesLiteralSocketAddressesStrictly) {
  struct Case {
    const char* text;
    std::optional<tcp::endpoint> expected;
  };
  const Case cases[] = {
      {"127.0.0.1:7001", endpoint("127.0.0.1", 7001)},
      {"0.0.0.0:0", endpoint("0.0.0.0", 0)},
      {"255.255.255.255:65535", endpoint("255.255.255.255", 65535)},
      {"127.0.0.1:07001", endpoint("127.0.0.1", 7001)},
      {"[::1]:7001", endpoint("::1", 7001)},
      {"[::ffff:1.2.3.4]:80", endpoint("::ffff:1.2.3.4", 80)},
      {"[2001:db8::1]:443", endpoint("2001:db8::1", 443)},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"127.0.0.1:80 ", std::nullopt},
      {"127.0.0.01:80", std::nullopt},
      {"127.1:80", std::nullopt},
      {"256.0.0.1:80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[::1]80", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {"localhost:7001", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_socket_address(c.text), c.expected) << c.text;
  EXPECT_EQ(parse_socket_address(std::string_view("127.0.0.1\0x:80", 14)), std::nullopt);

  const auto scoped = parse_socket_address("[fe80::1%2]:80");
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->address().to_v6().scope_id(), 2u);
  EXPECT_EQ(scoped->port(), 80);
}

TEST(Endpoint, SplitsHostAndPortAtTheLastColon) {
  struct Case {
    const char* text;
    std::error_code error;
    const char* host;
    unsigned short port;
  };
  // Splitting at the last colon makes "::1:80" the host "::1" with port 80, whereas parse_target
  // stops at the first. An empty host is accepted here. The 20-digit port must be refused, not
  // wrapped into range.
  const Case cases[] = {
      {"localhost:7001", {}, "localhost", 7001},
      {"::1:80", {}, "::1", 80},
      {"example.com:0", {}, "example.com", 0},
      {":65535", {}, "", 65535},
      {"localhost", errc::invalid_socket_address, "", 0},
      {"localhost:", errc::invalid_port_value, "", 0},
      {"localhost:65536", errc::invalid_port_value, "", 0},
      {"localhost:abc", errc::invalid_port_value, "", 0},
      {"localhost:+1", errc::invalid_port_value, "", 0},
      {"localhost:99999999999999999999", errc::invalid_port_value, "", 0},
  };
  for (const auto& c : cases) {
    auto [error, target] = split_host_port(c.text);
    EXPECT_EQ(error, c.error) << c.text;
    // Rows that expect an error hold only filler for host and port.
    if (error) continue;
    EXPECT_EQ(target.host, c.host) << c.text;
    EXPECT_EQ(target.port, c.port) << c.text;
  }
}

TEST(Endpoint, ResolvesLiteralsAndReportsMalformedAddresses) {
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

TEST(Endpoint, LooksUpHostNamesWithTheSystemResolver) {
  // What the system's resolver gives for localhost, in its order, is what resolve_endpoint must
  // return, each with the port of the text.
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once per type, and the expected
  // list would hold duplicates.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", nullptr, &hints, &list), 0);
  std::vector<tcp::endpoint> expected;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    tcp::endpoint e;
    // The copied address carries port 0, because no service was asked for, so the port has to be
    // set after the copy.
    std::memcpy(e.data(), ai->ai_addr, ai->ai_addrlen);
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

TEST(Endpoint, ReportsTheResolversErrorForAnUnknownHost) {
  // Names under the reserved .invalid top-level domain never resolve (RFC 6761).
  auto [result, resumed_on_caller] = resolve("qz-no-such-host.invalid:7001");
  auto& [error, endpoints] = result;
  ASSERT_TRUE(error);
  EXPECT_TRUE(endpoints.empty());
  EXPECT_TRUE(resumed_on_caller);
  // The resolver's or the system's own error must come through, not one of the program's codes.
  EXPECT_NE(error.category(), category());
  // gai_strerror knows only getaddrinfo codes, so the text is compared just for that category.
  if (error.category() == resolver_category()) {
    EXPECT_EQ(describe(error), gai_strerror(error.value()));
  }
}

}  // namespace
}  // namespace qz
