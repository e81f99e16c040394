#include "tls/stream.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "error.hpp"
#include "tls/accept_any_server_cert.hpp"
#include "tls/session_store.hpp"

namespace qz {
namespace {

constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

// The socket BIO that OpenSSL writes its records into. It differs from BIO_s_socket in two ways:
// - it sends with send(2) and MSG_NOSIGNAL, where BIO_s_socket uses write(2), which raises SIGPIPE
//   when the peer has gone; a dead peer is then an EPIPE error of this one connection;
// - it gathers records and sends them together when OpenSSL or the relay flushes, or when the
//   gathered records fill the buffer. The relay flushes whenever its reader has nothing more to
//   give, so a steady stream of 8192-byte chunks leaves in few large sends instead of one send (and
//   one wake-up of the receiver) per record. OpenSSL flushes after every handshake flight and alert.
// The buffer exists only while it holds records, so an idle connection keeps none.
constexpr std::size_t gather_capacity = 64 * 1024;

struct Gathered {
  std::unique_ptr<char[]> data;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - begin; }
};

int socket_fd(BIO* bio) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  return fd;
}

// Sends straight from `data`: the result of send(2), with the BIO's retry flag set on EAGAIN.
int send_now(BIO* bio, const char* data, std::size_t length) {
  errno = 0;
  const auto sent = ::send(socket_fd(bio), data, length, MSG_NOSIGNAL);
  if (sent <= 0 && BIO_sock_should_retry(static_cast<int>(sent))) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

// Sends what is gathered. 1 when all of it left, 0 when the socket is full (retry set), -1 on an
// error (errno set).
int drain(BIO* bio, Gathered& out) {
  while (out.size() > 0) {
    const int sent = send_now(bio, out.data.get() + out.begin, out.size());
    if (sent <= 0) return BIO_should_retry(bio) ? 0 : -1;
    out.begin += static_cast<std::size_t>(sent);
  }
  out.data.reset();
  out.begin = out.end = 0;
  return 1;
}

int gather_write(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  auto& out = *static_cast<Gathered*>(BIO_get_data(bio));
  const auto n = static_cast<std::size_t>(length);
  if (out.size() + n > gather_capacity) {
    const int drained = drain(bio, out);
    if (drained < 0) return -1;
    if (drained == 0) {
      // Keep the order of the records: nothing new goes out while older records wait.
      if (out.begin > 0 && out.end + n > gather_capacity) {
        std::memmove(out.data.get(), out.data.get() + out.begin, out.size());
        out.end -= out.begin;
        out.begin = 0;
      }
      if (out.end + n > gather_capacity) {
        BIO_set_retry_write(bio);
        return -1;
      }
    }
  }
  if (out.size() == 0 && n >= gather_capacity) return send_now(bio, data, n);
  if (!out.data) out.data = std::make_unique_for_overwrite<char[]>(gather_capacity);
  std::memcpy(out.data.get() + out.end, data, n);
  out.end += n;
  return length;
}

long gather_ctrl(BIO* bio, int command, long number, void* pointer) {
  auto& out = *static_cast<Gathered*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH: {
      BIO_clear_retry_flags(bio);
      const int drained = drain(bio, out);
      return drained > 0 ? 1 : drained;
    }
    case BIO_CTRL_WPENDING: return static_cast<long>(out.size());
    default: return BIO_meth_get_ctrl(BIO_s_socket())(bio, command, number, pointer);
  }
}

int gather_create(BIO* bio) {
  // The socket BIO's own create clears the data pointer, so it runs first.
  if (BIO_meth_get_create(BIO_s_socket())(bio) != 1) return 0;
  BIO_set_data(bio, new (std::nothrow) Gathered);
  return BIO_get_data(bio) ? 1 : 0;
}

int gather_destroy(BIO* bio) {
  delete static_cast<Gathered*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return BIO_meth_get_destroy(BIO_s_socket())(bio);
}

const BIO_METHOD* socket_method() {
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "gathering socket without SIGPIPE");
    if (!m || !BIO_meth_set_write(m, gather_write) || !BIO_meth_set_read(m, BIO_meth_get_read(socket)) ||
        !BIO_meth_set_puts(m, BIO_meth_get_puts(socket)) || !BIO_meth_set_ctrl(m, gather_ctrl) ||
        !BIO_meth_set_create(m, gather_create) || !BIO_meth_set_destroy(m, gather_destroy))
      throw std::runtime_error("cannot build the socket BIO");
    return m;
  }();
  return method;
}

