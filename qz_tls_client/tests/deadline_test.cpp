/*
 * Drives `within` with a task that finishes at once and with a socket read that never gets its
 * byte. The first must hand back the task's own result, success or error; the second must end with
 * `expired`. A later read on the same socket then shows that the cancelled one left the stream
 * usable.
 */
#include "deadline.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>

#include <chrono>

#include "support/run_task.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;

const std::error_code expired = std::make_error_code(std::errc::timed_out);

// Waits for one byte on `socket` and reports the wait's own result.
asio::awaitable<std::error_code> read_one(asio::local::stream_protocol::socket& socket, char& byte) {
  // as_tuple delivers a failed or cancelled read as a value in `ec`; without it the error would
  // leave the coroutine as an exception.
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::experimental::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<std::error_code> finish_with(std::error_code ec) { co_return ec; }

TEST(Deadline, GivesTheOperationsResultWhenItFinishesInTime) {
  asio::io_context io;
  for (const std::error_code result : {std::error_code{}, std::make_error_code(std::errc::connection_refused)})
    EXPECT_EQ(test::run_task(io, within(1h, finish_with(result), expired)), result);
}

TEST(Deadline, CancelsTheOperationOncePastItsLimit) {
  asio::io_context io;
  asio::local::stream_protocol::socket reader(io), writer(io);
  asio::local::connect_pair(reader, writer);
  char byte = 0;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(test::run_task(io, within(20ms, read_one(reader, byte), expired)), expired);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound catches a limit that fires early, the loose upper one a read that is not ended
  // by the limit.
  EXPECT_GE(waited, 20ms);
  EXPECT_LT(waited, 5s);
  // The cancelled read took nothing: the next byte still reaches the next read.
  writer.send(asio::buffer("x", 1));
  EXPECT_EQ(test::run_task(io, within(5s, read_one(reader, byte), expired)), std::error_code{});
  EXPECT_EQ(byte, 'x');
}

}  // namespace
}  // namespace qz
