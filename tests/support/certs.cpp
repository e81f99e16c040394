/*
 * Builds X.509 certificates and private keys in memory with OpenSSL and turns them into PEM, DER
 * or files. make_credential generates a key, fills in a certificate and signs it last; its result
 * can be passed back in as the issuer of the next one. The other builders start from a finished
 * Credential and alter its key or its bytes. OpenSSL results that go through the check overloads
 * become exceptions carrying the library's own error text.
 */
#include "support/certs.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace qz::test {
namespace {

// Takes the oldest entry off this thread's OpenSSL error queue; later entries stay queued.
[[noreturn]] void fail(const std::string& what) {
  char reason[256] = "";
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  throw std::runtime_error(what + ": " + reason);
}

// Hands the pointer back so that a call can be checked inside the expression that uses it.
template <typename T>
T* check(T* value, const char* what) {
  if (!value) fail(what);
  return value;
}

// Tests for <= 0 rather than != 1 because X509_sign returns the signature's size on success.
// Comparisons with nullptr arrive here too, as 0 or 1.
void check(int result, const char* what) {
  if (result <= 0) fail(what);
}

EVP_PKEY* generate(KeyKind kind) {
  switch (kind) {
    case KeyKind::ec_p256: return check(EVP_EC_gen("P-256"), "P-256 key");
    case KeyKind::ec_p384: return check(EVP_EC_gen("P-384"), "P-384 key");
    case KeyKind::rsa2048: return check(EVP_RSA_gen(2048), "RSA key");
    case KeyKind::ed25519: return check(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), "Ed25519 key");
    case KeyKind::rsa1024: return check(EVP_RSA_gen(1024), "RSA key");
  }
  throw std::logic_error("unknown key kind");
}

// X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it after the
// existing ones.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* extension = check(X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()), "extension");
  check(X509_add_ext(cert, extension, -1), "add extension");
  X509_EXTENSION_free(extension);
}

// Consumes the BIO. The data pointer refers to the BIO's own memory, so the text must be copied
// before BIO_free.
std::string drain(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return text;
}

}  // namespace

Credential::Credential(X509* cert, EVP_PKEY* key) : cert_(cert, X509_free), key_(key, EVP_PKEY_free) {}

std::string Credential::cert_pem() const {
  BIO* bio = check(BIO_new(BIO_s_mem()), "BIO");
  check(PEM_write_bio_X509(bio, cert()), "PEM certificate");
  return drain(bio);
}

// The null cipher leaves the key unencrypted, so a reader needs no passphrase.
std::string Credential::key_pem() const {
  BIO* bio = check(BIO_new(BIO_s_mem()), "BIO");
  check(PEM_write_bio_PrivateKey(bio, key(), nullptr, nullptr, 0, nullptr, nullptr), "PEM key");
  return drain(bio);
}

// The first i2d_X509 call only measures, the second writes. It advances the pointer it is given,
// hence the separate variable out.
std::vector<unsigned char> Credential::der() const {
  const int length = i2d_X509(cert(), nullptr);
  std::vector<unsigned char> der(static_cast<std::size_t>(length));
  unsigned char* out = der.data();
  i2d_X509(cert(), &out);
  return der;
}

