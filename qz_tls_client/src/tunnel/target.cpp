#include "tunnel/target.hpp"

#include "error.hpp"

namespace qz {

std::tuple<std::error_code, Target> parse_target(std::string_view to_port) {
  Target target;
  target.address = to_port;
  auto name = target_server_name(to_port);
  if (!name) return {make_error_code(errc::invalid_server_name), std::move(target)};
  target.name = std::move(*name);
  return {std::error_code{}, std::move(target)};
}

asio::awaitable<Resolved> resolve_target(const Target& target) {
  return resolve_endpoint(target.address, *target.blocking);
}

}  // namespace qz