enum class Wait { none, read, write };

// The outcome of one OpenSSL I/O call: a result, or the readiness it waits for.
struct Attempt {
  std::error_code ec;
  std::size_t bytes = 0;
  Wait wait = Wait::none;
};

}  // namespace

struct TlsStream::State {
  // Destroyed in reverse order: the SSL object first, then the socket it writes to, then the
  // configuration whose SSL_CTX it refers to.
  std::shared_ptr<const TlsClientConfig> config;
  asio::ip::tcp::socket socket;
  SSL* ssl = nullptr;
  std::error_code broken;    // the first fatal error; OpenSSL must not be asked to send after it
  bool read_ended = false;   // the server's close_notify has arrived
  bool close_notify_sent = false;

  State(asio::ip::tcp::socket s, std::shared_ptr<const TlsClientConfig> c) : config(std::move(c)), socket(std::move(s)) {}
  ~State() { SSL_free(ssl); }

  // Turns a failed OpenSSL call into a wait or an error. `saved_errno` is errno right after the
  // call. Must run before anything else touches the thread's error queue.
  Attempt classify(int result, int saved_errno, bool in_handshake) {
    const int code = SSL_get_error(ssl, result);
    if (code == SSL_ERROR_WANT_READ) return {{}, 0, Wait::read};
    if (code == SSL_ERROR_WANT_WRITE) return {{}, 0, Wait::write};
    if (code == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      if (!in_handshake) {
        read_ended = true;
        return {};
      }
      return fail(errc::tls_handshake_alert);
    }
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    const errc eof = in_handshake ? errc::tls_handshake_eof : errc::unexpected_eof;
    if (code == SSL_ERROR_SYSCALL) {
      if (error != 0 && ERR_GET_LIB(error) == ERR_LIB_SYS) return fail({ERR_GET_REASON(error), std::system_category()});
      if (saved_errno != 0) return fail({saved_errno, std::system_category()});
      return fail(eof);
    }
    // OpenSSL 3 reports a TCP end without close_notify as this reason, where it is a truncation
    // of the stream rather than a protocol fault.
    if (ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      return fail(eof);
    if (error == 0) return fail(eof);
    return fail(tls_error(error));
  }

  // Whether a read can only wait: the session is open for reading and OpenSSL holds no received
  // bytes, decrypted or not.
  bool idle() const { return ssl && !broken && !read_ended && SSL_has_pending(ssl) == 0; }

  Attempt fail(std::error_code ec) {
    if (!broken) broken = ec;
    return {ec, 0, Wait::none};
  }

  Attempt read_once(asio::mutable_buffer buffer) {
    if (broken) return {broken};
    if (read_ended || buffer.size() == 0) return {};
    ERR_clear_error();
    errno = 0;
    std::size_t bytes = 0;
    const int result = SSL_read_ex(ssl, buffer.data(), buffer.size(), &bytes);
    const int saved_errno = errno;
    if (result == 1) return {{}, bytes};
    return classify(result, saved_errno, false);
  }

  Attempt write_once(asio::const_buffer buffer) {
    if (broken) return {broken};
    if (buffer.size() == 0) return {};
    ERR_clear_error();
    errno = 0;
    std::size_t bytes = 0;
    const int result = SSL_write_ex(ssl, buffer.data(), buffer.size(), &bytes);
    const int saved_errno = errno;
    if (result == 1) return {{}, bytes};
    return classify(result, saved_errno, false);
  }

  asio::awaitable<std::error_code> wait(Wait what) {
    auto [ec] = co_await socket.async_wait(
        what == Wait::read ? asio::socket_base::wait_read : asio::socket_base::wait_write, no_throw);
    co_return ec;
  }
};

TlsStream::TlsStream(asio::ip::tcp::socket socket, std::shared_ptr<const TlsClientConfig> config)
    : state_(std::make_unique<State>(std::move(socket), std::move(config))) {}
TlsStream::~TlsStream() = default;
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;

asio::awaitable<std::error_code> TlsStream::handshake(TlsServerName name) {
  State& s = *state_;
  if (s.ssl) co_return std::make_error_code(std::errc::operation_in_progress);
  std::error_code ec;
  s.socket.non_blocking(true, ec);
  if (ec) co_return ec;

  ERR_clear_error();
  s.ssl = SSL_new(s.config->context());
  BIO* bio = s.ssl ? BIO_new(socket_method()) : nullptr;
  if (!bio) {
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    co_return s.fail(tls_error(error)).ec;
  }
  BIO_set_fd(bio, s.socket.native_handle(), BIO_NOCLOSE);
  SSL_set_bio(s.ssl, bio, bio);

  // Server name indication carries host names only (RFC 6066 section 3 forbids IP literals).
  const auto sni = sni_name(name);
  bool named = !sni || SSL_set_tlsext_host_name(s.ssl, sni->c_str()) == 1;
  named = named && AcceptAnyServerCert::expect(s.ssl, name);
  // Ask for a stapled OCSP response; without a status callback OpenSSL keeps it unread.
  named = named && SSL_set_tlsext_status_type(s.ssl, TLSEXT_STATUSTYPE_ocsp) == 1;
  if (!named) {
    const unsigned long error = ERR_get_error();
    ERR_clear_error();
    co_return s.fail(tls_error(error)).ec;
  }
  if (SessionPtr session = s.config->sessions().take()) SSL_set_session(s.ssl, session.get());

  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int result = SSL_connect(s.ssl);
    const int saved_errno = errno;
    if (result == 1) co_return std::error_code{};
    const Attempt attempt = s.classify(result, saved_errno, true);
    if (attempt.wait == Wait::none) co_return attempt.ec;
    if (auto ec = co_await s.wait(attempt.wait)) co_return ec;
  }
}

