#include "tls/stream.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>

#include "error.hpp"
#include "identity/accept_any_server_cert.hpp"
#include "net/move_socket.hpp"
#include "tls/handles.hpp"
#include "tls/hold_until_flush_bio.hpp"
#include "tls/session_store.hpp"
#include "tls/ssl_calls.hpp"

namespace qz {
namespace {

constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

// The error that OpenSSL's queue holds, taken off the queue.
std::error_code queued_error() {
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  return tls_error(error);
}

}  // namespace

struct TlsStream::State {
  // Destroyed in reverse order: the SSL object first, then the socket it writes to, then the
  // configuration whose SSL_CTX it refers to.
  std::shared_ptr<const TlsClientConfig> config;
  asio::ip::tcp::socket socket;
  SslCalls calls;
  // What the next read finds: what the last read, or the handshake, has shown. Before the handshake
  // there is nothing to read.
  Next next = Next::dry;

  State(asio::ip::tcp::socket s, std::shared_ptr<const TlsClientConfig> c) : config(std::move(c)), socket(std::move(s)) {}
  ~State() {
    // However the connection ends (an error in either direction, or the runtime going away), the
    // records that were already produced are handed to the socket before it closes, as far as it
    // takes them without waiting, so that holding them loses nothing that a plain socket BIO would
    // have sent.
    if (SSL* ssl = calls.ssl())
      if (BIO* out = SSL_get_wbio(ssl)) HoldUntilFlushBio::send_held(out);
  }

  // What the next read finds after `attempt`, a read that returned no data.
  static Next after(const Attempt& attempt) {
    if (attempt.wait == Wait::read) return Next::dry;
    if (attempt.wait == Wait::write) return Next::send;
    return Next::try_now;  // the end of the server's data or an error, which stay
  }

  // What the next read finds after a read that returned `bytes` bytes into `room`.
  Next after_data(std::size_t bytes, std::size_t room) {
    SSL* const ssl = calls.ssl();
    // A refusal recorded while the read took in records is reported by the next read.
    if (calls.broken()) return Next::try_now;
    if (SSL_pending(ssl) > 0) return Next::data;
    // The read ended at the end of a record without filling its buffer, and OpenSSL holds nothing
    // more: with read-ahead it took all that the socket held, so a look ahead would only meet EAGAIN.
    if (bytes < room && SSL_has_pending(ssl) == 0) return Next::dry;
    // One byte is enough: OpenSSL decrypts the whole record into its own buffer. An end or an error
    // found here is kept by the connection and reported by the next read.
    char byte;
    const Attempt ahead = calls.peek_once(asio::buffer(&byte, 1));
    return ahead.bytes > 0 ? Next::data : after(ahead);
  }

  asio::awaitable<std::error_code> wait(Wait what) {
    auto [ec] = co_await socket.async_wait(
        what == Wait::read ? asio::socket_base::wait_read : asio::socket_base::wait_write, no_throw);
    co_return ec;
  }

  // Writes every held record to the socket.
  asio::awaitable<std::error_code> flush() {
    // After a fatal error the connection is ending; what was held before it is handed to the
    // socket when the stream closes.
    if (!calls.ssl() || calls.broken()) co_return std::error_code{};
    // The BIO reports a retry until every held record has reached the socket.
    for (;;) {
      BIO* out = SSL_get_wbio(calls.ssl());
      errno = 0;
      if (BIO_flush(out) == 1) co_return std::error_code{};
      if (!BIO_should_retry(out)) co_return std::error_code{errno ? errno : EIO, std::system_category()};
      if (auto ec = co_await wait(Wait::write)) co_return ec;
    }
  }

