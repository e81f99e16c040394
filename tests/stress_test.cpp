// The tunnel under load through the real binary: thousands of connections held open at once while
// others come and go with random sizes, client resets and server drops. Every completed transfer
// must arrive byte-exact, every fault must end only its own connection with one Error line, and
// once the load is gone the process must hold no more descriptors than at the start and no more
// memory than after a first round of the same load.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cmath>
#include <cstdio>
#include <random>
#include <thread>

#include "support/certs.hpp"
#include "support/echo_load_server.hpp"
#include "support/net.hpp"
#include "support/output.hpp"
#include "support/proc_stats.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "identity/fingerprint.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

// Sanitizer builds keep freed memory in quarantine and shadow, so their resident size says
// nothing about leaks; their leak checker covers that instead.
constexpr bool sanitized = sizeof(QZ_SANITIZE) > 1;

constexpr int held_connections = 2000;
constexpr int churn_concurrency = 48;
constexpr std::size_t max_transfer = 1 << 20;

enum class Fault { none, client_reset, server_fin, server_reset };

struct Tally {
  int held_ok = 0;
  int held_failed = 0;
  int released_ok = 0;
  int transfers = 0;       // churn connections made
  int exact = 0;           // clean transfers that came back byte-exact
  int faulted = 0;         // transfers with an injected fault (each must log one Error line)
  int faulted_prefix = 0;  // of those, the ones whose data came back as a correct prefix
  int wrong = 0;           // clean transfers that did not come back byte-exact, or wrong prefixes
  int stalled = 0;         // transfers that hit the deadline
  int process_gone = 0;    // checks that found the program no longer running
  std::uint64_t bytes = 0;
};

