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
//   one wake-up of the receiver) per record. That is why uploads cost this program about as little
//   CPU per byte as nginx (measured: 2.41 -> 1.82 CPU-s/GiB on one upload, together with OpenSSL's
//   read-ahead). OpenSSL flushes after every handshake flight and alert.
// Gathering never holds records back for long: the relay flushes before it waits, and the stream
// hands whatever is still gathered to the socket before the socket closes (see
// TlsStream::State::~State), so the wire carries every record that was produced, as if each write
// had gone straight through.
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
  bool socket_drained = false;  // the last read found the socket empty (SSL_ERROR_WANT_READ)
  bool read_wants_write = false;  // the last read needs the socket writable (SSL_ERROR_WANT_WRITE)

  State(asio::ip::tcp::socket s, std::shared_ptr<const TlsClientConfig> c) : config(std::move(c)), socket(std::move(s)) {}
  ~State() {
    // However the connection ends (an error in either direction, or the runtime going away), the
    // records that were already produced are handed to the socket before it closes, as far as it
    // takes them without waiting, so that the gathering above loses nothing that a plain socket
    // BIO would have sent. Nothing new is asked of OpenSSL here.
    if (ssl) {
      BIO* out = SSL_get_wbio(ssl);
      if (auto* gathered = out ? static_cast<Gathered*>(BIO_get_data(out)) : nullptr) (void)drain(out, *gathered);
    }
    SSL_free(ssl);
  }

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
    if (code == SSL_ERROR_SYSCALL) {
      if (error != 0 && ERR_GET_LIB(error) == ERR_LIB_SYS) return fail({ERR_GET_REASON(error), std::system_category()});
      if (saved_errno != 0) return fail({saved_errno, std::system_category()});
      return tcp_end(in_handshake);
    }
    // OpenSSL 3 reports a TCP end without close_notify as this reason, where it is a truncation
    // of the stream rather than a protocol fault.
    if (ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      return tcp_end(in_handshake);
    if (error == 0) return tcp_end(in_handshake);
    return fail(tls_error(error));
  }

  // The server's TCP connection ended without its close_notify. Once this side has sent its own
  // close_notify, that is how most servers close: an OpenSSL-based server whose read returns the
  // end just closes its socket. Nothing is lost then, provided the end falls between records:
  // SSL_has_pending still reports the bytes of a record cut short (OpenSSL keeps them in its read
  // buffer), and that stays a truncation. Before our close_notify, or inside a record, the end
  // may have cut off data the server meant to send: "unexpected end of file".
  Attempt tcp_end(bool in_handshake) {
    if (in_handshake) return fail(errc::tls_handshake_eof);
    if (close_notify_sent && SSL_has_pending(ssl) == 0) {
      read_ended = true;
      return {};
    }
    return fail(errc::unexpected_eof);
  }

  // Whether a read can only wait: the session is open for reading and OpenSSL holds no received
  // bytes, decrypted or not.
  bool idle() const { return ssl && !broken && !read_ended && SSL_has_pending(ssl) == 0; }

  Attempt fail(std::error_code ec) {
    if (!broken) broken = ec;
    return {ec, 0, Wait::none};
  }

  // One SSL_read_ex, or SSL_peek_ex when `peek` is set.
  Attempt read_once(asio::mutable_buffer buffer, bool peek = false) {
    if (broken) return {broken};
    if (read_ended || buffer.size() == 0) return {};
    ERR_clear_error();
    errno = 0;
    std::size_t bytes = 0;
    const int result = peek ? SSL_peek_ex(ssl, buffer.data(), buffer.size(), &bytes)
                            : SSL_read_ex(ssl, buffer.data(), buffer.size(), &bytes);
    const int saved_errno = errno;
    const Attempt attempt = result == 1 ? Attempt{{}, bytes} : classify(result, saved_errno, false);
    socket_drained = attempt.wait == Wait::read;
    read_wants_write = attempt.wait == Wait::write;
    return attempt;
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

  // Writes every gathered record to the socket.
  asio::awaitable<std::error_code> flush() {
    if (!ssl) co_return std::error_code{};
    // After a fatal error the connection is ending; what was gathered before it is handed to the
    // socket when the stream closes.
    if (broken) co_return std::error_code{};
    // The BIO reports a retry until every gathered record has reached the socket.
    for (;;) {
      BIO* out = SSL_get_wbio(ssl);
      errno = 0;
      if (BIO_flush(out) == 1) co_return std::error_code{};
      if (!BIO_should_retry(out)) co_return std::error_code{errno ? errno : EIO, std::system_category()};
      if (auto ec = co_await wait(Wait::write)) co_return ec;
    }
  }

  // Sends close_notify and half-closes the TCP connection.
  asio::awaitable<std::error_code> send_end() {
    // One SSL_shutdown only: it queues close_notify and sends it, returning 0 (or 1 when the
    // server's close_notify came first). A second call after that would wait for the server's
    // close_notify and fail on the data the server may still send. After WANT_WRITE the call is
    // repeated to push out the queued alert, which OpenSSL does without reading. After a fatal
    // error OpenSSL must not send anything (SSL_shutdown(3)).
    while (ssl && !broken && !close_notify_sent && SSL_is_init_finished(ssl)) {
      ERR_clear_error();
      errno = 0;
      const int result = SSL_shutdown(ssl);
      const int saved_errno = errno;
      if (result >= 0) {
        close_notify_sent = true;
        break;
      }
      const Attempt attempt = classify(result, saved_errno, false);
      if (attempt.wait == Wait::none) {
        if (attempt.ec) co_return attempt.ec;
        close_notify_sent = true;  // SSL_ERROR_ZERO_RETURN: the alert is out, the server's is in
        break;
      }
      if (auto ec = co_await wait(attempt.wait)) co_return ec;
    }
    // The alert is gathered like any record.
    if (auto ec = co_await flush()) co_return ec;
    // SSL_shutdown set up a write buffer for the alert, which OpenSSL keeps until the SSL object is
    // freed; a half-closed connection may stay open for a long time.
    if (ssl) (void)SSL_free_buffers(ssl);
    std::error_code ec;
    socket.shutdown(asio::socket_base::shutdown_send, ec);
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
  // read now would only meet EAGAIN: wait for readiness first. The same holds when the last read
  // already met EAGAIN, even if OpenSSL holds the start of a record. Should more have arrived
  // meanwhile, the wait completes at once (asio re-arms the descriptor with EPOLL_CTL_MOD, which
  // reports a socket that is already readable).
  Wait wait = s.idle() || s.socket_drained ? Wait::read : Wait::none;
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

asio::awaitable<std::error_code> TlsStream::wait_readable() {
  State& s = *state_;
  if (s.read_wants_write) co_return co_await s.wait(Wait::write);
  // The same decision as read_some's first wait.
  if (!s.idle() && !s.socket_drained) co_return std::error_code{};
  if (s.idle()) (void)SSL_free_buffers(s.ssl);
  co_return co_await s.wait(Wait::read);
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

asio::awaitable<std::error_code> TlsStream::flush() { return state_->flush(); }

asio::awaitable<std::error_code> TlsStream::shutdown_send() {
  State& s = *state_;
  // Application data still gathered must reach the server: a failure here is a loss.
  if (auto ec = co_await s.flush()) co_return ec;
  const std::error_code ec = co_await s.send_end();
  // Once the server's close_notify has arrived, the server has closed or is closing, and many
  // close their socket at once (an HTTP/1.0 server after its answer, an MQTT broker after
  // DISCONNECT). Our close_notify then meets a socket that is gone: the send draws a reset, and
  // shutdown(2) fails with ENOTCONN or the send with EPIPE. Every byte of application data has
  // already reached the socket above, so the lost alert and FIN are no loss and no error.
  if (ec && s.read_ended) co_return std::error_code{};
  co_return ec;
}

TlsStream::Next TlsStream::peek(bool look) {
  State& s = *state_;
  if (!s.ssl || s.broken || s.read_ended) return Next::unknown;
  if (SSL_pending(s.ssl) > 0) return Next::data;
  if (!look && SSL_has_pending(s.ssl) == 0) return Next::unknown;
  // One byte is enough: OpenSSL decrypts the whole record into its own buffer. An end or an error
  // found here is kept by the stream and reported by the next read.
  char byte;
  const Attempt attempt = s.read_once(asio::buffer(&byte, 1), true);
  if (attempt.bytes > 0) return Next::data;
  return attempt.wait == Wait::read ? Next::wait : Next::unknown;
}

bool TlsStream::resumed() const { return state_->ssl && SSL_session_reused(state_->ssl) == 1; }

asio::ip::tcp::socket& TlsStream::socket() { return state_->socket; }

SSL* TlsStream::native_handle() { return state_->ssl; }

}  // namespace qz
