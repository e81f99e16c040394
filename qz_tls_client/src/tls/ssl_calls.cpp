#include "tls/ssl_calls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>

#include "error.hpp"
#include "tls/alert_flood.hpp"

namespace qz {
namespace {

struct Call {
  int result;
  int saved_errno;
};

// Runs one OpenSSL I/O call with a clean error queue and errno, and takes errno right after it,
// before anything else can change either: a stale error would misreport the call.
template <class Function>
Call call(Function function) {
  ERR_clear_error();
  errno = 0;
  const int result = function();
  return {result, errno};
}

}  // namespace

Attempt SslCalls::fail(std::error_code ec) {
  if (!broken_) broken_ = ec;
  return {ec, 0, Wait::none};
}

std::error_code SslCalls::refusal() {
  if (!broken_ && ssl_ && AlertFlood::exceeded(ssl_.get())) broken_ = errc::tls_alert_flood;
  return broken_;
}

// A call that takes in records may have taken in the server's flood. One that failed keeps its own
// error. One that read data still returns it, and the refusal, recorded as the connection's fatal
// error, is what the next call meets; a completed handshake or a wait for the socket gives way to
// the refusal at once.
Attempt SslCalls::connect_once() {
  const auto [result, saved_errno] = call([&] { return SSL_connect(ssl_.get()); });
  const Attempt attempt = result == 1 ? Attempt{} : stopped(result, saved_errno, true);
  if (!attempt.ec && refusal()) return {broken_};
  return attempt;
}

Attempt SslCalls::read_once(asio::mutable_buffer buffer) { return receive(SSL_read_ex, buffer); }

Attempt SslCalls::peek_once(asio::mutable_buffer buffer) { return receive(SSL_peek_ex, buffer); }

Attempt SslCalls::receive(Receive function, asio::mutable_buffer buffer) {
  if (refusal()) return {broken_};
  if (read_ended_ || buffer.size() == 0) return {};
  std::size_t bytes = 0;
  const auto [result, saved_errno] = call([&] { return function(ssl_.get(), buffer.data(), buffer.size(), &bytes); });
  Attempt attempt = result == 1 ? Attempt{{}, bytes} : stopped(result, saved_errno, false);
  if (!attempt.ec && refusal() && attempt.bytes == 0) attempt = {broken_};
  return attempt;
}

Attempt SslCalls::write_once(asio::const_buffer buffer) {
  if (refusal()) return {broken_};
  if (buffer.size() == 0) return {};
  std::size_t bytes = 0;
  const auto [result, saved_errno] = call([&] { return SSL_write_ex(ssl_.get(), buffer.data(), buffer.size(), &bytes); });
  return result == 1 ? Attempt{{}, bytes} : stopped(result, saved_errno, false);
}

Attempt SslCalls::shutdown_once() {
  // SSL_shutdown returns 0 once its close_notify is out, 1 when the server's came first.
  const auto [result, saved_errno] = call([&] { return SSL_shutdown(ssl_.get()); });
  const Attempt attempt = result >= 0 ? Attempt{} : stopped(result, saved_errno, false);
  // SSL_ERROR_ZERO_RETURN says the same as 1: the alert is out and the server's is in.
  if (attempt.wait == Wait::none && !attempt.ec) close_notify_sent_ = true;
  return attempt;
}

Attempt SslCalls::stopped(int result, int saved_errno, bool in_handshake) {
  const int code = SSL_get_error(ssl_.get(), result);
  if (code == SSL_ERROR_WANT_READ) return {{}, 0, Wait::read};
  if (code == SSL_ERROR_WANT_WRITE) return {{}, 0, Wait::write};
  if (code == SSL_ERROR_ZERO_RETURN) {
    // The server's close_notify.
    ERR_clear_error();
    if (in_handshake) return fail(errc::tls_handshake_alert);
    read_ended_ = true;
    return {};
  }
  const unsigned long error = ERR_get_error();
  ERR_clear_error();
  if (code == SSL_ERROR_SYSCALL) {
    // The system's error, on the queue (OpenSSL 3 puts it there as ERR_LIB_SYS) or in errno; with
    // neither, the server ended the TCP connection.
    if (error != 0 && ERR_GET_LIB(error) == ERR_LIB_SYS) return fail({ERR_GET_REASON(error), std::system_category()});
    if (saved_errno != 0) return fail({saved_errno, std::system_category()});
    return tcp_end(in_handshake);
  }
  // Since OpenSSL 3.0 a TCP end without close_notify is SSL_ERROR_SSL with the reason
  // SSL_R_UNEXPECTED_EOF_WHILE_READING (SSL_get_error(3), under SSL_ERROR_SYSCALL): a truncation of
  // the stream rather than a protocol fault.
  if (error == 0 || (ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING))
    return tcp_end(in_handshake);
  return fail(tls_error(error));
}

// The server's TCP connection ended without its close_notify. Once this side has sent its own
// close_notify, that is how most servers close: an OpenSSL-based server whose read returns the end
// just closes its socket. Nothing is lost then, provided the end falls between records:
// SSL_has_pending still reports the bytes of a record cut short (OpenSSL keeps them in its read
// buffer), and that stays a truncation. Before our close_notify, or inside a record, the end may
// have cut off data the server meant to send: "unexpected end of file".
Attempt SslCalls::tcp_end(bool in_handshake) {
  if (in_handshake) return fail(errc::tls_handshake_eof);
  if (close_notify_sent_ && SSL_has_pending(ssl_.get()) == 0) {
    read_ended_ = true;
    return {};
  }
  return fail(errc::unexpected_eof);
}

}  // namespace qz
