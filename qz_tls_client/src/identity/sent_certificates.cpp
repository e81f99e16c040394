#include "identity/sent_certificates.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

namespace qz {
namespace {

// Reads big-endian length fields and the bytes they announce, never past the end.
class Reader {
 public:
  explicit Reader(std::span<const unsigned char> bytes) : rest_(bytes) {}

  std::size_t size() const { return rest_.size(); }

  std::optional<std::size_t> number(std::size_t width) {
    if (rest_.size() < width) return std::nullopt;
    std::size_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | rest_[i];
    rest_ = rest_.subspan(width);
    return value;
  }

  std::optional<std::span<const unsigned char>> bytes(std::size_t length) {
    if (rest_.size() < length) return std::nullopt;
    const auto taken = rest_.first(length);
    rest_ = rest_.subspan(length);
    return taken;
  }

  // A vector whose length takes `width` bytes.
  std::optional<std::span<const unsigned char>> vector(std::size_t width) {
    const auto length = number(width);
    if (!length) return std::nullopt;
    return bytes(*length);
  }

 private:
  std::span<const unsigned char> rest_;
};

// The end-entity certificate's bytes, kept as extra data of the session: a pointer to a shared
// buffer, so that the copies OpenSSL makes of a session (every TLS 1.3 ticket is a copy of the
// connection's session) share one buffer, from whichever thread they are read.
using Leaf = std::shared_ptr<const Der>;

// OpenSSL calls this when it copies a session (ssl_session_dup, through CRYPTO_dup_ex_data); the
// value left in `*from_d` becomes the copy's extra data.
int copy_leaf(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** from_d, int, long, void*) {
  if (*from_d) *from_d = new (std::nothrow) Leaf(*static_cast<Leaf*>(*from_d));
  return 1;
}

void free_leaf(void*, void* leaf, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Leaf*>(leaf); }

int session_index() {
  static const int index = SSL_SESSION_get_ex_new_index(0, nullptr, nullptr, copy_leaf, free_leaf);
  return index;
}

// The most recent end-entity certificate, kept by the configuration so that connections that see
// the same certificate (the usual case: one target, one certificate) share one buffer. TLS 1.3
// sessions stay with their connections after the tickets that copy them have left the store, so
// without this every idle connection that ran a full handshake would hold its own copy. Held
// weakly: the buffer lives only as long as some session refers to it.
struct LatestLeaf {
  std::mutex mutex;
  std::weak_ptr<const Der> leaf;

  // `bytes` as a shared buffer: the latest one when it holds the same bytes, else a new latest.
  std::shared_ptr<const Der> share(Der bytes) {
    std::lock_guard lock(mutex);
    auto latest = leaf.lock();
    if (!latest || *latest != bytes) leaf = latest = std::make_shared<const Der>(std::move(bytes));
    return latest;
  }
};

void free_latest(void*, void* latest, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<LatestLeaf*>(latest); }

int context_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_latest);
  return index;
}

// The certificates after the end-entity one, kept by the connection until the check takes them.
using Issuers = std::vector<Der>;

void free_issuers(void*, void* issuers, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Issuers*>(issuers); }

int ssl_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_issuers);
  return index;
}

}  // namespace

// Called by OpenSSL for every protocol message sent or received. The server's Certificate message
// arrives whole, header included, after OpenSSL has checked that it may come next and before it
// parses it. At that point the connection's session is a new one of its own (a server that
// declines resumption gets a fresh session at its ServerHello; a resumed handshake has no
// Certificate message), so nothing else can be reading the session's extra data yet.
void SentCertificates::record(int write_p, int version, int content_type, const void* buf, std::size_t len, SSL* ssl) {
  const auto* bytes = static_cast<const unsigned char*>(buf);
  if (write_p || content_type != SSL3_RT_HANDSHAKE || len == 0 || bytes[0] != SSL3_MT_CERTIFICATE) return;
  SSL_SESSION* session = SSL_get_session(ssl);
  auto* latest = static_cast<LatestLeaf*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), context_index()));
  if (!session || !latest) return;
  // Nothing is recorded when the message is malformed (OpenSSL then fails the handshake) or when
  // memory runs out: the check refuses a connection that reports no certificate.
  try {
    auto certificates = split_certificate_message({bytes, len}, version == TLS1_3_VERSION);
    if (!certificates || certificates->empty()) return;
    auto leaf = std::make_unique<Leaf>(latest->share(std::move(certificates->front())));
    certificates->erase(certificates->begin());
    auto issuers = std::make_unique<Issuers>(std::move(*certificates));
    delete static_cast<Leaf*>(SSL_SESSION_get_ex_data(session, session_index()));
    delete static_cast<Issuers*>(SSL_get_ex_data(ssl, ssl_index()));
    SSL_SESSION_set_ex_data(session, session_index(), leaf.release());
    SSL_set_ex_data(ssl, ssl_index(), issuers.release());
  } catch (const std::bad_alloc&) {
  }
}

