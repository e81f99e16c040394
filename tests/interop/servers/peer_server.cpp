/*
 * Runs the shared server loop: the command line becomes PeerOptions, the caller's make_factory
 * turns those into a session factory, and each accepted socket goes to run_connection. That
 * function creates the session, lets serve drive it from handshake to close_notify, then closes
 * the socket and prints one report line. serve sends application data through Writer, which places
 * the key updates. Failures within a connection travel back as the text of its end= field, while
 * the byte count and hash are filled in by reference, so a failed connection still reports what
 * arrived. Connection threads share standard output, which print_mutex guards.
 */
#include "peer_server.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "peer_data.hpp"

namespace qz::interop {
namespace {

std::mutex print_mutex;

// The lock covers text and newline together, so lines from parallel connections cannot mix. The
// flush matters because output to a pipe is buffered and the reader waits for the port line.
void print(const std::string& line) {
  std::lock_guard lock(print_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

PeerOptions parse(int argc, char** argv) {
  PeerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--require-client-cert") {
      options.require_client_cert = true;
      continue;
    }
    // Checked before the name is looked at, so an unknown option in last place is reported as a
    // missing value.
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + std::string(name));
    const std::string value = argv[++i];
    // Later repeats override earlier ones. Values are matched loosely: any version other than 1.2
    // means 13, and an unrecognised mode means echo.
    if (name == "--cert") options.cert = value;
    else if (name == "--key") options.key = value;
    else if (name == "--version") options.version = value == "1.2" ? 12 : 13;
    else if (name == "--group") options.group = value;
    else if (name == "--tickets") options.tickets = std::stoi(value);
    else if (name == "--mode")
      options.mode = value == "reply_at_end" ? Mode::reply_at_end : value == "server_first" ? Mode::server_first : Mode::echo;
    else if (name == "--key-update")
      options.key_update = value == "requested" ? KeyUpdate::requested : KeyUpdate::not_requested;
    else throw std::invalid_argument("unknown option " + std::string(name));
  }
  return options;
}

// Writes `data`, with a key update before the first byte of every interval that follows one
// already written; in the modes where the server writes after the client's end, also before the
// first byte, so that the first update meets a client that has finished sending.
class Writer {
 public:
  Writer(PeerSession& session, const PeerOptions& options) : session_(session), options_(options) {}

  bool write(std::string_view data) {
    while (!data.empty()) {
      // Tested only while data remains, so a transfer that ends exactly on a boundary gets no
      // trailing update.
      if (options_.key_update != KeyUpdate::none && due()) {
        if (!session_.key_update(options_.key_update == KeyUpdate::requested)) return false;
        last_update_ = written_;
        updated_ = true;
      }
      // Cuts the write at the next boundary so that the update falls exactly there. With a 128 KiB
      // interval (131072) and 130000 bytes written, room is 1072: a 5000-byte chunk goes out as
      // 1072 bytes, an update, then 3928. Room is never 0, so the loop always advances.
      const std::size_t room = key_update_interval - written_ % key_update_interval;
      // 16384 bytes is the largest plaintext a TLS record may carry.
      const std::size_t n = std::min({data.size(), room, std::size_t{16384}});
      if (!session_.write(data.data(), n)) return false;
      written_ += n;
      data.remove_prefix(n);
    }
    return true;
  }

 private:
  bool due() const {
    // In echo mode the first update waits for a full interval; in the other modes it comes at byte
    // 0. updated_ is needed because last_update_ is 0 both before any update and after one at byte
    // 0.
    if (!updated_) return options_.mode != Mode::echo || written_ >= key_update_interval;
    return written_ - last_update_ >= key_update_interval;
  }

