#include "tunnel/connection_setup.hpp"

#include "deadline.hpp"
#include "error.hpp"
#include "failure.hpp"
#include "log.hpp"
#include "net/connect.hpp"
#include "net/endpoint.hpp"
#include "tunnel/connection_reset.hpp"
#include "tunnel/relay.hpp"

namespace qz {

asio::awaitable<std::variant<TlsStream, SetUpFailure>> open_target_connection(const Upstream& upstream) {
  using Step = SetUpFailure::Step;
  auto [resolve_error, addresses] = co_await resolve_upstream(upstream);
  if (resolve_error) co_return SetUpFailure{Step::connect, resolve_error};
  auto [connect_error, socket] = co_await connect_first(addresses, upstream.deadlines.connect);
  if (connect_error) co_return SetUpFailure{Step::connect, connect_error};
  TlsStream stream(std::move(socket), upstream.config);
  if (auto ec = co_await within(upstream.deadlines.handshake, stream.handshake(upstream.name),
                                make_error_code(errc::tls_handshake_timed_out)))
    co_return SetUpFailure{Step::handshake, ec};
  co_return std::move(stream);
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer,
                                       std::shared_ptr<const Upstream> upstream, RelayPlace place) {
  QZ_INFO("input connection --> {}", endpoint_text(peer));
  auto opened = co_await open_target_connection(*upstream);
  if (const auto* failure = std::get_if<SetUpFailure>(&opened)) {
    if (failure->step == SetUpFailure::Step::connect)
      QZ_ERROR("{}", connect_failure(upstream->address, failure->error));
    else
      QZ_ERROR("{}", handshake_failure(failure->error));
    reset_connection(client);
    co_return;
  }
  auto& stream = std::get<TlsStream>(opened);
  const auto outcome = verify_server_certificates(stream.native_handle(), upstream->identity, CheckLines::refusal_only);
  if (outcome != CheckOutcome::allowed) {
    reset_connection(client);
    co_return;
  }
  co_await run_relay(std::move(client), std::move(stream), std::move(place));
}

}  // namespace qz
