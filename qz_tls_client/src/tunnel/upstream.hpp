// The upstream: the one TLS server that every connection goes to, with everything a connection
// needs to reach it and to know it. Built once at start-up from the `to_port` and `fingerprint`
// texts, the TLS configuration and the runtime's lookup threads, and shared, unchanged, by the
// probe and every connection of the run.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "identity/certificate_check.hpp"
#include "identity/server_name.hpp"
#include "net/resolve.hpp"
#include "tls/client_config.hpp"

namespace qz {

// How long each step of setting up a connection to the target may take.
struct Deadlines {
  // The TCP connect, all of the target's addresses together. The host-name lookup before it is
  // bounded by the resolver's own timeouts (resolv.conf(5)).
  std::chrono::steady_clock::duration connect = std::chrono::seconds(30);
  // The TLS handshake: a silent server must not hold it for ever.
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(30);
};

struct Upstream {
  std::string address;  // the `to_port` text as typed: for log lines, and resolved at every connect
  TlsServerName name;   // the host as a server name
  IdentityRule identity;
  Deadlines deadlines;
  std::shared_ptr<const TlsClientConfig> config;
  asio::thread_pool* blocking = nullptr;  // where host-name lookups run
};

// Builds the upstream: its server name from `to_port` (target_server_name), its identity rule from
// `fingerprint` as typed (allowed_fingerprints; no pins without one), the configuration every
// handshake uses and the pool on which its host-name lookups run. Fails with
// errc::invalid_server_name, and an upstream without a name, when `to_port` names no server. The
// address itself is read at every connect, by resolve_upstream, so a port that cannot be read is a
// failure of the connect.
std::tuple<std::error_code, Upstream> make_upstream(std::string_view to_port,
                                                    const std::optional<std::string>& fingerprint,
                                                    std::shared_ptr<const TlsClientConfig> config,
                                                    asio::thread_pool& blocking, Deadlines deadlines = {});

// The addresses of the upstream, read from its address as every endpoint address is
// (resolve_endpoint): a literal socket address at once, else the text split at its last ":" and
// the host looked up anew for this connection. So the name and the host that is looked up are read
// from the same text by two rules: "127.0.0.1:80:443" is named 127.0.0.1 and connects to the host
// "127.0.0.1:80", which no resolver knows.
asio::awaitable<Resolved> resolve_upstream(const Upstream& upstream);

}  // namespace qz
