#include "tunnel/accept_loop.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <qzlib/logger.hpp>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "support/output.hpp"
#include "support/temp_dir.hpp"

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

}  // namespace
}  // namespace qz
