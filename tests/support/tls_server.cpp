/*
 * Provides two TLS servers for tests. TlsServer runs in the test process: serve() plays one
 * scripted behaviour on a connection with blocking calls and fills a ConnectionReport, which the
 * OpenSSL callbacks reach through the SSL's app data. The finished report moves into a queue
 * guarded by a mutex, where next_report() waits for it. OpensslServer starts the openssl command
 * as a child instead; a reader thread collects its output, from which the constructor learns the
 * port.
 */
#include "support/tls_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace qz::test {
namespace {

// Takes the oldest entry of this thread's OpenSSL error queue, which is usually the cause; later
// entries stay queued.
[[noreturn]] void fail(const std::string& what) {
  char reason[256] = "";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  throw std::runtime_error("test server: " + what + ": " + reason);
}

// The OpenSSL calls checked here report failure as zero or a negative number, so both throw.
void check(int result, const char* what) {
  if (result <= 0) fail(what);
}

// Reports the oldest queued error and drops the others, so they cannot be mistaken for the result
// of a later call on this thread. An empty queue means the transport ended without a TLS error.
std::string error_text() {
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  if (error == 0) return "connection ended";
  const char* reason = ERR_reason_error_string(error);
  return reason ? reason : "unknown error";
}

// Reads big-endian values from an extension body; a short body yields what it holds.
struct Reader {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos = 0;
  bool more(std::size_t n) const { return pos + n <= size; }
  unsigned u8() { return more(1) ? data[pos++] : 0; }
  unsigned u16() {
    // A value cut short uses up the rest of the body, so the reads after it yield 0 too instead of
    // picking up a stray byte.
    if (!more(2)) return pos = size, 0u;
    pos += 2;
    return unsigned(data[pos - 2]) << 8 | data[pos - 1];
  }
};

std::vector<std::uint16_t> u16_list(const unsigned char* data, std::size_t size, bool one_byte_length) {
  Reader in{data, size};
  const std::size_t length = one_byte_length ? in.u8() : in.u16();
  std::vector<std::uint16_t> values;
  // The announced length is cut to what the body holds. With a one-byte length of 4 in a body of
  // 5, reading starts at 1 and ends at 5, which gives two values.
  const std::size_t end = std::min(size, in.pos + length);
  while (in.pos + 2 <= end) values.push_back(static_cast<std::uint16_t>(in.u16()));
  return values;
}

// The returned pointer refers to OpenSSL's own copy of the ClientHello, so callers copy what they
// need before the callback returns.
const unsigned char* extension(SSL* ssl, unsigned type, std::size_t* size) {
  const unsigned char* data = nullptr;
  if (SSL_client_hello_get0_ext(ssl, type, &data, size) != 1) {
    *size = 0;
    return nullptr;
  }
  return data;
}

int record_client_hello(SSL* ssl, int*, void*) {
  auto* report = static_cast<ConnectionReport*>(SSL_get_app_data(ssl));
  if (report->hello) return SSL_CLIENT_HELLO_SUCCESS;  // the second one after a HelloRetryRequest
  ClientHello hello;
  int* types = nullptr;
  std::size_t count = 0;
  if (SSL_client_hello_get1_extensions_present(ssl, &types, &count) == 1) {
    hello.extensions.assign(types, types + count);
    // OpenSSL allocated this array for the caller, who has to free it once the types are copied.
    OPENSSL_free(types);
  }
  const unsigned char* data = nullptr;
  std::size_t size = SSL_client_hello_get0_ciphers(ssl, &data);
  // Each suite takes two bytes; testing i + 1 keeps an odd last byte from being read as half a
  // suite.
  for (std::size_t i = 0; i + 1 < size; i += 2) hello.cipher_suites.push_back(static_cast<std::uint16_t>(data[i] << 8 | data[i + 1]));
  if ((data = extension(ssl, TLSEXT_TYPE_supported_versions, &size))) hello.versions = u16_list(data, size, true);
  if ((data = extension(ssl, TLSEXT_TYPE_supported_groups, &size))) hello.groups = u16_list(data, size, false);
  if ((data = extension(ssl, TLSEXT_TYPE_signature_algorithms, &size)))
    hello.signature_schemes = u16_list(data, size, false);
  // The body is a one-byte count followed by one byte per mode. The end is limited to the body's
  // size, and the test for size > 0 protects the read of data[0].
  if ((data = extension(ssl, TLSEXT_TYPE_psk_kex_modes, &size)) && size > 0)
    hello.psk_modes.assign(data + 1, data + std::min<std::size_t>(size, 1 + data[0]));
  if ((data = extension(ssl, TLSEXT_TYPE_server_name, &size))) {
    Reader in{data, size};
    in.u16();  // list length
    in.u8();   // name type: host_name
    const std::size_t length = in.u16();
    // The name is recorded only when all of it is present, so a truncated extension leaves it
    // unset.
    if (in.more(length)) hello.server_name = std::string(reinterpret_cast<const char*>(data + in.pos), length);
  }
  report->hello = std::move(hello);
  return SSL_CLIENT_HELLO_SUCCESS;
}

// OpenSSL calls this for protocol messages in both directions. Only handshake messages the server
// writes count, and their first byte is the message type. A ticket sent after the handshake is
// seen as well, because the app data stays set until the SSL is freed.
void record_ticket(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* ssl, void*) {
  if (write_p && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
      static_cast<const unsigned char*>(buf)[0] == SSL3_MT_NEWSESSION_TICKET)
    static_cast<ConnectionReport*>(SSL_get_app_data(ssl))->ticket_sent = true;
}

// Loops because send() may take only part of the data. A failure ends it silently, as a client
// that has already gone is an acceptable outcome here.
void send_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
}