asio::awaitable<std::error_code> TlsStream::read_after_handshake() {
  State& s = *state_;
  if (!s.ssl || !SSL_is_init_finished(s.ssl) || SSL_version(s.ssl) != TLS1_3_VERSION) co_return std::error_code{};
  // With read-ahead, the handshake's last receive may already have taken the server's next
  // records; any further receive shows in the BIO's count of bytes read. SSL_has_pending reports
  // received bytes not yet processed, such as the start of a record whose rest is still on its way.
  BIO* in = SSL_get_rbio(s.ssl);
  const bool taken_in_handshake = SSL_has_pending(s.ssl) == 1;
  const auto received_before = BIO_number_read(in);
  // Application data only ends the wait, so one byte of room is enough; the rest of its record
  // stays inside OpenSSL and goes with the connection.
  unsigned char dropped[1];
  for (;;) {
    const Attempt attempt = s.read_once(asio::buffer(dropped));
    if (attempt.wait == Wait::none) co_return attempt.ec;  // data, the server's close_notify, or a failure
    const bool heard = taken_in_handshake || BIO_number_read(in) != received_before;
    if (attempt.wait == Wait::read && heard && SSL_has_pending(s.ssl) == 0) co_return std::error_code{};
    if (auto ec = co_await s.wait(attempt.wait)) co_return ec;
  }
}

