// What the program offers in its ClientHello: versions, suites, groups and signature schemes, and
// the extensions it asks for. The client configuration (tls/client_config.cpp) applies them; the
// benchmark's direct TLS client (bench/load_generator.cpp) offers the same, so that its cost is the
// floor for the same handshake.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

namespace qz::client_hello {

// TLS 1.3 suites and TLS 1.2 suites in order of preference (OpenSSL names). OpenSSL adds the
// signalling value TLS_EMPTY_RENEGOTIATION_INFO_SCSV after these nine in every ClientHello that
// offers TLS 1.2 (RFC 5746 section 3.3); it is not a suite that can be chosen, so the list of
// suites offered stays these nine.
inline constexpr const char* tls13_suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
inline constexpr const char* tls12_suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
inline constexpr const char* groups = "X25519:P-256:P-384";

// The signature schemes offered in signature_algorithms, in order. OpenSSL accepts a handshake
// signature only with a scheme the client offered, and in TLS 1.3 it also refuses the rsa_pkcs1
// schemes for CertificateVerify (RFC 8446 section 4.4.3, "wrong signature type"). So a TLS 1.3
// server can only sign with ecdsa_secp384r1_sha384, ecdsa_secp256r1_sha256, ed25519 or one of the
// three rsa_pss_rsae schemes, while TLS 1.2 servers may still use the rsa_pkcs1 ones.
inline constexpr const char* signature_schemes =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:"
    "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
    "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

// The signed_certificate_timestamp extension (RFC 6962), requested with an empty body. It is added
// as a custom extension rather than through SSL_CTX_enable_ct, because OpenSSL's own CT handling
// can abort a handshake over a malformed timestamp that nothing here would ever read.
inline constexpr unsigned int sct_extension = 18;

// Asks for it on every connection of `ctx`, and ignores what the server answers; false when
// OpenSSL refuses the extension.
inline bool request_sct(SSL_CTX* ctx) {
  const auto add_empty = [](SSL*, unsigned int, unsigned int, const unsigned char** out, std::size_t* outlen, X509*,
                            std::size_t, int*, void*) {
    *out = nullptr;
    *outlen = 0;
    return 1;
  };
  const auto ignore = [](SSL*, unsigned int, unsigned int, const unsigned char*, std::size_t, X509*, std::size_t,
                         int*, void*) { return 1; };
  return SSL_CTX_add_custom_ext(ctx, sct_extension,
                                SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO | SSL_EXT_TLS1_3_CERTIFICATE,
                                add_empty, nullptr, nullptr, ignore, nullptr) == 1;
}

// Every connection also asks for a stapled OCSP response (status_request, RFC 6066 section 8:
// SSL_set_tlsext_status_type with TLSEXT_STATUSTYPE_ocsp), and names the server (server_name)
// when the target is a host name.

}  // namespace qz::client_hello
