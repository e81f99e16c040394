/*
 * Lets a test drive a TlsStream with plain blocking calls. Each TlsClient step wraps a coroutine
 * in run(), which turns the client's own io_context until the coroutine ends or the time limit
 * passes. Network and TLS errors of the stream come back as error codes next to the data that
 * arrived, while a step that runs out of time throws. The free functions prepare configurations,
 * server options and the trust store before a connection is made.
 */
#include "support/tls_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "error.hpp"

namespace qz::test {
namespace {

// GCC 12 with the sanitizers inlines asio's frame allocator into these coroutines and then takes
// its class-specific operator delete for a mismatch with ::operator new (a false positive).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::error_code> write_all(TlsStream& stream, std::string_view data) {
  std::error_code ec;
  while (!ec && !data.empty()) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await stream.write_some(asio::buffer(data));
    // A write that takes nothing and reports no error would leave `data` unchanged and repeat
    // forever, so it becomes an error.
    if (!ec && n == 0) ec = errc::write_zero;
    data.remove_prefix(n);
  }
  // Written records may wait in the stream until a flush.
  if (!ec) ec = co_await stream.flush();
  co_return ec;
}

// One read, or every read until the end of the server's data or an error.
asio::awaitable<std::tuple<std::string, std::error_code>> read_all(TlsStream& stream, bool to_end) {
  std::string data;
  char buffer[8192];
  for (;;) {
    if (auto ec = co_await stream.wait_readable()) co_return std::tuple{data, ec};
    const auto [ec, n, next] = stream.try_read(asio::buffer(buffer));
    // A readable stream may still have no data to give, for instance when part of a record has
    // arrived; the loop then waits again.
    if (ec == asio::error::would_block) continue;
    data.append(buffer, n);
    // Bytes are appended before this test, so data that came before an error is returned with it.
    // Zero bytes without an error mean the end.
    if (ec || n == 0 || !to_end) co_return std::tuple{data, ec};
  }
}
#pragma GCC diagnostic pop

}  // namespace

std::string text_of(const std::error_code& ec) { return ec ? describe(ec) : "ok"; }

std::shared_ptr<const TlsClientConfig> client_config() {
  auto built = make_client_config();
  if (const auto* config = std::get_if<std::shared_ptr<const TlsClientConfig>>(&built)) return *config;
  // ADD_FAILURE marks the test as failed but does not leave the function, so the caller then gets
  // a null configuration.
  ADD_FAILURE() << "the TLS configuration cannot be built: " << std::get<ConfigFailure>(built).step;
  return nullptr;
}

TlsServerOptions serving(Credential credential, Behaviour behaviour, int version) {
  return serving(std::vector<Credential>{std::move(credential)}, behaviour, version);
}

TlsServerOptions serving(std::vector<Credential> chain, Behaviour behaviour, int version) {
  TlsServerOptions options;
  options.chain = std::move(chain);
  options.behaviour = behaviour;
  options.min_version = options.max_version = version;
  return options;
}

std::size_t offered_sessions(SessionStore& store) {
  std::size_t offered = 0;
  SessionPtr last;
  while (auto session = store.take()) {
    // A session offered twice in a row would be offered forever, so the count stops there: two
    // different tickets give 2, one session that stays gives 1.
    if (session == last) break;
    last = std::move(session);
    ++offered;
  }
  return offered;
}

// OpenSSL reads this variable when it loads its default verify paths. It belongs to the whole
// process, so two of these objects should not overlap.
TrustStore::TrustStore(const std::filesystem::path& ca_file) { ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1); }
TrustStore::~TrustStore() { ::unsetenv("SSL_CERT_FILE"); }

std::tuple<TlsStream, std::error_code> TlsClient::connect(std::uint16_t port, TlsServerName name) {
  asio::ip::tcp::socket socket(io_);
  // This overload throws when the TCP connection fails; the returned error code is the
  // handshake's.
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  TlsStream stream(std::move(socket), config_);
  const auto ec = run(stream.handshake(std::move(name)));
  return {std::move(stream), ec};
}

std::error_code TlsClient::write(TlsStream& stream, std::string_view data) { return run(write_all(stream, data)); }

std::tuple<std::string, std::error_code> TlsClient::read_to_end(TlsStream& stream) {
  return run(read_all(stream, true));
}

std::tuple<std::string, std::error_code> TlsClient::read_some(TlsStream& stream) {
  return run(read_all(stream, false));
}

}  // namespace qz::test
