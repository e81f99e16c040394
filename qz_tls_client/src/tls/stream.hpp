// A TLS client stream driven directly on a connected, non-blocking TCP socket: OpenSSL reads and
// writes the socket's descriptor itself, and asio only tells when the socket is ready.
//
// All calls for one stream must come from one thread at a time (an SSL object is not thread-safe);
// the tunnel runs each connection on one single-threaded io_context at a time, and moves it to
// another only when nothing is outstanding (move_to). A read and a write may be outstanding at the
// same time from two coroutines of that thread.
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
#include "identity/server_name.hpp"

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

  // What the next read finds, as far as the stream can tell without waiting.
  enum class Next {
    data,     // more application data is already decrypted: the next read returns it at once
    try_now,  // OpenSSL holds received bytes that it has not taken in yet, or the read side has
              // ended or failed: the next read tries at once (and reports the end or the error)
    dry,      // the socket has run dry: the next read waits for it to become readable
    send,     // OpenSSL has to send before it can read on (a TLS 1.2 server's renegotiation
              // request is answered with a no_renegotiation alert): the next read waits for the
              // socket to become writable
  };
  struct Read {
    std::error_code ec;
    std::size_t bytes = 0;
    Next next = Next::dry;
  };
  // Reads application data without waiting: asio::error::would_block when none is ready now, and
  // at once, without asking OpenSSL, while the last read left `dry` or `send` (wait_readable
  // first). 0 bytes without an error is the end of the server's data: its close_notify, or, once
  // this side has sent its own close_notify, a TCP end between records (how most servers close).
  // Any other TCP end without close_notify is "unexpected end of file".
  //
  // After a read that filled `buffer`, or one after which OpenSSL still holds received bytes, the
  // stream decrypts the next record ahead (SSL_peek), taking from the socket without waiting what
  // the next read would have taken; the next read then takes the record from OpenSSL's buffer. A
  // read that left `buffer` part empty with nothing held has in all likelihood emptied the socket
  // (OpenSSL reads ahead as much as its buffer takes), so it looks no further and reports `dry`.
  Read try_read(asio::mutable_buffer buffer);
  // Waits, without taking a buffer, until try_read may find something, as the last read left it:
  // at once for `data` and `try_now`, otherwise for the socket's readiness. An idle stream gives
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

  // Moves the stream to `context` (move_socket): the TLS session goes on unchanged on the same
  // descriptor. No operation may be outstanding; from then on the stream is used only from
  // `context`'s thread. On failure the stream stays where it was, or, when even that fails, its
  // socket is closed.
  std::error_code move_to(asio::io_context& context);

  asio::ip::tcp::socket& socket();
  // The OpenSSL connection, for what the handshake recorded (the certificate check); null before
  // the handshake has begun.
  SSL* native_handle();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qz
