#include "tunnel/accept_loop.hpp"

#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <qzlib/logger.hpp>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/captured_log.hpp"
#include "support/net.hpp"
#include "support/output.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_client.hpp"
#include "tunnel/accept_turns.hpp"
#include "tunnel/connection_task.hpp"

namespace qz {
namespace {

asio::awaitable<void> failing_connection() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::bad_alloc();
}

asio::awaitable<void> next_connection(bool& served) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  served = true;
}

TEST(TunnelAcceptLoop, ExceptionOfAConnectionIsLoggedAtErrorAndEndsThatConnectionOnly) {
  // The logger is installed once per process, so the tasks run in a child of their own. What can
  // throw inside a real connection (memory, an OpenSSL object that cannot be made) is not within a
  // test's reach without breaking the whole process, so a task that throws stands in for it.
  test::TempDir dir;
  const auto log_file = dir.path() / "log" / "qz_tls_client.log";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 1;
    if (!qzlib::logger::init_logger(log_file, 1 << 20)) {
      asio::io_context worker;
      bool served = false;
      spawn_connection(worker, failing_connection(), {asio::ip::make_address("127.0.0.1"), 50522});
      spawn_connection(worker, next_connection(served), {asio::ip::make_address("::1"), 50523});
      try {
        worker.run();
        status = served ? 0 : 2;
      } catch (...) {
        status = 3;
      }
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the next connection did not run; 3: the exception left the worker";
  EXPECT_EQ(test::messages(test::read_file(log_file)),
            std::vector<std::string>{"ERROR connection 127.0.0.1:50522 failed: std::bad_alloc"});
}

TEST(AcceptTurns, FewWorkersAllWaitAndMoreTakeTurnsTheOneOutLongestFirst) {
  AcceptTurns few(2);
  EXPECT_TRUE(few.starts_waiting(0));
  EXPECT_TRUE(few.starts_waiting(1));
  EXPECT_EQ(few.hand_over(1), 1u);

  AcceptTurns many(AcceptTurns::waiting_at_once + 2);
  const std::size_t first_out = AcceptTurns::waiting_at_once;
  EXPECT_TRUE(many.starts_waiting(first_out - 1));
  EXPECT_FALSE(many.starts_waiting(first_out));
  // Worker 0 goes out and the first one out comes in; then worker 2 lets in the second, and the
  // next to leave lets worker 0 back in.
  EXPECT_EQ(many.hand_over(0), first_out);
  EXPECT_EQ(many.hand_over(2), first_out + 1);
  EXPECT_EQ(many.hand_over(first_out), 0u);
  EXPECT_EQ(many.hand_over(1), 2u);
}

TEST(TunnelAcceptLoop, WorkersTakingTurnsServeEveryClient) {
  // More workers than wait on the listener at once, and clients enough for each of them to take
  // several turns. The target refuses connections, so each client is served with a reset.
  constexpr std::size_t worker_count = AcceptTurns::waiting_at_once + 2;
  constexpr std::size_t clients = AcceptTurns::clients_per_turn * worker_count * 3;
  test::CapturedLog captured;
  static asio::thread_pool blocking(1);
  auto [made, upstream] = make_upstream("127.0.0.1:" + std::to_string(test::free_port()), std::nullopt,
                                        test::client_config(), blocking);
  ASSERT_FALSE(made);
  // The accept loop's own context outlives the workers', as the program's does.
  asio::io_context main;
  std::vector<std::unique_ptr<asio::io_context>> workers;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (std::size_t i = 0; i < worker_count; ++i) {
    workers.push_back(std::make_unique<asio::io_context>(1));
    guards.push_back(asio::make_work_guard(*workers.back()));
  }
  std::vector<std::thread> threads;
  for (auto& worker : workers) threads.emplace_back([&io = *worker] { io.run(); });
  asio::ip::tcp::acceptor listener(main, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = listener.local_endpoint().port();
  asio::co_spawn(main, accept_loop(listener, workers, std::make_shared<const Upstream>(std::move(upstream))),
                 asio::detached);
  std::thread main_thread([&main] { main.run(); });

  std::size_t reset = 0;
  for (std::size_t i = 0; i < clients; ++i) {
    test::TcpClient client(port, std::chrono::seconds(10));
    std::string got;
    const int how = client.read_until_end(got);
    if (how == ECONNRESET) ++reset;
    else ADD_FAILURE() << "client " << i << " ended with errno " << how << " after " << got.size() << " bytes";
  }
  EXPECT_EQ(reset, clients);

  main.stop();
  guards.clear();
  for (auto& worker : workers) worker->stop();
  main_thread.join();
  for (auto& t : threads) t.join();
  std::size_t served = 0;
  for (const auto& line : captured.lines()) served += line.text.starts_with("input connection --> ");
  EXPECT_EQ(served, clients);
}

}  // namespace
}  // namespace qz