// The order matters: the subject is set before the issuer name is copied, the public key before
// the key identifier is hashed from it, and the signature comes last because it covers all the
// other fields.
Credential make_credential(const CertOptions& wanted, const Credential* issuer) {
  EVP_PKEY* key = generate(wanted.key);
  X509* cert = check(X509_new(), "X509");
  Credential credential(cert, key);  // owns both from here on

  check(X509_set_version(cert, X509_VERSION_3), "version");
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial), "serial");
  // Byte 0 is the most significant, so clearing its top bit (FF becomes 7F) keeps the number below
  // 2^63 and its DER content within eight octets, with no leading zero octet for the sign.
  serial[0] &= 0x7F;
  BIGNUM* number = check(BN_bin2bn(serial, sizeof serial, nullptr), "serial");
  check(BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr, "serial");
  BN_free(number);
  // Offsets count from the current time in seconds: the default -1 gives -86400, a day ago, and 30
  // gives 2592000. Widening to long comes before the multiplication.
  check(X509_gmtime_adj(X509_getm_notBefore(cert), long{wanted.valid_from_days} * 86400) != nullptr, "not before");
  check(X509_gmtime_adj(X509_getm_notAfter(cert), long{wanted.valid_until_days} * 86400) != nullptr, "not after");
  check(X509_set_pubkey(cert, key), "public key");

  // This is the certificate's own name object, not a copy: entries added to it change the
  // certificate, and it must not be freed here.
  X509_NAME* name = X509_get_subject_name(cert);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(wanted.common_name.c_str()), -1, -1, 0),
        "common name");
  // A self-signed certificate is its own issuer, so its subject, set just above, becomes its
  // issuer name too.
  X509* issuer_cert = issuer ? issuer->cert() : cert;
  check(X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert)), "issuer");

  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer_cert, cert, nullptr, nullptr, 0);
  add_extension(cert, &ctx, NID_basic_constraints, wanted.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_extension(cert, &ctx, NID_key_usage,
                wanted.is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  add_extension(cert, &ctx, NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier, which certificates made here always carry; an
  // issuer without one makes this fail.
  if (issuer) add_extension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
  if (!wanted.is_ca) add_extension(cert, &ctx, NID_ext_key_usage, "serverAuth");
  std::string names;
  for (const auto& dns : wanted.dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : wanted.ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
  if (!names.empty()) add_extension(cert, &ctx, NID_subject_alt_name, names);

  EVP_PKEY* signer = issuer ? issuer->key() : key;
  // Ed25519 does its own hashing and OpenSSL refuses a separate digest for it. The signer's key
  // decides, not the new one: an Ed25519 certificate issued by a P-256 CA is signed with SHA-256.
  const bool digestless = EVP_PKEY_is_a(signer, "ED25519");
  check(X509_sign(cert, signer, digestless ? nullptr : EVP_sha256()), "sign");
  return credential;
}

// Reads the curve and public point from the real key, takes the secret from a fresh key on the
// same curve, and imports the two as one key pair. Keys without a group name, such as RSA, throw.
Credential with_mismatched_key(const Credential& credential) {
  EVP_PKEY* real = credential.key();
  char group[64] = "";
  check(EVP_PKEY_get_utf8_string_param(real, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr),
        "an EC key is needed");
  // Ample for the curves generated here: an uncompressed P-384 point takes 1 + 2 * 48 = 97 bytes.
  unsigned char public_key[256];
  std::size_t public_length = 0;
  check(EVP_PKEY_get_octet_string_param(real, OSSL_PKEY_PARAM_PUB_KEY, public_key, sizeof public_key, &public_length),
        "public key");
  EVP_PKEY* other = check(EVP_EC_gen(group), "other key");
  BIGNUM* secret = nullptr;
  check(EVP_PKEY_get_bn_param(other, OSSL_PKEY_PARAM_PRIV_KEY, &secret), "other secret");

  // The builder may refer to the pushed values until OSSL_PARAM_BLD_to_param copies them, so
  // group, public_key and secret must live at least that long.
  OSSL_PARAM_BLD* build = check(OSSL_PARAM_BLD_new(), "params");
  check(OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, group, 0), "group");
  check(OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, public_key, public_length), "public");
  check(OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, secret), "secret");
  OSSL_PARAM* params = check(OSSL_PARAM_BLD_to_param(build), "params");
  EVP_PKEY_CTX* ctx = check(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "EC context");
  EVP_PKEY* mixed = nullptr;
  // EVP_PKEY_fromdata does not check that the two halves belong together; that is what makes
  // this key possible.
  check(EVP_PKEY_fromdata_init(ctx), "fromdata");
  check(EVP_PKEY_fromdata(ctx, &mixed, EVP_PKEY_KEYPAIR, params), "fromdata");
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_clear_free(secret);
  EVP_PKEY_free(other);

  // The new Credential releases one reference of its own, so the shared certificate needs an extra
  // one; otherwise it would be freed twice.
  X509_up_ref(credential.cert());
  return Credential(credential.cert(), mixed);
}

namespace {

// The header of the DER element at `at`: its tag and length octets, then the content's length.
struct Element {
  // Two octets for a short length, up to five with three length octets.
  std::size_t header;
  std::size_t length;
};

// Below 0x80 the second octet is the length itself; otherwise its low seven bits count the length
// octets that follow. 30 82 03 1A gives header 4 and length 794. The content is not checked
// against the end of the data.
Element element_at(const std::vector<unsigned char>& der, std::size_t at) {
  if (at + 2 > der.size()) throw std::runtime_error("truncated DER");
  const unsigned char first = der[at + 1];
  if (first < 0x80) return {2, first};
  const std::size_t octets = first & 0x7F;
  // A count of zero would be the indefinite form, which DER forbids.
  if (octets == 0 || octets > 3 || at + 2 + octets > der.size()) throw std::runtime_error("unexpected DER length");
  std::size_t length = 0;
  for (std::size_t i = 0; i < octets; ++i) length = length << 8 | der[at + 2 + i];
  return {2 + octets, length};
}

}  // namespace

std::vector<unsigned char> non_minimal_der(const Credential& credential) {
  const auto der = credential.der();
  const Element outer = element_at(der, 0);
  const Element tbs = element_at(der, outer.header);
  // The tbsCertificate comes first inside the outer sequence, the algorithm right after it:
  // headers of 4 and 4 with a length of 500 put it at 508.
  const std::size_t algorithm_at = outer.header + tbs.header + tbs.length;
  const Element algorithm = element_at(der, algorithm_at);
  if (algorithm.header != 2) throw std::logic_error("the signature algorithm already has a long length");

  // Everything between the outer header and the end, with the algorithm's header in long form.
  const std::size_t body_length = der.size() - outer.header + 1;
  // The outer header written below has exactly two length octets.
  if (body_length > 0xFFFF) throw std::logic_error("certificate too large");
  std::vector<unsigned char> result;
  result.reserve(4 + body_length);
  // For 800 bytes with a 4-octet header, the body is 797 (0x031D), written as 30 82 03 1D.
  for (std::size_t octet : {std::size_t{0x30}, std::size_t{0x82}, body_length >> 8, body_length & 0xFF})
    result.push_back(static_cast<unsigned char>(octet));
  for (std::size_t at = outer.header; at < der.size(); ++at) {
    // Goes in between the tag and the old length octet, so 30 0A becomes 30 81 0A.
    if (at == algorithm_at + 1) result.push_back(0x81);  // the length's long form: one octet follows
    result.push_back(der[at]);
  }
  return result;
}

std::string der_to_pem(const std::vector<unsigned char>& der) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock appends
  // but does not count: 100 bytes need 137, cut to 136 afterwards.
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(),
                                     static_cast<int>(der.size()));
  base64.resize(static_cast<std::size_t>(length));
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t at = 0; at < base64.size(); at += 64) pem += base64.substr(at, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

std::filesystem::path write_file(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
  const auto file = dir / name;
  std::ofstream out(file, std::ios::binary);
  out << text;
  // Flushing here brings out a failed open or write before the path is handed on.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
  return file;
}

}  // namespace qz::test