// Reads whatever the client sends until it ends its side (or the receive time-out passes).
void drain(int fd) {
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

// Room for the largest record's data (RFC 8446 section 5.1), so that one read takes a whole record.
constexpr std::size_t record_size = 16384;

// SSL_read returns data from at most one record, so with a buffer of record_size `n` is the size
// of that record's data. A smaller buffer would make largest_record too low.
void took(ConnectionReport& report, const char* data, int n) {
  report.received.append(data, static_cast<std::size_t>(n));
  report.largest_record = std::max(report.largest_record, static_cast<std::size_t>(n));
}

// Reads application data until the client's close_notify (true) or a failure (false).
bool read_to_end(SSL* ssl, ConnectionReport& report) {
  char buffer[record_size];
  for (;;) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n > 0) {
      took(report, buffer, n);
      continue;
    }
    // The assignment is also the return value, so the flag is set and true is returned in one
    // step.
    if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) return report.close_notify_received = true;
    report.error = error_text();
    return false;
  }
}

// Seals and opens session tickets with one key set for the whole test process, and asks OpenSSL to
// issue a fresh ticket whenever it accepts one: a ticket key callback that returns 2 on decryption
// makes the server send a NewSessionTicket in the abbreviated handshake (TLS 1.2, RFC 5077
// section 3.3) and a new ticket in TLS 1.3.
int renewing_ticket_key(SSL*, unsigned char key_name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* mac, int encrypt) {
  struct Keys {
    unsigned char name[16], aes[16], hmac[32];
  };
  // A function-local static is initialised once even when several connection threads arrive
  // together. As the keys outlive any single server, a ticket issued by one TlsServer can be
  // opened by another in the same process.
  static const Keys keys = [] {
    Keys k;
    if (RAND_bytes(k.name, sizeof k.name) != 1 || RAND_bytes(k.aes, sizeof k.aes) != 1 ||
        RAND_bytes(k.hmac, sizeof k.hmac) != 1)
      fail("ticket keys");
    return k;
  }();
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(keys.hmac), sizeof keys.hmac),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  // When sealing, the key name is written into the ticket so that the decrypting call can
  // recognise it. Each ticket gets a fresh IV, and -1 tells OpenSSL that the callback failed.
  if (encrypt) {
    std::memcpy(key_name, keys.name, sizeof keys.name);
    if (RAND_bytes(iv, 16) != 1 || EVP_EncryptInit_ex(cipher, EVP_aes_128_cbc(), nullptr, keys.aes, iv) != 1 ||
        EVP_MAC_CTX_set_params(mac, params) != 1)
      return -1;
    return 1;
  }
  if (std::memcmp(key_name, keys.name, sizeof keys.name) != 0) return 0;  // not ours: full handshake
  if (EVP_DecryptInit_ex(cipher, EVP_aes_128_cbc(), nullptr, keys.aes, iv) != 1 ||
      EVP_MAC_CTX_set_params(mac, params) != 1)
    return -1;
  return 2;
}

}  // namespace

