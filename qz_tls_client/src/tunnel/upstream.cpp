#include "tunnel/upstream.hpp"

#include "error.hpp"
#include "identity/fingerprint.hpp"

namespace qz {

std::tuple<std::error_code, Upstream> make_upstream(std::string_view to_port,
                                                    const std::optional<std::string>& fingerprint,
                                                    std::shared_ptr<const TlsClientConfig> config,
                                                    asio::thread_pool& blocking, Deadlines deadlines) {
  Upstream upstream;
  upstream.address = to_port;
  if (fingerprint) upstream.identity.pins = allowed_fingerprints(*fingerprint);
  upstream.deadlines = deadlines;
  upstream.config = std::move(config);
  upstream.blocking = &blocking;
  auto name = target_server_name(to_port);
  if (!name) return {make_error_code(errc::invalid_server_name), std::move(upstream)};
  upstream.name = std::move(*name);
  return {std::error_code{}, std::move(upstream)};
}

asio::awaitable<Resolved> resolve_upstream(const Upstream& upstream) {
  return resolve_endpoint(upstream.address, *upstream.blocking);
}

}  // namespace qz
