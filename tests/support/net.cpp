#include "support/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <utility>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qz::test {

// Port 0 in the zeroed address makes the kernel pick an unused port, which getsockname reads back.
// The socket is closed before returning, so nothing reserves the number: another process may take
// it before the caller binds it.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int listen_loopback(std::uint16_t port, std::uint16_t& bound, int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Linux lets a listener bind over TIME_WAIT connections only when both sides set SO_REUSEADDR.
  int on = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  // Evaluated left to right, so a failed step skips the rest. getsockname overwrites `address`
  // with the port really bound, which differs from the request when `port` is 0.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  bound = ntohs(address.sin_port);
  return fd;
}

namespace {

// One row of the kernel's TCP socket tables (/proc/net/tcp and tcp6), in their own form: the state
// in hexadecimal ("0A" listen, "06" TIME_WAIT) and the socket's inode as text.
struct TcpRow {
  std::uint16_t local_port;
  std::string state;
  std::string inode;
};

std::vector<TcpRow> tcp_rows() {
  std::vector<TcpRow> rows;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      rows.push_back({static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)), state, inode});
    }
  }
  return rows;
}

// Each open descriptor of `pid` with what it refers to ("socket:[1234]", a path; "?" when the link
// cannot be read, as for a descriptor closed meanwhile).
std::vector<std::pair<std::string, std::string>> descriptor_targets(int pid) {
  std::vector<std::pair<std::string, std::string>> targets;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_error;
    const auto target = std::filesystem::read_symlink(entry.path(), link_error);
    targets.emplace_back(entry.path().filename().string(), link_error ? "?" : target.string());
  }
  return targets;
}

// The number of sockets whose local port is `port` and whose state is `state`.
int sockets_in_state(std::uint16_t port, std::string_view state) {
  int n = 0;
  for (const auto& row : tcp_rows()) n += row.local_port == port && row.state == state;
  return n;
}

}  // namespace

bool listening(std::uint16_t port) { return sockets_in_state(port, "0A") > 0; }

int time_wait_count(std::uint16_t port) { return sockets_in_state(port, "06"); }

long long time_wait_overflows() {
  // Two "TcpExt:" lines: the counters' names, then their values in the same order.
  std::ifstream in("/proc/net/netstat");
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream fields(line);
    std::vector<std::string> values;
    for (std::string field; fields >> field;) values.push_back(field);
    if (names.empty()) {
      names = std::move(values);
      continue;
    }
    for (std::size_t i = 1; i < names.size() && i < values.size(); ++i)
      if (names[i] == "TCPTimeWaitOverflow") return std::stoll(values[i]);
    return -1;
  }
  return -1;
}

bool wait_listening(std::uint16_t port, std::chrono::milliseconds deadline) {
  // The program announces nowhere that it listens; the kernel's socket table is the event.
  auto end = std::chrono::steady_clock::now() + deadline;
  // A deadline of zero returns false without reading the table even once.
  while (std::chrono::steady_clock::now() < end) {
    if (listening(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

namespace {

// The inode of the socket that listens on `port`; empty when none does.
std::string listener_inode(std::uint16_t port) {
  for (const auto& row : tcp_rows())
    if (row.local_port == port && row.state == "0A") return row.inode;
  return {};
}

// How many descriptors of `pid` refer to the socket `inode`.
int descriptors_of_socket(int pid, const std::string& inode) {
  const std::string socket = "socket:[" + inode + "]";
  int n = 0;
  for (const auto& [name, target] : descriptor_targets(pid)) n += target == socket;
  return n;
}

}  // namespace

bool wait_accepting(int pid, std::uint16_t port, std::chrono::milliseconds deadline) {
  // The program runs one worker per processor in its affinity mask and hands each a duplicate of
  // the listener before it closes its own descriptor; the kernel shows the socket as listening
  // from the moment it was bound, before those steps.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(pid, sizeof set, &set) != 0) return false;
  const int workers = CPU_COUNT(&set);
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    // With one worker the count is one before the hand-over as well, and so is the total.
    if (const auto inode = listener_inode(port); !inode.empty() && descriptors_of_socket(pid, inode) == workers)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::uint16_t> listening_ports(int pid) {
  std::vector<std::string> inodes;
  for (const auto& [name, target] : descriptor_targets(pid))
    if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
  // Several descriptors may refer to one socket (each of the program's workers accepts through a
  // duplicate of the listener's descriptor): count each socket once.
  std::sort(inodes.begin(), inodes.end());
  inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
  std::vector<std::uint16_t> ports;
  for (const auto& row : tcp_rows())
    if (row.state == "0A" && std::find(inodes.begin(), inodes.end(), row.inode) != inodes.end())
      ports.push_back(row.local_port);
  return ports;
}

// No error code is passed here, so a process whose descriptor directory cannot be opened raises
// filesystem_error, unlike in listening_ports.
int open_descriptors(int pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

std::string describe_descriptors(int pid) {
  std::string text;
  for (const auto& [name, target] : descriptor_targets(pid)) text += name + " -> " + target + "\n";
  return text;
}

UnansweredListener::UnansweredListener(std::uint16_t port) {
  // A backlog of 0 lets one completed connection wait in the accept queue; with that one there,
  // tcp_conn_request finds the queue full and drops every later SYN.
  listener_ = listen_loopback(port, port_, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port_);

  // Non-blocking, so that connect returns at once and the poll below limits the wait to ten
  // seconds.
  filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  pollfd wait{filler_, POLLOUT, 0};
  int error = -1;
  socklen_t size = sizeof error;
  const bool started = filler_ >= 0 && (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
                                        errno == EINPROGRESS);
  // A failed connect makes the socket writable too, so SO_ERROR decides. The destructor does not
  // run when a constructor throws, hence the closing by hand.
  if (!started || ::poll(&wait, 1, 10000) != 1 ||
      ::getsockopt(filler_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
    if (filler_ >= 0) ::close(filler_);
    ::close(listener_);
    throw std::runtime_error("cannot fill the accept queue of 127.0.0.1:" + std::to_string(port_));
  }
}

UnansweredListener::~UnansweredListener() {
  ::close(filler_);
  ::close(listener_);
}

TcpClient::TcpClient(std::uint16_t port, std::chrono::milliseconds timeout, const char* host) {
  bool v6 = std::string_view(host).find(':') != std::string_view::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  if (v6) {
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    ::inet_pton(AF_INET6, host, &addr.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    connect_error_ = errno;
    ::close(fd_);
    fd_ = -1;
  }
}

TcpClient::~TcpClient() {
  if (fd_ >= 0) ::close(fd_);
}

// One send() may take only part of the data, so the view shrinks until it is empty. MSG_NOSIGNAL
// turns a write to a closed connection into an error instead of a SIGPIPE.
bool TcpClient::send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool TcpClient::read_to_end(std::string& out) { return read_until_end(out) == 0; }

int TcpClient::read_until_end(std::string& out) {
  if (fd_ < 0) return connect_error_;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0) return 0;
    if (n < 0) return errno;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// The caller recognises an early end by a result shorter than `n`.
std::string TcpClient::read_exactly(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

void TcpClient::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

void TcpClient::reset() {
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Keeps the destructor from closing the number again, when it may already belong to another
  // descriptor.
  fd_ = -1;
}

}  // namespace qz::test