bool ClientHello::has(int type) const {
  return std::find(extensions.begin(), extensions.end(), type) != extensions.end();
}

TlsServer::TlsServer(TlsServerOptions options) : options_(std::move(options)) {
  ctx_.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = ctx_.get();
  if (!ctx) fail("SSL_CTX_new");
  // Set before the certificates are loaded, because OpenSSL checks their keys against the security
  // level at that point and would refuse a weak one.
  if (options_.security_level >= 0) SSL_CTX_set_security_level(ctx, options_.security_level);
  check(SSL_CTX_set_min_proto_version(ctx, options_.min_version), "min version");
  check(SSL_CTX_set_max_proto_version(ctx, options_.max_version), "max version");
  if (options_.chain.empty()) throw std::invalid_argument("test server: no certificate");
  check(SSL_CTX_use_certificate(ctx, options_.chain.front().cert()), "certificate");
  check(SSL_CTX_use_PrivateKey(ctx, options_.chain.front().key()), "private key");
  for (std::size_t i = 1; i < options_.chain.size(); ++i) {
    // SSL_CTX_add_extra_chain_cert takes over the reference it is given. The extra one leaves the
    // Credential's own reference intact; without it the certificate would be freed twice.
    X509_up_ref(options_.chain[i].cert());
    check(static_cast<int>(SSL_CTX_add_extra_chain_cert(ctx, options_.chain[i].cert())), "chain certificate");
  }
  // The client has to present a certificate, but the callback accepts whichever one it sends, so
  // no client CA is needed.
  if (options_.require_client_cert)
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
  if (!options_.session_tickets) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (options_.renew_tickets) SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, renewing_ticket_key);
  // OpenSSL resumes a session only under the same context, and refuses resumption with client
  // verification when none is set. The length leaves out the terminating zero.
  static const unsigned char context[] = "qz test server";
  check(SSL_CTX_set_session_id_context(ctx, context, sizeof context - 1), "session id context");
  SSL_CTX_set_client_hello_cb(ctx, record_client_hello, nullptr);
  SSL_CTX_set_msg_callback(ctx, record_ticket);

  // Started last, since a connection may arrive at once and serve() needs the finished context.
  // The report travels inside the returned callable, which is mutable so that the report can be
  // moved into the queue instead of copied.
  server_.emplace(
      [this](int fd, int index) -> LoopbackServer::AfterClose {
        return [this, report = serve(fd, index)]() mutable {
          std::lock_guard lock(mutex_);
          reports_.push_back(std::move(report));
          reported_.notify_all();
        };
      },
      options_.port);
}

// Reports come out in the order in which they were queued, which can differ from the order of
// accepting when connections overlap. Each call removes one; if none arrives within `limit`, it
// throws.
ConnectionReport TlsServer::next_report(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!reported_.wait_for(lock, limit, [&] { return !reports_.empty(); }))
    throw std::runtime_error("test server: no connection finished in time");
  ConnectionReport report = std::move(reports_.front());
  reports_.pop_front();
  return report;
}

