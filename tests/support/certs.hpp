// Certificates made in the test process: self-signed or issued by a test CA, with chosen names,
// key types and validity, plus the PEM files that outside peers (openssl s_server) and OpenSSL's
// default trust store (SSL_CERT_FILE) read.
#pragma once

#include <openssl/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qz::test {

enum class KeyKind { ec_p256, ec_p384, rsa2048, ed25519, rsa1024 };

struct CertOptions {
  KeyKind key = KeyKind::ec_p256;
  std::string common_name = "localhost";
  std::vector<std::string> dns_names = {"localhost"};
  std::vector<std::string> ip_addresses = {"127.0.0.1"};
  int valid_from_days = -1;  // relative to now
  int valid_until_days = 30;
  bool is_ca = false;
};

// A certificate and its private key.
class Credential {
 public:
  Credential(X509* cert, EVP_PKEY* key);  // takes both references

  X509* cert() const { return cert_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  std::string cert_pem() const;
  std::string key_pem() const;
  std::vector<unsigned char> der() const;

 private:
  std::shared_ptr<X509> cert_;
  std::shared_ptr<EVP_PKEY> key_;
};

// Self-signed when `issuer` is null, else signed by the issuer's key.
Credential make_credential(const CertOptions& wanted = {}, const Credential* issuer = nullptr);

// The same EC certificate with a private key whose public half still matches the certificate (so
// OpenSSL's certificate/key consistency check passes) but whose secret scalar is another key's:
// every signature the server makes with it fails to verify under the certificate.
Credential with_mismatched_key(const Credential& credential);

// The certificate's bytes with the outer encoding made valid but not minimal DER: the
// signatureAlgorithm's length in long form (81 nn for a length below 128), the outer length
// grown by one to match. The signature still verifies, since it covers only the unchanged
// tbsCertificate; OpenSSL reads the bytes and re-encodes them (i2d_X509) in the minimal form.
std::vector<unsigned char> non_minimal_der(const Credential& credential);
// DER bytes as a PEM certificate, unchanged.
std::string der_to_pem(const std::vector<unsigned char>& der);

// Writes `text` to the file `name` in `dir` (a TempDir, say) and returns its path.
std::filesystem::path write_file(const std::filesystem::path& dir, const std::string& name, const std::string& text);

}  // namespace qz::test
