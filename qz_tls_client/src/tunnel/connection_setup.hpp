// Setting up a connection to the target (TCP connect, then the TLS handshake, each within its
// deadline), and serving one accepted client with it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <system_error>
#include <variant>

#include "tls/stream.hpp"
#include "tunnel/relay_spread.hpp"
#include "tunnel/upstream.hpp"

namespace qz {

// Which step of the set-up failed, and why.
struct SetUpFailure {
  enum class Step { connect, handshake } step;
  std::error_code error;
};

// Resolves the upstream, connects within its connect deadline and runs the handshake within its
// handshake deadline, on the calling coroutine's executor. A connect that runs out of time fails
// with ETIMEDOUT, a handshake with errc::tls_handshake_timed_out. Logs nothing.
asio::awaitable<std::variant<TlsStream, SetUpFailure>> open_target_connection(const Upstream& upstream);

// Serves one accepted client: logs "input connection --> {}", sets up its connection to the
// target, checks the server's certificates and relays. Every failure is logged and ends this
// connection only, the client's side with a reset. Runs as a task of its own on the client socket's
// executor, the worker of `place`, from which the relay may move on.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket client, asio::ip::tcp::endpoint peer,
                                       std::shared_ptr<const Upstream> upstream, RelayPlace place = {});

}  // namespace qz