// Works in two stages: behaviours that spoil the handshake act on the raw socket and return early,
// while the others complete a handshake first and then exchange data. The descriptor is left open
// on all paths, for the caller to close.
ConnectionReport TlsServer::serve(int fd, int index) {
  ConnectionReport report;
  char buffer[record_size];
  const auto& stalled = options_.stalled_connections;
  // A connection whose index is listed stalls whatever the configured behaviour is, so with {0}
  // the first one hangs and the second is served normally.
  const bool stall = std::find(stalled.begin(), stalled.end(), index) != stalled.end();
  switch (stall ? Behaviour::stall : options_.behaviour) {
    case Behaviour::stall:
      // Silent for as long as the client stays: the receive timeout only wakes the loop, and the
      // destructor's shutdown() ends it.
      for (;;) {
        char sink[4096];
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        break;
      }
      return report;
    case Behaviour::close_in_handshake:
      // FIN first, then read until the client gives up, so that no unread data turns the close
      // into a reset.
      (void)::recv(fd, buffer, sizeof buffer, 0);
      ::shutdown(fd, SHUT_WR);
      drain(fd);
      return report;
    case Behaviour::close_notify_in_handshake: {
      (void)::recv(fd, buffer, sizeof buffer, 0);
      // A plaintext alert record: TLS 1.2 record version, warning level, close_notify.
      static const unsigned char alert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x00};
      send_all(fd, alert, sizeof alert);
      ::shutdown(fd, SHUT_WR);
      drain(fd);
      return report;
    }
    default: break;
  }

  SSL* ssl = SSL_new(ctx_.get());
  SSL_set_fd(ssl, fd);
  // Has to come before SSL_accept, whose callbacks write into this report. The report is a local
  // variable, so the SSL must be freed before the function returns.
  SSL_set_app_data(ssl, &report);
  // SSL_get_error looks at the thread's error queue, so a leftover entry could make a later result
  // look like a failure.
  ERR_clear_error();
  if (SSL_accept(ssl) != 1) {
    report.error = error_text();
    SSL_free(ssl);
    return report;
  }
  report.handshake_done = true;
  report.resumed = SSL_session_reused(ssl) == 1;
  report.version = SSL_version(ssl);

  switch (options_.behaviour) {
    case Behaviour::echo:
      for (;;) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n > 0) {
          took(report, buffer, n);
          // In blocking mode, without partial writes enabled, SSL_write takes the whole buffer or
          // fails, so any other count ends the echo.
          if (SSL_write(ssl, buffer, n) != n) break;
          continue;
        }
        if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) {
          report.close_notify_received = true;
          // Answers the client's close_notify with the server's own, giving an orderly end in both
          // directions.
          SSL_shutdown(ssl);
        } else {
          report.error = error_text();
        }
        break;
      }
      break;
    case Behaviour::reply_at_end:
      if (read_to_end(ssl, report)) {
        // Nothing is written when the client sent no data, so such a client sees just the
        // close_notify.
        if (!report.received.empty()) SSL_write(ssl, report.received.data(), static_cast<int>(report.received.size()));
        SSL_shutdown(ssl);
      }
      break;
    case Behaviour::greet_at_end:
      if (read_to_end(ssl, report)) {
        SSL_write(ssl, options_.greeting.data(), static_cast<int>(options_.greeting.size()));
        SSL_shutdown(ssl);
      }
      break;
    case Behaviour::greet_then_close_notify:
      SSL_write(ssl, options_.greeting.data(), static_cast<int>(options_.greeting.size()));
      SSL_shutdown(ssl);
      // close_notify ends only the server's sending direction, so what the client still sends is
      // read and recorded.
      read_to_end(ssl, report);
      break;
    case Behaviour::read_greet_then_drop:
      // The greeting is sent even when this read fails; the read just makes sure the client's
      // first data comes before it.
      if (const int n = SSL_read(ssl, buffer, sizeof buffer); n > 0) took(report, buffer, n);
      [[fallthrough]];
    case Behaviour::greet_then_drop:
      // The TCP end that follows comes without close_notify, so the client sees a truncated
      // stream. Reading on until the client finishes keeps unread data from turning the close into
      // a reset.
      SSL_write(ssl, options_.greeting.data(), static_cast<int>(options_.greeting.size()));
      ::shutdown(fd, SHUT_WR);
      read_to_end(ssl, report);
      break;
    case Behaviour::echo_then_close:
    case Behaviour::echo_then_cut_record:
      for (;;) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) {
          if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) report.close_notify_received = true;
          else report.error = error_text();
          break;
        }
        report.received.append(buffer, static_cast<std::size_t>(n));
        // Leaving here keeps close_notify_received false, so the cut record below is sent only
        // after the client has ended its side properly.
        if (SSL_write(ssl, buffer, n) != n) break;
      }
      if (report.close_notify_received && options_.behaviour == Behaviour::echo_then_cut_record) {
        // An application-data record header announcing 64 bytes, followed by 16 of them.
        static const unsigned char cut[5 + 16] = {0x17, 0x03, 0x03, 0x00, 0x40};
        send_all(fd, cut, sizeof cut);
      }
      // Closed without close_notify, as an OpenSSL server does that just frees its session.
      break;
    case Behaviour::answer_then_close: {
      // One read and one answer, then close_notify, even if the client has more to send.
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n > 0) {
        report.received.assign(buffer, static_cast<std::size_t>(n));
        SSL_write(ssl, buffer, n);
      } else if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) {
        report.close_notify_received = true;
      }
      SSL_shutdown(ssl);
      break;
    }
    case Behaviour::answer_each_request: {
      // Turns off Nagle's algorithm, which could hold back the second half of a split answer until
      // the first is acknowledged.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      for (;;) {
        char request[200];
        std::size_t have = 0;
        // Requests are exactly 200 bytes and may arrive in pieces: reads of 120 and 80 fill one. A
        // partial request at the end is dropped and not reported.
        while (have < sizeof request) {
          const int n = SSL_read(ssl, request + have, static_cast<int>(sizeof request - have));
          if (n <= 0) {
            report.close_notify_received = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
            break;
          }
          have += static_cast<std::size_t>(n);
        }
        if (have < sizeof request) break;
        report.received.append(request, have);
        const char answer[10] = {'a', 'n', 's', 'w', 'e', 'r', ' ', 'i', 's', '\n'};
        // A request starting with '2' gets its answer as two records, "answe" and then "r is" with
        // the line break, 500 microseconds apart; others get all ten bytes in one.
        if (request[0] == '2') {
          SSL_write(ssl, answer, 5);
          std::this_thread::sleep_for(std::chrono::microseconds(500));
          SSL_write(ssl, answer + 5, 5);
        } else {
          SSL_write(ssl, answer, sizeof answer);
        }
      }
      break;
    }
    default: break;
  }
  SSL_free(ssl);
  return report;
}