std::tuple<std::error_code, std::size_t> TlsStream::try_read(asio::mutable_buffer buffer) {
  const Attempt attempt = state_->read_once(buffer);
  if (attempt.wait != Wait::none) return {asio::error::would_block, 0};
  return {attempt.ec, attempt.bytes};
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> TlsStream::read_some(asio::mutable_buffer buffer) {
  State& s = *state_;
  // The relay comes here when its last read was short or found nothing. With read-ahead that read
  // took all the socket held, so unless OpenSSL still holds received bytes (SSL_has_pending), a
  // read now would only meet EAGAIN: wait for readiness first. Should more have arrived meanwhile,
  // the wait completes at once (asio re-arms the descriptor with EPOLL_CTL_MOD, which reports a
  // socket that is already readable).
  Wait wait = s.idle() ? Wait::read : Wait::none;
  for (;;) {
    if (wait != Wait::none) {
      // An idle connection keeps no record buffers: a read that met EAGAIN left OpenSSL's read
      // buffer allocated (about 17 KiB with read-ahead), and SSL_free_buffers gives it back when
      // it holds nothing.
      if (wait == Wait::read && s.idle()) (void)SSL_free_buffers(s.ssl);
      if (auto ec = co_await s.wait(wait)) co_return std::tuple{ec, std::size_t{0}};
    }
    // A read can need to write: SSL_read answers a TLS 1.2 server's renegotiation request with a
    // no_renegotiation alert.
    const Attempt attempt = s.read_once(buffer);
    if (attempt.wait == Wait::none) co_return std::tuple{attempt.ec, attempt.bytes};
    wait = attempt.wait;
  }
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> TlsStream::write_some(asio::const_buffer buffer) {
  State& s = *state_;
  for (;;) {
    // After WANT_WRITE OpenSSL has taken the record and expects the same call again; moving the
    // buffer between calls is allowed (SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER).
    const Attempt attempt = s.write_once(buffer);
    if (attempt.wait == Wait::none) co_return std::tuple{attempt.ec, attempt.bytes};
    if (auto ec = co_await s.wait(attempt.wait)) co_return std::tuple{ec, std::size_t{0}};
  }
}

asio::awaitable<std::error_code> TlsStream::flush() {
  State& s = *state_;
  if (!s.ssl) co_return std::error_code{};
  // After a fatal error OpenSSL must not send anything more (SSL_shutdown(3)); what it gathered
  // before is dropped with the connection.
  if (s.broken) co_return std::error_code{};
  // The BIO reports a retry until every gathered record has reached the socket.
  for (;;) {
    BIO* out = SSL_get_wbio(s.ssl);
    errno = 0;
    if (BIO_flush(out) == 1) co_return std::error_code{};
    if (!BIO_should_retry(out)) co_return std::error_code{errno ? errno : EIO, std::system_category()};
    if (auto ec = co_await s.wait(Wait::write)) co_return ec;
  }
}

asio::awaitable<std::error_code> TlsStream::shutdown_send() {
  State& s = *state_;
  // One SSL_shutdown only: it queues close_notify and sends it, returning 0 (or 1 when the
  // server's close_notify came first). A second call after that would wait for the server's
  // close_notify and fail on the data the server may still send. After WANT_WRITE the call is
  // repeated to push out the queued alert, which OpenSSL does without reading. After a fatal
  // error OpenSSL must not send anything (SSL_shutdown(3)).
  while (s.ssl && !s.broken && !s.close_notify_sent && SSL_is_init_finished(s.ssl)) {
    ERR_clear_error();
    errno = 0;
    const int result = SSL_shutdown(s.ssl);
    const int saved_errno = errno;
    if (result >= 0) {
      s.close_notify_sent = true;
      break;
    }
    const Attempt attempt = s.classify(result, saved_errno, false);
    if (attempt.wait == Wait::none) {
      if (attempt.ec) co_return attempt.ec;
      s.close_notify_sent = true;  // SSL_ERROR_ZERO_RETURN: the alert is out, the server's is in
      break;
    }
    if (auto ec = co_await s.wait(attempt.wait)) co_return ec;
  }
  if (auto ec = co_await flush()) co_return ec;
  // SSL_shutdown set up a write buffer for the alert, which OpenSSL keeps until the SSL object is
  // freed; a half-closed connection may stay open for a long time.
  if (s.ssl) (void)SSL_free_buffers(s.ssl);
  std::error_code ec;
  s.socket.shutdown(asio::socket_base::shutdown_send, ec);
  co_return ec;
}

std::optional<std::vector<Der>> TlsStream::take_peer_certificates() {
  if (!state_->ssl) return std::nullopt;
  return SentCertificates::take(state_->ssl);
}

std::optional<ServerKey> TlsStream::peer_key() const {
  if (!state_->ssl) return std::nullopt;
  return server_key(state_->ssl);
}

std::optional<std::string> TlsStream::trust_failure() const {
  if (!state_->ssl) return "no handshake";
  return AcceptAnyServerCert::trust_failure(state_->ssl);
}

bool TlsStream::pending() const { return state_->ssl && SSL_pending(state_->ssl) > 0; }

bool TlsStream::resumed() const { return state_->ssl && SSL_session_reused(state_->ssl) == 1; }

asio::ip::tcp::socket& TlsStream::socket() { return state_->socket; }

}  // namespace qz
