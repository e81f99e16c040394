#include "tunnel/connection_reset.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace qz {
namespace {

using namespace std::chrono_literals;

// The first pause and the longest: a short queue to a reading client drains within a round trip,
// and a slow client is not polled more than twenty times a second.
constexpr auto first_pause = 1ms;
constexpr auto longest_pause = 50ms;

// Bytes queued on the socket that the client has not acknowledged yet. 0 also when the connection
// can carry nothing more: once a reset has closed it (TCP_CLOSE), SIOCOUTQ still reports the bytes
// between the last acknowledged and the last written, which will never go (tcp_ioctl in
// net/ipv4/tcp.c computes write_seq - snd_una whatever the queue holds).
int unacknowledged(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state == TCP_CLOSE) return 0;
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

}  // namespace

void reset_connection(asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return;
  std::error_code ignored;
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  // An explicit close: asio's destructor clears a linger option that the program set, so that it
  // cannot block, and would end the connection with a FIN.
  socket.close(ignored);
}

asio::awaitable<void> reset_connection_once_sent(asio::ip::tcp::socket& socket,
                                                 std::chrono::steady_clock::duration limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  asio::steady_timer timer(socket.get_executor());
  Clock::duration pause = first_pause;
  for (auto now = Clock::now(); socket.is_open() && unacknowledged(socket.native_handle()) > 0 && now < deadline;
       now = Clock::now()) {
    timer.expires_after(std::min(pause, deadline - now));
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
    pause = std::min<Clock::duration>(pause * 2, longest_pause);
  }
  reset_connection(socket);
}

}  // namespace qz