OpensslServer::OpensslServer(const std::vector<std::string>& arguments, const std::string& host) {
  std::signal(SIGPIPE, SIG_IGN);
  // s_server takes an IPv6 address in brackets and prints it so when it listens.
  const std::string accept = (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":";
  // Port 0 lets the kernel choose a free port, which is later read from the server's output.
  std::vector<std::string> words{"openssl", "s_server", "-accept", accept + "0"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers refer into `words`, which must stay alive and unchanged until the child has
  // been spawned.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps both original ends out of child processes. The dup2 copies at 1 and 2 do
  // not carry the flag, so they survive into openssl.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, which is why strerror is given `spawned` and not
  // errno.
  const int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error(std::string("cannot start openssl: ") + std::strerror(spawned));
  }
  pid_ = pid;
  // The reader keeps the pipe drained, so the server never blocks on its own output.
  reader_ = std::thread([this, fd = pipe_fds[0]] {
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      std::lock_guard lock(mutex_);
      output_.append(buffer, static_cast<std::size_t>(n));
      printed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // End of file means no writer is left. The marker wakes the constructor early when openssl
    // fails at start, instead of letting it wait the full ten seconds.
    output_ += "\n<exited>";
    printed_.notify_all();
  });

  std::unique_lock lock(mutex_);
  const std::string marker = "ACCEPT " + accept;
  // Waits for the line break after the address too: a read could end in the middle of the port,
  // and "401" of "40123" would parse as a valid number.
  const bool ready = printed_.wait_for(lock, std::chrono::seconds(10), [&] {
    const auto at = output_.find(marker);
    return output_.find("<exited>") != std::string::npos ||
           (at != std::string::npos && output_.find('\n', at) != std::string::npos);
  });
  const auto at = output_.find(marker);
  if (!ready || at == std::string::npos) {
    const std::string text = output_;
    // stop() joins the reader, which needs this mutex to append its last output; joining while
    // holding it would deadlock.
    lock.unlock();
    stop();
    throw std::runtime_error("openssl s_server did not start: " + text);
  }
  // stoi stops at the first character that is not a digit, so the rest of the output after the
  // port does no harm.
  port_ = static_cast<std::uint16_t>(std::stoi(output_.substr(at + marker.size())));
}

OpensslServer::~OpensslServer() { stop(); }

// The child is ended before the join, because the reader finishes only at end of file. Clearing
// pid_ makes a second call harmless: it cannot signal a process that has since been given the same
// number.
void OpensslServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (reader_.joinable()) reader_.join();
}

// Returns a copy made under the lock, as the reader thread may be appending at the same moment.
std::string OpensslServer::output() {
  std::lock_guard lock(mutex_);
  return output_;
}

}  // namespace qz::test
