// A small blocking OpenSSL server on 127.0.0.1 (any free port) for tests: each connection runs on
// its own thread with one scripted behaviour, and leaves a report of what the client did (its
// ClientHello, whether it resumed, the data it sent, whether it sent close_notify).
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/certs.hpp"
#include "support/loopback_server.hpp"

namespace qz::test {

// The parts of a ClientHello that tests look at. Lists hold the wire values in the order sent.
struct ClientHello {
  std::vector<int> extensions;           // extension types present
  std::vector<std::uint16_t> versions;   // supported_versions
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> groups;     // supported_groups
  std::vector<std::uint16_t> signature_schemes;
  std::vector<std::uint8_t> psk_modes;   // psk_key_exchange_modes
  std::optional<std::string> server_name;
  bool has(int extension) const;
};

enum class Behaviour {
  echo,                       // send back what arrives; answer close_notify with close_notify
  reply_at_end,               // collect until the client's close_notify, then send it all back
  greet_at_end,               // collect until the client's close_notify, then send the greeting and
                              // close_notify
  greet_then_close_notify,    // send the greeting and close_notify, then read until the client ends
  greet_then_drop,            // send the greeting, then end TCP (FIN) without close_notify
  read_greet_then_drop,       // the same once the client's first bytes have arrived, so that the
                              // drop meets a client that has sent and not ended
  echo_then_close,            // echo until the client's close_notify, then close TCP without one
  echo_then_cut_record,       // the same, but end with the first bytes of a record before the FIN
  answer_then_close,          // echo one message, send close_notify and close at once
  answer_each_request,        // with TCP_NODELAY: answer each 200-byte request with 10 bytes, in
                              // two writes 0.5 ms apart when the request starts with '2'
  close_in_handshake,         // read the ClientHello, then end TCP without answering
  close_notify_in_handshake,  // read the ClientHello, then send a close_notify alert
  stall,                      // accept TCP and never answer
};

struct TlsServerOptions {
  std::vector<Credential> chain{};  // end-entity first; the server uses its key
  int min_version = TLS1_2_VERSION;
  int max_version = TLS1_3_VERSION;
  int security_level = -1;        // OpenSSL's default unless set (0 allows TLS 1.1)
  bool require_client_cert = false;
  bool session_tickets = true;    // off: TLS 1.2 resumes by session id
  bool renew_tickets = false;     // on: every resumption by ticket is answered with a new ticket
  Behaviour behaviour = Behaviour::echo;
  std::string greeting = "hello from server";
  std::uint16_t port = 0;                // 0: any free port
  std::vector<int> stalled_connections{};  // by accept order from 0: these are never answered
};

struct ConnectionReport {
  std::optional<ClientHello> hello;
  bool handshake_done = false;
  bool resumed = false;
  bool ticket_sent = false;         // a NewSessionTicket went to the client
  int version = 0;
  std::string received;             // application data from the client
  // The most application data that one record from the client carried (OpenSSL's SSL_read
  // returns the data of at most one record); the echo and read-to-end behaviours record it.
  std::size_t largest_record = 0;
  bool close_notify_received = false;
  std::string error;                // the server's OpenSSL error, if its side failed
};

class TlsServer {
 public:
  explicit TlsServer(TlsServerOptions options);
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const { return server_->port(); }
  // Waits until `n` connections have been accepted in all; false at the deadline.
  bool wait_accepted(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return server_->wait_accepted(n, limit);
  }
  // The report of the next connection to finish, in the order they finish; a connection reports
  // only once the server has closed its socket. Throws after `limit`.
  ConnectionReport next_report(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  ConnectionReport serve(int fd, int index);

  TlsServerOptions options_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
  std::mutex mutex_;
  std::condition_variable reported_;
  std::deque<ConnectionReport> reports_;
  // Last, so that it is the first to go: its connections use everything above.
  std::optional<LoopbackServer> server_;
};

// `openssl s_server` as an outside peer, listening on `host` (127.0.0.1 or ::1) at a free port.
// `arguments` follow "openssl s_server -accept 127.0.0.1:0", for example {"-cert", path, "-key",
// path, "-rev"}.
class OpensslServer {
 public:
  explicit OpensslServer(const std::vector<std::string>& arguments, const std::string& host = "127.0.0.1");
  ~OpensslServer();  // ends the process
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Everything the process has printed so far.
  std::string output();

 private:
  void stop();

  int pid_ = -1;
  std::uint16_t port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable printed_;
  std::string output_;
};

}  // namespace qz::test
