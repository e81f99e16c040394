// The start-up probe: one connection to the target before anything listens, so that a target that
// cannot be reached, or a server that would be refused, stops the program at once instead of failing
// every client later.
#pragma once

#include <asio/awaitable.hpp>

#include <variant>

#include "identity/certificate_check.hpp"
#include "tunnel/connection_setup.hpp"
#include "tunnel/upstream.hpp"

namespace qz {

// What the probe found: the certificate check's outcome for a server that was reached, or the step
// of the set-up that failed.
using ProbeOutcome = std::variant<CheckOutcome, SetUpFailure>;

// Logs "connecting {}", connects (a failure of the connect step), runs the handshake and takes in
// what a TLS 1.3 server sends right after it (a failure of the handshake step, also for a server
// that refuses the client with an alert there), and checks the server's certificates with their
// Info lines. A server that passes gets a close_notify before the probe returns.
asio::awaitable<ProbeOutcome> start_up_probe(const Upstream& upstream);

}  // namespace qz
