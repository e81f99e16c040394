/*
 * Accepts loopback TCP connections and echoes TLS data on them, all from one thread that runs the
 * io_context. The constructor loads the credential, starts listening and queues the accept
 * coroutine before starting that thread; accept then spawns one serve coroutine per connection.
 * serve either echoes until the client closes or, if the first bytes ask for it, hands the raw
 * socket to end. The destructor stops the context and joins the thread before the remaining
 * coroutines are destroyed.
 */
#include "support/echo_load_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace qz::test {
namespace {

using asio::ip::tcp;
// Makes each awaited operation return its error code as part of a tuple instead of throwing.
constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

struct EchoLoadServer::Impl {
  // Destroyed in reverse order: the context (and with it every connection's coroutine) before the
  // TLS configuration.
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::io_context ctx{1};
  tcp::acceptor acceptor{ctx};
  // Atomic because the server thread increments it while other threads read it through
  // handshakes().
  std::atomic<std::uint64_t> handshakes{0};
  std::thread thread;

  asio::awaitable<void> accept() {
    asio::steady_timer pause(ctx);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(no_throw);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors, say: try again shortly rather than spin.
        pause.expires_after(std::chrono::milliseconds(20));
        co_await pause.async_wait(no_throw);
        continue;
      }
      // Detached, so a slow handshake on one connection does not hold up the next accept.
      asio::co_spawn(ctx, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, no_throw); ec) co_return;
    ++handshakes;
    std::vector<char> buffer(16384);
    std::string header;  // the first four bytes received
    std::size_t drop_at = 0;
    std::size_t echoed = 0;
    for (;;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), no_throw);
      // The header may arrive in pieces, so it is gathered across reads. Its bytes are echoed like
      // any others and count towards drop_at: 'F' 00 40 00 drops after 16384 bytes, those four
      // included.
      if (header.size() < 4) {
        header.append(buffer.data(), std::min(n, 4 - header.size()));
        if (header.size() == 4)
          drop_at = std::size_t{static_cast<unsigned char>(header[1])} << 16 |
                    std::size_t{static_cast<unsigned char>(header[2])} << 8 | static_cast<unsigned char>(header[3]);
      }
      const char mode = header.empty() ? 0 : header[0];
      const bool drop = (mode == 'F' || mode == 'R') && header.size() == 4;
      // A read error also ends up here, so a client that closes before the count is reached still
      // gets no close_notify.
      if (drop && (ec || echoed + n >= drop_at)) {
        // Cuts the last echo to the exact count: with drop_at 10, echoed 6 and n 8, four bytes go
        // out. The inner min keeps the unsigned subtraction from wrapping when a header that came
        // in pieces asks for fewer bytes than were already echoed.
        n = std::min(n, drop_at - std::min(drop_at, echoed));
        if (n > 0) co_await asio::async_write(stream, asio::buffer(buffer.data(), n), no_throw);
        // Works on the TCP socket beneath the TLS stream, which is what keeps close_notify from
        // being sent.
        co_await end(stream.next_layer(), mode == 'R');
        co_return;
      }
      if (ec == asio::error::eof) {
        // The client's close_notify: answer it, then the socket closes.
        co_await stream.async_shutdown(no_throw);
        co_return;
      }
      if (ec) co_return;
      auto [wec, m] = co_await asio::async_write(stream, asio::buffer(buffer.data(), n), no_throw);
      if (wec) co_return;
      echoed += m;
    }
  }

  // Ends the connection without close_notify.
  static asio::awaitable<void> end(tcp::socket& socket, bool reset) {
    std::error_code ignored;
    if (reset) {
      // Lingering with a zero timeout makes close send a reset instead of a FIN.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
      co_return;
    }
    // A FIN, then whatever still comes is read and dropped, so that unread data does not turn the
    // close into a reset.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::vector<char> sink(16384);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), no_throw);
      if (ec) co_return;
    }
  }
};

EchoLoadServer::EchoLoadServer(const Credential& credential) : impl_(std::make_unique<Impl>()) {
  // Applies to the whole process and is not undone by the destructor.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = impl_->tls.native_handle();
  SSL_CTX_use_certificate(ctx, credential.cert());
  SSL_CTX_use_PrivateKey(ctx, credential.key());
  // Port 0 lets the system choose a free port, which port() reads back.
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen(4096);
  // Must come before the thread starts: run() returns at once when the context has no work.
  asio::co_spawn(impl_->ctx, impl_->accept(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ctx.run(); });
}

EchoLoadServer::~EchoLoadServer() {
  // stop() makes run() return without finishing the coroutines; those still suspended go with the
  // context, which closes their sockets.
  impl_->ctx.stop();
  impl_->thread.join();
}

std::uint16_t EchoLoadServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::uint64_t EchoLoadServer::handshakes() const { return impl_->handshakes.load(); }

}  // namespace qz::test
