#include "error.hpp"

#include <asio/error.hpp>
#include <netdb.h>
#include <openssl/err.h>

#include <cerrno>

#include "qzlib/error_text.hpp"

namespace qz {
namespace {


class ProgramCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qz_tls_client"; }
  std::string message(int value) const override {
    switch (static_cast<errc>(value)) {
      case errc::invalid_socket_address: return "invalid socket address";
      case errc::invalid_port_value: return "invalid port value";
      case errc::no_addresses: return "could not resolve to any address";
      case errc::tls_handshake_eof: return "tls handshake eof";
      case errc::tls_handshake_alert: return "tls handshake alert";
      case errc::tls_handshake_timed_out: return "tls handshake timed out";
      case errc::unexpected_eof: return "unexpected end of file";
      case errc::write_zero: return "write zero byte into writer";
      case errc::server_certificate_refused: return "server certificate refused";
      case errc::invalid_server_name: return "not a DNS name, an IPv4 address or an IPv6 address in brackets";
      case errc::tls_alert_flood: return "too many TLS alerts or renegotiation requests from the server";
    }
    return "unknown error";
  }
};

class TlsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int value) const override {
    // ERR_reason_error_string gives OpenSSL's short reason ("sslv3 alert handshake failure",
    // "wrong version number"); the library prefix and hex code add nothing for a reader.
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(value))) return reason;
    // Reached when OpenSSL has no reason string for the code. ERR_error_string_n cuts its text to
    // the buffer and terminates it, so the return can copy it as a C string.
    char buffer[256];
    ERR_error_string_n(static_cast<unsigned long>(value), buffer, sizeof buffer);
    return buffer;
  }
};

class ResolverCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "getaddrinfo"; }
  std::string message(int value) const override {
    return std::string("failed to lookup address information: ") + gai_strerror(value);
  }
};

// The kind of an error, or nothing when it has none worth naming.
const char* kind_of(const std::error_code& ec) {
  if (ec.category() == category()) {
    switch (static_cast<errc>(ec.value())) {
      case errc::invalid_socket_address:
      case errc::invalid_port_value:
      case errc::no_addresses:
      case errc::invalid_server_name: return "InvalidInput";
      case errc::tls_handshake_eof:
      case errc::unexpected_eof: return "UnexpectedEof";
      case errc::tls_handshake_timed_out: return "TimedOut";
      case errc::write_zero: return "WriteZero";
      // A server's misuse of the protocol, of the same kind as the TLS layer's own protocol failures.
      case errc::tls_alert_flood: return "InvalidData";
      case errc::tls_handshake_alert:
      case errc::server_certificate_refused: return nullptr;
    }
    return nullptr;
  }
  if (ec.category() == tls_category()) return "InvalidData";
  // The resolver's codes say nothing about the kinds below: a name that does not exist and a
  // name server that cannot be reached look alike to the caller.
  if (ec.category() == resolver_category()) return "Uncategorized";
  if (!is_system_error(ec)) return nullptr;
  switch (ec.value()) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETUNREACH: return "NetworkUnreachable";
    case EHOSTUNREACH: return "HostUnreachable";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case ENOSPC: return "StorageFull";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case EROFS: return "ReadOnlyFilesystem";
    case EMFILE:
    case ENFILE: return "Uncategorized";
    case ENOMEM:
    case ENOBUFS: return "OutOfMemory";
  }
  return "Uncategorized";
}

}  // namespace

const std::error_category& resolver_category() {
  static const ResolverCategory instance;
  return instance;
}

bool is_system_error(const std::error_code& ec) {
  const auto& c = ec.category();
  return c == std::system_category() || c == std::generic_category() || c == asio::system_category();
}

const std::error_category& category() {
  static const ProgramCategory instance;
  return instance;
}

// Argument-dependent lookup finds this function when an errc is converted to a std::error_code, so
// errc::no_addresses becomes value 3 in category().
std::error_code make_error_code(errc e) { return {static_cast<int>(e), category()}; }

const std::error_category& tls_category() {
  static const TlsCategory instance;
  return instance;
}

std::error_code tls_error(unsigned long openssl_error) {
  return {static_cast<int>(openssl_error), tls_category()};
}

std::string describe(const std::error_code& ec) {
  // asio keeps a system category of its own (asio::system_category, not std's), which the
  // library cannot know; its errno values are handed over as std's.
  return qzlib::describe(is_system_error(ec) ? std::error_code(ec.value(), std::system_category()) : ec);
}

std::string diagnose(const std::error_code& ec) {
  const char* kind = kind_of(ec);
  // The null test has to come first, since building a std::string from a null pointer is
  // undefined. ETIMEDOUT gives "TimedOut: Connection timed out (os error 110)".
  return kind ? std::string(kind) + ": " + describe(ec) : describe(ec);
}

}  // namespace qz