class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both this process and the program (which inherits the limit) hold two descriptors per held
    // connection, plus the churn's and some to spare.
    const rlim_t needed = 2 * held_connections + 4 * churn_concurrency + 512;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < needed)
      GTEST_SKIP() << "the hard limit on open files (" << limit.rlim_max << ") is below the " << needed
                   << " this test needs; raise it with ulimit -Hn";
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    payload_.resize(2 * max_transfer);
    std::mt19937_64 random(3);
    for (auto& c : payload_) c = static_cast<char>(random());

    server_ = std::make_unique<test::EchoLoadServer>(credential_);
    port_ = test::free_port();
    // glibc gives every thread that allocates an arena of its own, up to eight per core, and each
    // arena keeps its own high-water mark: with one worker per core, the resident set after a
    // round then depends on how the round's connections fell on the workers, and on a machine with
    // many cores it drifts upward from round to round without a leak (seen on 15 cores: +12% in a
    // round after the warm-up). Two arenas (glibc's M_ARENA_MAX tunable) make the figures compare
    // the same way on every machine.
    auto launch = test::tunnel_launch(test::loopback(port_), test::loopback(server_->port()),
                                      cert_fingerprint(credential_.der()), dir_.path());
    launch.environment.emplace_back("MALLOC_ARENA_MAX", "2");
    program_ = std::make_unique<test::BackgroundProcess>(launch);
    ASSERT_TRUE(test::wait_listening(port_, 20s)) << program_->err();
    ASSERT_TRUE(test::wait_accepting(program_->pid(), port_, 20s)) << test::describe_descriptors(program_->pid());
  }

  // The expected echo of a transfer: a slice of the random payload whose first byte tells the
  // server whether to drop it, and for a drop the next three after how many bytes (somewhere in
  // the data, so that every drop happens).
  std::string transfer_data(std::mt19937_64& random, Fault fault) {
    // Sizes spread evenly over their orders of magnitude, 1 byte to 1 MiB.
    std::uniform_real_distribution<double> exponent(0, std::log(double(max_transfer)));
    const bool drop = fault == Fault::server_fin || fault == Fault::server_reset;
    const auto size = std::clamp<std::size_t>(static_cast<std::size_t>(std::exp(exponent(random))), drop ? 4 : 1,
                                              max_transfer);
    std::string data = payload_.substr(random() % max_transfer, size);
    data[0] = fault == Fault::server_fin ? 'F' : fault == Fault::server_reset ? 'R' : 'E';
    if (drop) {
      const std::size_t drop_at = 1 + random() % size;
      data[1] = static_cast<char>(drop_at >> 16);
      data[2] = static_cast<char>(drop_at >> 8);
      data[3] = static_cast<char>(drop_at);
    }
    return data;
  }

  // `operation`'s result, or false once `limit` passes.
  static asio::awaitable<bool> within(asio::awaitable<bool> operation, std::chrono::seconds limit) {
    asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
    auto result = co_await (std::move(operation) || deadline.async_wait(no_throw));
    co_return result.index() == 0 && std::get<0>(result);
  }

  asio::awaitable<bool> open_held(tcp::socket& socket) {
    auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port_}, no_throw);
    if (ec) co_return false;
    std::tie(ec, std::ignore) = co_await asio::async_write(socket, asio::buffer("Ehold", 5), no_throw);
    if (ec) co_return false;
    char echo[5];
    std::tie(ec, std::ignore) = co_await asio::async_read(socket, asio::buffer(echo), no_throw);
    co_return !ec && std::string_view(echo, 5) == "Ehold";
  }

  // Half-closes a held connection and expects its clean end with nothing more.
  static asio::awaitable<bool> release(tcp::socket& socket) {
    std::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    char rest[16];
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(rest), no_throw);
    socket.close(ec);
    co_return rec == asio::error::eof && n == 0;
  }

  asio::awaitable<void> transfer(std::mt19937_64& random, Tally& tally) {
    const unsigned roll = random() % 100;
    const Fault fault = roll < 10   ? Fault::client_reset
                        : roll < 15 ? Fault::server_fin
                        : roll < 20 ? Fault::server_reset
                                    : Fault::none;
    const std::string data = transfer_data(random, fault);
    const std::size_t reset_at = random() % (data.size() + 1);
    const unsigned chunk_seed = static_cast<unsigned>(random());
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    ++tally.transfers;
    if (fault != Fault::none) ++tally.faulted;
    std::string got;
    bool ended = false;  // the stream's end arrived (a FIN, not an error)

    auto write = [&]() -> asio::awaitable<void> {
      std::mt19937 chunks(chunk_seed);
      const std::size_t stop = fault == Fault::client_reset ? reset_at : data.size();
      for (std::size_t at = 0; at < stop;) {
        const std::size_t n = std::min<std::size_t>(stop - at, 1 + chunks() % 65536);
        auto [ec, m] = co_await asio::async_write(socket, asio::buffer(data.data() + at, n), no_throw);
        if (ec) co_return;
        at += m;
      }
      std::error_code ignored;
      if (fault == Fault::client_reset) {
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
      } else if (fault != Fault::server_fin) {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
      }
      // A client facing a server's TCP end keeps its own side open until that end arrives: the
      // end then cuts the client's stream, where after the client's end it would only be the
      // server's way of closing, and no error.
    };
    auto read = [&]() -> asio::awaitable<void> {
      std::vector<char> buffer(65536);
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), no_throw);
        got.append(buffer.data(), n);
        if (ec) {
          ended = ec == asio::error::eof;
          co_return;
        }
      }
    };
    auto run = [&]() -> asio::awaitable<void> {
      auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port_}, no_throw);
      if (ec) co_return;
      co_await (write() && read());
    };
    asio::steady_timer deadline(executor, 60s);
    auto outcome = co_await (run() || deadline.async_wait(no_throw));
    if (outcome.index() == 1) {
      ++tally.stalled;
      co_return;
    }
    tally.bytes += got.size();
    if (fault == Fault::none) {
      if (ended && got == data) ++tally.exact;
      else ++tally.wrong;
    } else if (fault != Fault::client_reset) {
      if (got.size() <= data.size() && data.compare(0, got.size(), got) == 0) ++tally.faulted_prefix;
      else ++tally.wrong;
    }
  }

  // One round: `held_connections` opened and kept open while transfers come and go for
  // `churn`, then all released.
  Tally round(std::chrono::seconds churn) {
    Tally tally;
    asio::io_context ctx(1);
    std::vector<tcp::socket> held;
    for (int i = 0; i < held_connections; ++i) held.emplace_back(ctx);
    bool loaded = false;

    auto watch = [&]() -> asio::awaitable<void> {
      asio::steady_timer tick(ctx);
      while (!loaded) {
        if (!test::running(program_->pid())) ++tally.process_gone;
        peak_descriptors_ = std::max(peak_descriptors_, test::open_descriptors(program_->pid()));
        peak_resident_ = std::max(peak_resident_, test::resident_bytes(program_->pid()));
        tick.expires_after(250ms);
        co_await tick.async_wait(no_throw);
      }
    };
    auto load = [&]() -> asio::awaitable<void> {
      // Opened by a few dozen at a time so that the listener's backlog never overflows.
      auto opener = [&](int first) -> asio::awaitable<void> {
        for (int i = first; i < held_connections; i += 50) {
          if (co_await within(open_held(held[i]), 60s)) ++tally.held_ok;
          else ++tally.held_failed;
        }
      };
      {
        auto all = opener(0);
        for (int first = 1; first < 50; ++first) all = std::move(all) && opener(first);
        co_await std::move(all);
      }
      const auto stop = std::chrono::steady_clock::now() + churn;
      auto churner = [&](std::uint64_t seed) -> asio::awaitable<void> {
        std::mt19937_64 random(seed);
        while (std::chrono::steady_clock::now() < stop) co_await transfer(random, tally);
      };
      {
        auto all = churner(++seed_);
        for (int i = 1; i < churn_concurrency; ++i) all = std::move(all) && churner(++seed_);
        co_await std::move(all);
      }
      for (auto& socket : held)
        if (co_await within(release(socket), 60s)) ++tally.released_ok;
      loaded = true;
    };
    asio::co_spawn(ctx, watch(), asio::detached);
    asio::co_spawn(ctx, load(), asio::detached);
    ctx.run();
    return tally;
  }

  // Waits for the program's descriptors to come back to `count` after the load; the last figure.
  int settle(int count) {
    int now = 0;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      now = test::open_descriptors(program_->pid());
      if (now == count) break;
      std::this_thread::sleep_for(50ms);
    }
    return now;
  }

  void report(const char* name, const Tally& t) {
    std::printf(
        "%s: held %d ok / %d failed, released %d; %d transfers (%d exact, %d faulted of which %d server drops "
        "with a correct prefix), %d wrong, %d stalled, %.1f MB echoed\n",
        name, t.held_ok, t.held_failed, t.released_ok, t.transfers, t.exact, t.faulted, t.faulted_prefix, t.wrong,
        t.stalled, double(t.bytes) / 1e6);
  }

  void expect_sound(const Tally& t) {
    EXPECT_EQ(t.held_ok, held_connections);
    EXPECT_EQ(t.released_ok, held_connections);
    EXPECT_EQ(t.wrong, 0);
    EXPECT_EQ(t.stalled, 0);
    EXPECT_EQ(t.process_gone, 0);
    EXPECT_GT(t.exact, 0);
    EXPECT_GT(t.faulted, 0);
  }

  test::TempDir dir_;
  test::Credential credential_ = test::make_credential();
  std::unique_ptr<test::EchoLoadServer> server_;
  std::unique_ptr<test::BackgroundProcess> program_;
  std::uint16_t port_ = 0;
  std::string payload_;
  std::uint64_t seed_ = 0;
  int peak_descriptors_ = 0;
  long long peak_resident_ = 0;
  int warm_up_rounds_ = 0;
};

