// A GnuTLS echo server session for tests, to be run on connections that a ScriptedServer accepts.
// GnuTLS sends the certificate file's bytes as they are, where an OpenSSL server re-encodes its
// certificate: this is the peer for certificates whose encoding is not minimal DER.
#pragma once

#include <gnutls/gnutls.h>

#include <functional>
#include <optional>
#include <string>

namespace qz::test {

class GnutlsEcho {
 public:
  // `priority` is a GnuTLS priority string, for example "NORMAL:-VERS-ALL:+VERS-TLS1.2". Session
  // tickets are on, with one key for every connection, so that clients can resume.
  GnutlsEcho(const std::string& cert_pem, const std::string& key_pem, std::string priority);
  ~GnutlsEcho();
  GnutlsEcho(const GnutlsEcho&) = delete;
  GnutlsEcho& operator=(const GnutlsEcho&) = delete;

  // Runs one connection on `fd`: the handshake, then `first` when given, then an echo of
  // everything until the client's close_notify, which is answered. Whether the handshake resumed a
  // session; nothing when it failed.
  std::optional<bool> serve(int fd, const std::function<void(gnutls_session_t)>& first = {}) const;

 private:
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_datum_t ticket_key_{};
  std::string priority_;
};

}  // namespace qz::test
