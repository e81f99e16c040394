// Plain TCP helpers for end-to-end tests on 127.0.0.1: a free port, waiting for a listener to
// appear, and a blocking client whose every call has a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qz::test {

// A port that was free a moment ago on 127.0.0.1.
std::uint16_t free_port();

// A listening socket on 127.0.0.1 at `port` (0: any free port), with SO_REUSEADDR so that it can
// follow an earlier listener whose closed connections linger in TIME_WAIT, and an accept queue of
// `backlog` connections. Throws when it cannot listen; `bound` receives the port.
int listen_loopback(std::uint16_t port, std::uint16_t& bound, int backlog = 64);

// Whether some process listens on `port` (IPv4 or IPv6), read from /proc/net/tcp*, so that no
// connection has to be made to find out.
bool listening(std::uint16_t port);
// The number of connections in TIME_WAIT whose local port is `port`, from /proc/net/tcp*.
int time_wait_count(std::uint16_t port);
// How often the kernel has closed a connection at once instead of keeping it in TIME_WAIT because
// tcp_max_tw_buckets were all taken (TcpExt TCPTimeWaitOverflow in /proc/net/netstat); -1 when it
// cannot be read. Tests that fill the table (the stress test) leave it full for a minute.
long long time_wait_overflows();

// Waits until `port` is listened on; false at the deadline.
bool wait_listening(std::uint16_t port, std::chrono::milliseconds deadline);

// Waits until process `pid` accepts on `port` through its workers alone: the listener's socket is
// referred to by one descriptor per processor that the process may run on (each worker's
// duplicate) and the descriptor that bound it is closed. From then on the process's descriptor count
// is that of an idle process. False at the deadline.
bool wait_accepting(int pid, std::uint16_t port, std::chrono::milliseconds deadline);

// The ports on which process `pid` listens, found through its socket descriptors, one per socket.
std::vector<std::uint16_t> listening_ports(int pid);

// The number of open descriptors of a process.
int open_descriptors(int pid);
// One line per open descriptor of `pid`, "3 -> socket:[1234]", for a failure message.
std::string describe_descriptors(int pid);

// A listener on 127.0.0.1 whose accept queue is full and never drained, so that the kernel drops
// every further SYN and a connect to it never completes. Throws when it cannot be set up.
class UnansweredListener {
 public:
  explicit UnansweredListener(std::uint16_t port = 0);  // 0: any free port
  ~UnansweredListener();
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;  // the one connection that fills the accept queue
  std::uint16_t port_ = 0;
};

class TcpClient {
 public:
  // Connects to `host`:`port`; every later call fails once `timeout` passes without progress.
  TcpClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(20),
            const char* host = "127.0.0.1");
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends all of `data`; false on an error.
  bool send(std::string_view data);
  // Reads until the peer ends its side (true) or an error or the deadline (false).
  bool read_to_end(std::string& out);
  // Reads until the stream ends, and tells how: 0 for the peer's FIN, otherwise the errno that
  // ended it (ECONNRESET for a reset, EAGAIN at the deadline). A connect that failed tells its own
  // errno: a peer that accepts and resets at once can end the connection before connect() returns,
  // which then fails with ECONNRESET (a connect() that wakes to find its socket already closed
  // returns the socket's error, __inet_stream_connect in Linux's net/ipv4/af_inet.c).
  int read_until_end(std::string& out);
  // Reads exactly `n` bytes unless the stream ends or fails first.
  std::string read_exactly(std::size_t n);
  // Half-closes the sending side.
  void shutdown_send();
  // Closes with a reset (SO_LINGER zero) instead of a FIN.
  void reset();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int connect_error_ = 0;
};

}  // namespace qz::test
