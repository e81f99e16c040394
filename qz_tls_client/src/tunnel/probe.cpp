#include "tunnel/probe.hpp"

#include <chrono>

#include "deadline.hpp"
#include "error.hpp"
#include "log.hpp"

namespace qz {
namespace {

// In TLS 1.3 the client's certificate travels in its last flight, together with its Finished, and
// the server answers nothing in the handshake after it (RFC 8446 section 2). So the client's
// handshake completes before a server that requires a certificate has judged the empty one, and
// the refusal comes afterwards as a certificate_required alert (section 4.4.2.4) where the session
// tickets would be. The probe reads that far, so that such a server fails at start-up as it does
// under TLS 1.2, rather than with every relayed client. An ordinary TLS 1.3 server sends its
// tickets at once; one that sends nothing costs this wait.
constexpr std::chrono::seconds verdict_wait{1};

// How long the probe's close_notify may take: a server that does not take it in time is simply cut.
constexpr std::chrono::seconds goodbye_wait{5};

// The failure of the TLS layer that the server's first records bring, or nothing: tickets, data, a
// server that stays silent past the wait or one that ends its side tell nothing against it. A flood
// of warning alerts is held against it like a protocol failure.
asio::awaitable<std::error_code> server_verdict(TlsStream& stream) {
  const auto ec = co_await within(verdict_wait, stream.read_after_handshake(), std::error_code{});
  co_return ec.category() == tls_category() || ec == errc::tls_alert_flood ? ec : std::error_code{};
}

}  // namespace

asio::awaitable<ProbeOutcome> start_up_probe(const Upstream& upstream) {
  QZ_INFO("connecting {}", address_for_log(upstream.address));
  auto opened = co_await open_target_connection(upstream);
  if (auto* failure = std::get_if<SetUpFailure>(&opened)) co_return std::move(*failure);
  auto& stream = std::get<TlsStream>(opened);
  if (auto ec = co_await server_verdict(stream)) co_return SetUpFailure{SetUpFailure::Step::handshake, ec};
  const auto outcome =
      verify_server_certificates(stream.native_handle(), upstream.identity, CheckLines::with_fingerprints);
  if (outcome != CheckOutcome::allowed) co_return outcome;

  // The probe has served its purpose: end it cleanly rather than hold a connection slot on the
  // server for the whole run.
  co_await within(goodbye_wait, stream.shutdown_send(), std::error_code{});
  co_return outcome;
}

}  // namespace qz