  // Sends close_notify and half-closes the TCP connection.
  asio::awaitable<std::error_code> send_end() {
    // One SSL_shutdown only: a second call after it would wait for the server's close_notify and
    // fail on the data the server may still send. After WANT_WRITE the call is repeated to push
    // out the queued alert, which OpenSSL does without reading. After a fatal error OpenSSL must
    // not send anything (SSL_shutdown(3)).
    while (calls.ssl() && !calls.broken() && !calls.close_notify_sent() && SSL_is_init_finished(calls.ssl())) {
      const Attempt attempt = calls.shutdown_once();
      if (attempt.ec) co_return attempt.ec;
      if (attempt.wait == Wait::none) break;
      if (auto ec = co_await wait(attempt.wait)) co_return ec;
    }
    // Nothing goes to the server after the close_notify: what OpenSSL still writes (its answer to
    // a KeyUpdate that asks for one) is dropped (tls/hold_until_flush_bio.hpp).
    if (calls.ssl() && calls.close_notify_sent()) HoldUntilFlushBio::seal(SSL_get_wbio(calls.ssl()));
    // The alert is held like any record.
    if (auto ec = co_await flush()) co_return ec;
    // SSL_shutdown set up a write buffer for the alert, which OpenSSL keeps until the SSL object is
    // freed; a half-closed connection may stay open for a long time.
    if (calls.ssl()) (void)SSL_free_buffers(calls.ssl());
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
  if (s.calls.ssl()) co_return std::make_error_code(std::errc::operation_in_progress);
  std::error_code ec;
  s.socket.non_blocking(true, ec);
  if (ec) co_return ec;

  ERR_clear_error();
  SslPtr ssl(SSL_new(s.config->context()));
  BioPtr bio = ssl ? HoldUntilFlushBio::make(s.socket.native_handle()) : nullptr;
  if (!bio) co_return s.calls.fail(queued_error()).ec;
  SSL_set_bio(ssl.get(), bio.get(), bio.get());  // the SSL object owns the BIO from here
  (void)bio.release();
  s.calls.adopt(std::move(ssl));

  // Server name indication carries host names only (RFC 6066 section 3 forbids IP literals).
  const auto sni = sni_name(name);
  SSL* const connection = s.calls.ssl();
  bool named = !sni || SSL_set_tlsext_host_name(connection, sni->c_str()) == 1;
  named = named && AcceptAnyServerCert::expect(connection, name);
  // Ask for a stapled OCSP response; without a status callback OpenSSL keeps it unread.
  named = named && SSL_set_tlsext_status_type(connection, TLSEXT_STATUSTYPE_ocsp) == 1;
  if (!named) co_return s.calls.fail(queued_error()).ec;
  const SessionPtr offered = s.config->sessions().take();
  if (offered) SSL_set_session(connection, offered.get());

  for (;;) {
    const Attempt attempt = s.calls.connect_once();
    if (attempt.wait == Wait::none) {
      if (!attempt.ec) s.config->sessions().keep_renewed(connection, offered.get());
      // The handshake's last receive may have taken the server's next records along (read-ahead).
      if (!attempt.ec && SSL_has_pending(connection) == 1) s.next = Next::try_now;
      co_return attempt.ec;
    }
    if (auto wait_error = co_await s.wait(attempt.wait)) co_return wait_error;
  }
}

asio::awaitable<std::error_code> TlsStream::read_after_handshake() {
  State& s = *state_;
  SSL* const ssl = s.calls.ssl();
  if (!ssl || !SSL_is_init_finished(ssl) || SSL_version(ssl) != TLS1_3_VERSION) co_return std::error_code{};
  // With read-ahead, the handshake's last receive may already have taken the server's next
  // records; any further receive shows in the BIO's count of bytes read. SSL_has_pending reports
  // received bytes not yet processed, such as the start of a record whose rest is still on its way.
  BIO* in = SSL_get_rbio(ssl);
  const bool taken_in_handshake = SSL_has_pending(ssl) == 1;
  const auto received_before = BIO_number_read(in);
  // Application data only ends the wait, so one byte of room is enough; the rest of its record
  // stays inside OpenSSL and goes with the connection.
  unsigned char dropped[1];
  for (;;) {
    const Attempt attempt = s.calls.read_once(asio::buffer(dropped));
    s.next = State::after(attempt);
    if (attempt.wait == Wait::none) co_return attempt.ec;  // data, the server's close_notify, or a failure
    const bool heard = taken_in_handshake || BIO_number_read(in) != received_before;
    if (attempt.wait == Wait::read && heard && SSL_has_pending(ssl) == 0) co_return std::error_code{};
    if (auto ec = co_await s.wait(attempt.wait)) co_return ec;
  }
}

TlsStream::Read TlsStream::try_read(asio::mutable_buffer buffer) {
  State& s = *state_;
  if (s.next == Next::dry || s.next == Next::send) return {asio::error::would_block, 0, s.next};
  const Attempt attempt = s.calls.read_once(buffer);
  if (attempt.wait != Wait::none) {
    s.next = State::after(attempt);
    return {asio::error::would_block, 0, s.next};
  }
  s.next = attempt.ec || attempt.bytes == 0 ? State::after(attempt) : s.after_data(attempt.bytes, buffer.size());
  return {attempt.ec, attempt.bytes, s.next};
}

asio::awaitable<std::error_code> TlsStream::wait_readable() {
  State& s = *state_;
  std::error_code ec;
  switch (s.next) {
    case Next::data:
    case Next::try_now:
      co_return ec;
    case Next::send:
      // SSL_read expects to be called again once the socket takes more.
      ec = co_await s.wait(Wait::write);
      break;
    case Next::dry:
      // A failure of the other direction meanwhile is reported by the next read at once.
      if (!s.calls.ssl() || s.calls.broken()) co_return ec;
      // An idle connection keeps no record buffers: a read that met EAGAIN left OpenSSL's read
      // buffer allocated (about 17 KiB with read-ahead), and SSL_free_buffers gives it back when it
      // holds nothing. OpenSSL may hold the start of a record whose rest is still on its way.
      if (SSL_has_pending(s.calls.ssl()) == 0) (void)SSL_free_buffers(s.calls.ssl());
      // Should more have arrived meanwhile, the wait completes at once: a wait that asio does not
      // try at once re-arms the descriptor with EPOLL_CTL_MOD (epoll_reactor::start_op in
      // asio/detail/impl/epoll_reactor.ipp), and the kernel polls a re-armed descriptor at once,
      // reporting one that is already ready (ep_modify in fs/eventpoll.c).
      ec = co_await s.wait(Wait::read);
      break;
  }
  if (!ec) s.next = Next::try_now;
  co_return ec;
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> TlsStream::write_some(asio::const_buffer buffer) {
  State& s = *state_;
  for (;;) {
    // After WANT_WRITE OpenSSL has taken the record and expects the same call again; moving the
    // buffer between calls is allowed (SSL_write(3) on retries; SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER
    // in SSL_CTX_set_mode(3)).
    const Attempt attempt = s.calls.write_once(buffer);
    if (attempt.wait == Wait::none) co_return std::tuple{attempt.ec, attempt.bytes};
    if (auto ec = co_await s.wait(attempt.wait)) co_return std::tuple{ec, std::size_t{0}};
  }
}

asio::awaitable<std::error_code> TlsStream::flush() { return state_->flush(); }

asio::awaitable<std::error_code> TlsStream::shutdown_send() {
  State& s = *state_;
  // Application data still held must reach the server: a failure here is a loss.
  if (auto ec = co_await s.flush()) co_return ec;
  const std::error_code ec = co_await s.send_end();
  // Once the server's close_notify has arrived, the server has closed or is closing, and many
  // close their socket at once (an HTTP/1.0 server after its answer, an MQTT broker after
  // DISCONNECT). Our close_notify then meets a socket that is gone: the send draws a reset, and
  // shutdown(2) fails with ENOTCONN or the send with EPIPE. Every byte of application data has
  // already reached the socket above, so the lost alert and FIN are no loss and no error.
  if (ec && s.calls.read_ended()) co_return std::error_code{};
  co_return ec;
}

std::error_code TlsStream::move_to(asio::io_context& context) { return move_socket(state_->socket, context); }

asio::ip::tcp::socket& TlsStream::socket() { return state_->socket; }

SSL* TlsStream::native_handle() { return state_->calls.ssl(); }

}  // namespace qz
