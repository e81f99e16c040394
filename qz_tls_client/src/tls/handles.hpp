// OpenSSL objects owned by std::unique_ptr, each freed by its own OpenSSL free function.
#pragma once

#include <openssl/ssl.h>

#include <memory>

namespace qz {

struct OpensslFree {
  void operator()(SSL_CTX* context) const;
  void operator()(SSL* connection) const;
  void operator()(SSL_SESSION* session) const;
  void operator()(BIO* bio) const;
};

using ContextPtr = std::unique_ptr<SSL_CTX, OpensslFree>;
using SslPtr = std::unique_ptr<SSL, OpensslFree>;
using SessionPtr = std::unique_ptr<SSL_SESSION, OpensslFree>;
using BioPtr = std::unique_ptr<BIO, OpensslFree>;

}  // namespace qz
