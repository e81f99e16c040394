// A TLS client of the program's own kind (TlsClientConfig and TlsStream) for component tests, on an
// io_context of its own, every step bounded in time; and the small pieces tests build servers and
// trust stores from.
#pragma once

#include <asio/io_context.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "support/run_task.hpp"
#include "support/certs.hpp"
#include "support/tls_server.hpp"
#include "tls/client_config.hpp"
#include "identity/server_name.hpp"
#include "tls/session_store.hpp"
#include "tls/stream.hpp"

namespace qz::test {

inline const TlsServerName loopback_name = asio::ip::make_address_v4("127.0.0.1");
inline TlsServerName dns(const char* name) { return DnsName{name}; }

// "ok" or the error's display text: a failed expectation then shows the words.
std::string text_of(const std::error_code& ec);

// A fresh TLS client configuration; fails the test when it cannot be built.
std::shared_ptr<const TlsClientConfig> client_config();

// Server options for one certificate, one behaviour and one protocol version.
TlsServerOptions serving(Credential credential, Behaviour behaviour = Behaviour::echo, int version = TLS1_3_VERSION);
// The same for a chain sent in full: the end-entity certificate first, then its issuers.
TlsServerOptions serving(std::vector<Credential> chain, Behaviour behaviour = Behaviour::echo, int version = TLS1_3_VERSION);

// How many sessions `store` offers one after the other, taking them: a TLS 1.3 ticket leaves the
// store when it is taken, a TLS 1.2 session stays and is offered again at once.
std::size_t offered_sessions(SessionStore& store);

// The default trust store of configurations made while this lives is the given CA file.
class TrustStore {
 public:
  explicit TrustStore(const std::filesystem::path& ca_file);
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
};

class TlsClient {
 public:
  explicit TlsClient(std::shared_ptr<const TlsClientConfig> config = client_config()) : config_(std::move(config)) {}

  const std::shared_ptr<const TlsClientConfig>& config() const { return config_; }
  asio::io_context& io() { return io_; }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return run_task(io_, std::move(task));
  }

  // A TCP connection to 127.0.0.1:`port` and the handshake for `name` over it.
  std::tuple<TlsStream, std::error_code> connect(std::uint16_t port, TlsServerName name = loopback_name);

  // Writes all of `data` and flushes.
  std::error_code write(TlsStream& stream, std::string_view data);
  // Reads until the end of the server's data or an error; returns what arrived and the error.
  std::tuple<std::string, std::error_code> read_to_end(TlsStream& stream);
  // One read.
  std::tuple<std::string, std::error_code> read_some(TlsStream& stream);
  std::error_code shutdown_send(TlsStream& stream) { return run(stream.shutdown_send()); }

 private:
  asio::io_context io_;
  std::shared_ptr<const TlsClientConfig> config_;
};

}  // namespace qz::test