  PeerSession& session_;
  const PeerOptions& options_;
  std::size_t written_ = 0;
  std::size_t last_update_ = 0;
  bool updated_ = false;
};

std::string serve(PeerSession& session, const PeerOptions& options, std::size_t& received, std::uint64_t& hash) {
  if (!session.handshake()) return "error:handshake: " + session.error();
  // Both -1 (the library's default) and 0 skip this call.
  if (options.tickets > 0 && !session.send_tickets(options.tickets)) return "error:tickets: " + session.error();
  Writer writer(session, options);
  if (options.mode == Mode::server_first) {
    std::string data(transfer_size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = server_byte(i);
    if (!writer.write(data)) return "error:write: " + session.error();
    // This closes only the server's direction; the loop below still reads the client's data up to
    // its own close_notify.
    if (!session.close_notify()) return "error:close_notify: " + session.error();
  }
  std::string kept;
  char buffer[16384];
  for (;;) {
    const long n = session.read(buffer, sizeof buffer);
    if (n < 0) return "error:read: " + session.error();
    if (n == 0) break;
    const std::string_view chunk(buffer, static_cast<std::size_t>(n));
    // Counted and hashed before the echo, so the report includes a chunk whose echo failed.
    received += chunk.size();
    hash = fnv1a(hash, chunk);
    if (options.mode == Mode::echo && !writer.write(chunk)) return "error:write: " + session.error();
    if (options.mode == Mode::reply_at_end) kept.append(chunk);
  }
  if (options.mode == Mode::reply_at_end && !writer.write(kept)) return "error:write: " + session.error();
  if (options.mode != Mode::server_first && !session.close_notify()) return "error:close_notify: " + session.error();
  return "close_notify";
}

void run_connection(const SessionFactory& factory, const PeerOptions& options, int fd, int index) {
  std::size_t received = 0;
  std::uint64_t hash = fnv1a_start;
  std::string end, version = "?", resumed = "?";
  {
    // The inner scope destroys the session before the descriptor it uses is closed.
    const auto session = factory(fd);
    end = session ? serve(*session, options, received, hash) : "error:session";
    if (session) {
      version = session->version();
      resumed.assign(1, session->resumed() ? '1' : '0');
    }
  }
  if (end.rfind("error:handshake", 0) == 0) {
    // A lingering close: closing with the client's flight still unread would send a reset, which
    // can reach the client before it has read the alert that says why.
    ::shutdown(fd, SHUT_WR);
    char rest[4096];
    // Ends at the client's end of stream, on an error or when the receive timeout set at accept
    // expires.
    while (::read(fd, rest, sizeof rest) > 0) {
    }
  }
  ::close(fd);
  // Library error texts may hold newlines, and the report must stay on one line.
  for (auto& c : end)
    if (c == '\n') c = ' ';
  std::string line = "connection ";
  for (const std::string& part : {std::to_string(index), std::string(" version="), version, std::string(" resumed="),
                                  resumed, std::string(" received="), std::to_string(received),
                                  std::string(" hash="), hex64(hash), std::string(" end="), end})
    line += part;
  print(line);
}

}  // namespace

int run_peer_server(int argc, char** argv, const std::function<SessionFactory(const PeerOptions&)>& make_factory,
                    bool sequential) {
  // A client that leaves while the server writes must not end the server.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    const PeerOptions options = parse(argc, argv);
    // Built before the socket exists, so unusable credentials end the program without a port line.
    const SessionFactory factory = make_factory(options);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error(std::string("listen: ") + std::strerror(errno));
    // Printed after listen, so a client that connects at once is queued even before the first
    // accept.
    print("port " + std::to_string(ntohs(address.sin_port)));
    for (int index = 0;; ++index) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // An interrupted call or a client that left before being accepted does not stop the
        // server.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        throw std::runtime_error(std::string("accept: ") + std::strerror(errno));
      }
      // A test that fails must not leave a server blocked for ever on a silent client.
      const timeval limit{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      // Sequential mode leaves later clients in the listen backlog until this connection ends.
      // Otherwise the detached thread works on its own copies of the factory and options.
      if (sequential)
        run_connection(factory, options, fd, index);
      else
        std::thread(run_connection, factory, options, fd, index).detach();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
}

}  // namespace qz::interop
