/*
 * Overloading on the pointer type lets one deleter release four kinds of handle.
 */
#include "tls/handles.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

namespace qz {

void OpensslFree::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
void OpensslFree::operator()(SSL* connection) const { SSL_free(connection); }
// Drops one reference, so a TLS 1.2 session still in the store survives.
void OpensslFree::operator()(SSL_SESSION* session) const { SSL_SESSION_free(session); }
void OpensslFree::operator()(BIO* bio) const { BIO_free(bio); }

}  // namespace qz
