// The target: the one TLS server that every connection goes to, read from the `to_port` text once
// at start-up and shared, unchanged, by every connection of the run.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>

#include "net/resolve.hpp"
#include "identity/certificate_check.hpp"
#include "tls/client_config.hpp"
#include "identity/server_name.hpp"

namespace qz {

// How long each step of setting up a connection to the target may take.
struct Deadlines {
  // The TCP connect, all of the target's addresses together. The host-name lookup before it is
  // bounded by the resolver's own timeouts (resolv.conf(5)).
  std::chrono::steady_clock::duration connect = std::chrono::seconds(30);
  // The TLS handshake: a silent server must not hold it for ever.
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(30);
};

struct Target {
  std::string address;  // the `to_port` text as typed: for log lines, and resolved at every connect
  TlsServerName name;   // the host as a server name
  IdentityRule identity;
  Deadlines deadlines;
  std::shared_ptr<const TlsClientConfig> config;
  asio::thread_pool* blocking = nullptr;  // where host-name lookups run
};

// Reads `to_port` into a target: its server name (target_server_name), or errc::invalid_server_name
// when it has none. The address itself is read at every connect, by resolve_target.
std::tuple<std::error_code, Target> parse_target(std::string_view to_port);

// The addresses of the target, read from its address as every endpoint address is
// (resolve_endpoint): a literal socket address at once, else the text split at its last ":" and
// the host looked up anew for this connection. So the name and the host that is looked up are read
// from the same text by two rules: "127.0.0.1:80:443" is named 127.0.0.1 and connects to the host
// "127.0.0.1:80", which no resolver knows.
asio::awaitable<Resolved> resolve_target(const Target& target);

}  // namespace qz
