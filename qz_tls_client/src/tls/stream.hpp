// A TLS client stream driven directly on a connected, non-blocking TCP socket: OpenSSL reads and
// writes the socket's descriptor itself, and asio only tells when the socket is ready.
//
// All calls for one stream must come from one thread at a time (an SSL object is not thread-safe);
// the tunnel keeps each connection on one single-threaded io_context. A read and a write may be
// outstanding at the same time from two coroutines of that thread.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <system_error>
#include <tuple>

#include "tls/client_config.hpp"
#include "tls/server_name.hpp"

namespace qz {

class TlsStream {
 public:
  // Takes over `socket`, which must be connected. The stream holds one reference to `config`.
  TlsStream(asio::ip::tcp::socket socket, std::shared_ptr<const TlsClientConfig> config);
  ~TlsStream();
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;

  // Runs the client handshake for `name`. Errors: "tls handshake eof" when the TCP connection ends
  // first, "tls handshake alert" when the server sends close_notify first, OpenSSL's description
  // of a protocol failure (after OpenSSL has sent its alert), or the system's error.
  asio::awaitable<std::error_code> handshake(TlsServerName name);

  // Takes in what a TLS 1.3 server sends right after the handshake: its session tickets (which go
  // to the session store), or the alert with which it refuses the client after the client's
  // Finished (then the error, for example "tlsv13 alert certificate required"). Application data
  // of a server that speaks first is read and dropped. Ends once a first record has been processed
  // and no further received bytes wait; ends at once under TLS 1.2, where the server has given its
  // verdict within the handshake. Has no time limit of its own.
  asio::awaitable<std::error_code> read_after_handshake();

  // Reads application data without waiting: asio::error::would_block when none is ready yet.
  // 0 bytes without an error is the end of the server's data: its close_notify, or, once this side
  // has sent its own close_notify, a TCP end between records (how most servers close). Any other
  // TCP end without close_notify is "unexpected end of file".
  std::tuple<std::error_code, std::size_t> try_read(asio::mutable_buffer buffer);
  // Waits, without taking a buffer, until try_read may find something: for the socket to become
  // writable when the last read asked for that; at once when OpenSSL holds received bytes and the
  // last read did not meet an empty socket (or when the read side has ended or failed, which
  // try_read reports at once); otherwise for the socket to become readable. An idle stream gives
  // OpenSSL's record buffers back before it waits.
  asio::awaitable<std::error_code> wait_readable();
  // Writes some of `buffer` as application data (at least one byte unless an error is returned).
  // The records are held until a flush point (tls/hold_until_flush_bio.hpp): flush() below, or
  // the held records filling the BIO's buffer.
  asio::awaitable<std::tuple<std::error_code, std::size_t>> write_some(asio::const_buffer buffer);
  // Writes every record that the stream still holds to the socket. Records that are still held
  // when the stream is destroyed are handed to the socket then, as far as it takes them at once.
  asio::awaitable<std::error_code> flush();
  // Writes all pending records, sends close_notify (unless the session can no longer send) and
  // half-closes the TCP connection (SHUT_WR). Reading may go on afterwards; nothing more is sent,
  // and what OpenSSL would still send while it reads (the answer to a KeyUpdate) is dropped. When
  // the server's data has already ended, failing to deliver the close_notify or the FIN is no
  // error.
  asio::awaitable<std::error_code> shutdown_send();

  // What the next read will find, as far as can be told without waiting.
  enum class Next {
    data,     // application data: the next read returns at once
    wait,     // nothing: the socket is empty, the next read waits for readiness
    unknown,  // not looked at; or the end of the server's data or an error, which the next
              // read reports at once
  };
  // Decrypted bytes waiting give `data` at once. Otherwise, when `look` is set or OpenSSL holds
  // part of a record, the next record is decrypted ahead (SSL_peek), taking from the socket what
  // it needs without waiting, just as the next read would; the read then takes the record from
  // OpenSSL's buffer. Without `look` and with nothing held, nothing is tried: `unknown`.
  Next peek(bool look);

  asio::ip::tcp::socket& socket();
  // The OpenSSL connection, for what the handshake recorded (the certificate check); null before
  // the handshake has begun.
  SSL* native_handle();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qz