TEST_F(Stress, ThousandsHeldWhileOthersChurnLeaveNothingBehind) {
  const int start_descriptors = test::open_descriptors(program_->pid());
  const long long start_resident = test::resident_bytes(program_->pid());

  // Shorter rounds first: glibc keeps the memory that the held connections' sessions and buffers
  // freed in its per-thread arenas, and the holes those leave take some rounds to settle (seen on
  // 2 cores: +12% after the second round, +2% after the third, then flat, while the heap in use
  // after the load stays under 3 MB; with one arena per worker, a machine with more cores takes
  // more rounds). The warm-up goes on until a round grows the resident set by less than 3%, at
  // most six rounds. A leak grows with every round instead, and the main round, three times as
  // long, shows it.
  Tally warm_up;
  long long warm_resident = start_resident;
  for (int i = 0; i < 6; ++i) {
    const Tally t = round(6s);
    report("warm-up", t);
    expect_sound(t);
    EXPECT_EQ(settle(start_descriptors), start_descriptors);
    warm_up.transfers += t.transfers;
    warm_up.faulted += t.faulted;
    ++warm_up_rounds_;
    const long long now = test::resident_bytes(program_->pid());
    const bool settled = i >= 1 && now < warm_resident + warm_resident * 3 / 100;
    warm_resident = now;
    if (settled) break;
  }

  const Tally main = round(20s);
  report("main", main);
  expect_sound(main);
  EXPECT_EQ(settle(start_descriptors), start_descriptors);
  const long long end_resident = test::resident_bytes(program_->pid());
  ASSERT_TRUE(test::running(program_->pid()));

  std::printf("descriptors: %d at start, %d at the peak, %d after the load\n", start_descriptors, peak_descriptors_,
              test::open_descriptors(program_->pid()));
  std::printf("resident memory: %.1f MB at start, %.1f MB at the peak, %.1f MB after warm-up, %.1f MB after the load\n",
              double(start_resident) / 1e6, double(peak_resident_) / 1e6, double(warm_resident) / 1e6,
              double(end_resident) / 1e6);
  EXPECT_GE(peak_descriptors_, start_descriptors + 2 * held_connections);
  if (sanitized)
    std::printf("resident memory not compared: sanitizer build (%s)\n", QZ_SANITIZE);
  else
    EXPECT_LE(end_resident, warm_resident + warm_resident / 10);

  // Every connection was announced, and exactly the faulted ones logged an Error line: one each.
  const int connections = (warm_up_rounds_ + 1) * held_connections + warm_up.transfers + main.transfers;
  for (auto end = std::chrono::steady_clock::now() + 10s;
       test::occurrences(program_->out(), "INFO input connection --> ") < connections &&
       std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  const std::string out = program_->out();
  EXPECT_EQ(test::occurrences(out, "INFO input connection --> "), connections);
  EXPECT_EQ(test::occurrences(out, "--ERROR "), warm_up.faulted + main.faulted);
  std::string unexpected;
  for (const auto& line : test::lines_of(out)) {
    if (line.find("--ERROR ") == std::string::npos) continue;
    if (!line.ends_with("--ERROR unexpected end of file") &&
        !line.ends_with("--ERROR Connection reset by peer (os error 104)") &&
        !line.ends_with("--ERROR Broken pipe (os error 32)") &&
        // A reset that arrives just before the relay half-closes that side fails the shutdown.
        !line.ends_with("--ERROR Transport endpoint is not connected (os error 107)"))
      unexpected += line + "\n";
  }
  EXPECT_EQ(unexpected, "");
}

}  // namespace
}  // namespace qz