bool SentCertificates::install(SSL_CTX* ctx) {
  // The indices are claimed before any connection exists, so no handshake races for them.
  session_index();
  ssl_index();
  auto latest = std::make_unique<LatestLeaf>();
  if (SSL_CTX_set_ex_data(ctx, context_index(), latest.get()) != 1) return false;
  latest.release();
  return true;
}

SentChain SentCertificates::take(SSL* ssl) {
  SentChain chain;
  SSL_SESSION* session = SSL_get_session(ssl);
  if (const auto* leaf = session ? static_cast<const Leaf*>(SSL_SESSION_get_ex_data(session, session_index())) : nullptr)
    chain.leaf = *leaf;
  if (!chain.leaf) return chain;
  if (auto* issuers = static_cast<Issuers*>(SSL_get_ex_data(ssl, ssl_index()))) {
    SSL_set_ex_data(ssl, ssl_index(), nullptr);
    chain.issuers = std::move(*std::unique_ptr<Issuers>(issuers));
  }
  return chain;
}

bool is_encoding_of(std::span<const unsigned char> der, const X509* certificate) {
  if (!certificate || der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) return false;
  // Nearly every server sends the certificate in the DER that OpenSSL writes back out, and
  // comparing those bytes costs a few microseconds, where decoding them costs about 0.4 ms per
  // connection in OpenSSL 3.0 (d2i_X509 and X509_cmp's extension cache, measured in the bench's
  // new-connection test). Equal bytes decode to an equal certificate, so only other encodings
  // are decoded.
  unsigned char* written = nullptr;
  const int length = i2d_X509(certificate, &written);
  const std::unique_ptr<unsigned char, void (*)(unsigned char*)> encoding(written,
                                                                          [](unsigned char* p) { OPENSSL_free(p); });
  if (length > 0 && static_cast<std::size_t>(length) == der.size() &&
      std::memcmp(written, der.data(), der.size()) == 0)
    return true;
  const unsigned char* in = der.data();
  const std::unique_ptr<X509, decltype(&X509_free)> decoded(d2i_X509(nullptr, &in, static_cast<long>(der.size())),
                                                            X509_free);
  return decoded && in == der.data() + der.size() && X509_cmp(decoded.get(), certificate) == 0;
}

std::optional<std::vector<Der>> split_certificate_message(std::span<const unsigned char> message, bool tls13) {
  Reader header(message);
  const auto type = header.number(1);
  const auto body = header.vector(3);
  if (type != std::size_t{SSL3_MT_CERTIFICATE} || !body || header.size() != 0) return std::nullopt;

  Reader reader(*body);
  if (tls13 && !reader.vector(1)) return std::nullopt;  // certificate_request_context
  const auto list = reader.vector(3);
  if (!list || reader.size() != 0) return std::nullopt;

  std::vector<Der> certificates;
  for (Reader entries(*list); entries.size() > 0;) {
    const auto certificate = entries.vector(3);
    if (!certificate || certificate->empty()) return std::nullopt;
    if (tls13 && !entries.vector(2)) return std::nullopt;  // the entry's extensions
    certificates.emplace_back(certificate->begin(), certificate->end());
  }
  return certificates;
}

}  // namespace qz
