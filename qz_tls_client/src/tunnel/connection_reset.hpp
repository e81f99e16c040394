// Ending the local client's connection with a TCP reset instead of a FIN, for connections that
// failed. A client that reads to the end takes a FIN for the end of the server's data; after a
// reset, a TLS error or a server's end without close_notify that would pass a cut stream off as a
// whole one. A reset tells the client that the stream did not end in order, as stunnel's default
// (reset = yes) and haproxy do.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>

namespace qz {

// How long a failed relay waits for the client to take what the tunnel has already queued on its
// socket before the reset discards the rest.
inline constexpr std::chrono::seconds reset_drain_limit{5};

// Closes `socket` with a reset: close(2) after SO_LINGER with a zero time sends RST and discards
// whatever is still queued (socket(7), SO_LINGER). Does nothing to a closed socket.
void reset_connection(asio::ip::tcp::socket& socket);

// Resets `socket` once the client has acknowledged every byte queued on it (ioctl SIOCOUTQ,
// tcp(7)), or once `limit` has passed, or at once when the connection can no longer carry data.
// The kernel tells nobody when a send queue has drained, so this polls with a short timer: the
// wait holds a timer and nothing else, and other connections of the thread go on meanwhile.
asio::awaitable<void> reset_connection_once_sent(asio::ip::tcp::socket& socket,
                                                 std::chrono::steady_clock::duration limit);

}  // namespace qz
