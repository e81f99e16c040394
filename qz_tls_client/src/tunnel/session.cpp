#include "tunnel/session.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "net/endpoint.hpp"
#include "error.hpp"
#include "fatal_stop.hpp"
#include "log.hpp"
#include "tls/certificate_check.hpp"
#include "tls/stream.hpp"
#include "tunnel/connect.hpp"
#include "tunnel/relay.hpp"

namespace qz {
namespace {

using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;

// Runs `operation` with a deadline; past it the operation is cancelled and `expired` returned.
template <class Operation>
asio::awaitable<std::error_code> within(std::chrono::steady_clock::duration limit, Operation operation,
                                        errc expired) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (std::move(operation) || timer.async_wait(as_tuple(asio::use_awaitable)));
  if (result.index() == 1) co_return make_error_code(expired);
  co_return std::get<0>(result);
}

bool allowed(TlsStream& stream, const Target& target, bool info_lines) {
  return verify_server_certificates(stream.take_peer_certificates(), stream.peer_key(), stream.trust_failure(),
                                    target.fingerprint, info_lines) == CheckOutcome::allowed;
}

// In TLS 1.3 the client's certificate travels in its last flight, together with its Finished, and
// the server answers nothing in the handshake after it (RFC 8446 section 2). So the client's
// handshake completes before a server that requires a certificate has judged the empty one, and
// the refusal comes afterwards as a certificate_required alert (section 4.4.2.4) where the session
// tickets would be. The probe reads that far, so that such a server fails at start-up as it does
// under TLS 1.2, rather than with every relayed client. An ordinary TLS 1.3 server sends its
// tickets at once; one that sends nothing costs this wait.
constexpr std::chrono::seconds verdict_wait{1};

// The failure of the TLS layer that the server's first records bring, or nothing: tickets, data, a
// server that stays silent past the wait or one that ends its side tell nothing against it.
asio::awaitable<std::error_code> server_verdict(TlsStream& stream) {
  asio::steady_timer timer(co_await asio::this_coro::executor, verdict_wait);
  auto result = co_await (stream.read_after_handshake() || timer.async_wait(as_tuple(asio::use_awaitable)));
  if (result.index() == 1) co_return std::error_code{};
  const auto ec = std::get<0>(result);
  co_return ec.category() == tls_category() ? ec : std::error_code{};
}

}  // namespace

asio::awaitable<std::tuple<std::error_code, std::optional<Target>>> start_up_probe(
    const std::string& to_port, std::optional<std::string> fingerprint,
    std::shared_ptr<const TlsClientConfig> config, asio::thread_pool& blocking) {
  auto name = target_server_name(to_port);
  if (!name) fatal_stop("Invalid domain", make_error_code(errc::invalid_server_name));
  Target target{to_port, *name, std::move(fingerprint), std::move(config), &blocking};

  QZ_INFO("connecting {}", address_for_log(to_port));
  auto [ec, socket] = co_await connect(to_port, blocking);
  if (ec) fatal_stop("Failed to connect", ec);

  TlsStream stream(std::move(socket), target.config);
  if (auto hec = co_await within(handshake_timeout, stream.handshake(target.name), errc::tls_handshake_timed_out))
    fatal_stop("Failed to connect TLS", hec);
  if (auto rec = co_await server_verdict(stream)) fatal_stop("Failed to connect TLS", rec);
  if (!allowed(stream, target, true))
    co_return std::tuple{make_error_code(errc::server_certificate_refused), std::optional<Target>{}};

  // The probe has served its purpose: end it cleanly rather than hold a connection slot on the
  // server for the whole run. A server that does not take the close_notify in time is simply cut.
  co_await within(std::chrono::seconds(5), stream.shutdown_send(), errc::tls_handshake_timed_out);
  co_return std::tuple{std::error_code{}, std::optional<Target>{std::move(target)}};
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer, Target target) {
  QZ_INFO("input connection --> {}", endpoint_text(peer));
  auto [ec, socket] = co_await connect(target.address, *target.blocking);
  if (ec) {
    QZ_ERROR("Failed to connect {}, error:{}", address_for_log(target.address), describe(ec));
    co_return;
  }
  TlsStream stream(std::move(socket), target.config);
  if (auto hec = co_await within(handshake_timeout, stream.handshake(target.name), errc::tls_handshake_timed_out)) {
    QZ_ERROR("Failed to connect TLS, error: {}", describe(hec));
    co_return;
  }
  if (!allowed(stream, target, false)) co_return;
  co_await run_relay(std::move(client), std::move(stream));
}

}  // namespace qz
