#include "tls/hold_until_flush_bio.hpp"

#include <openssl/bio.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace qz {
namespace {

constexpr std::size_t capacity = 64 * 1024;
constexpr const char* name = "socket holding records until flush, without SIGPIPE";

struct Held {
  std::unique_ptr<char[]> data;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool sealed = false;  // close_notify has been written: later writes are dropped
  // Set by HoldUntilFlushBio::refuse_reads: every read then reports that it would block.
  bool reads_refused = false;
  std::size_t size() const { return end - begin; }
};

Held& held(BIO* bio) { return *static_cast<Held*>(BIO_get_data(bio)); }

int socket_fd(BIO* bio) {
  int fd = -1;
  BIO_get_fd(bio, &fd);
  return fd;
}

// Sends straight from `data`: the result of send(2), with the BIO's retry flag set on EAGAIN.
int send_now(BIO* bio, const char* data, std::size_t length) {
  errno = 0;
  const auto sent = ::send(socket_fd(bio), data, length, MSG_NOSIGNAL);
  if (sent <= 0 && BIO_sock_should_retry(static_cast<int>(sent))) BIO_set_retry_write(bio);
  return static_cast<int>(sent);
}

// Sends what is held. 1 when all of it left, 0 when the socket is full (retry set), -1 on an error
// (errno set).
int drain(BIO* bio, Held& out) {
  while (out.size() > 0) {
    const int sent = send_now(bio, out.data.get() + out.begin, out.size());
    if (sent <= 0) return BIO_should_retry(bio) ? 0 : -1;
    out.begin += static_cast<std::size_t>(sent);
  }
  out.data.reset();
  out.begin = out.end = 0;
  return 1;
}

int hold_write(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  auto& out = held(bio);
  if (out.sealed) return length;
  const auto n = static_cast<std::size_t>(length);
  if (out.size() + n > capacity) {
    const int drained = drain(bio, out);
    if (drained < 0) return -1;
    if (drained == 0) {
      // Keep the order of the records: nothing new goes out while older records wait.
      if (out.begin > 0 && out.end + n > capacity) {
        std::memmove(out.data.get(), out.data.get() + out.begin, out.size());
        out.end -= out.begin;
        out.begin = 0;
      }
      if (out.end + n > capacity) {
        BIO_set_retry_write(bio);
        return -1;
      }
    }
  }
  if (out.size() == 0 && n >= capacity) return send_now(bio, data, n);
  if (!out.data) out.data = std::make_unique_for_overwrite<char[]>(capacity);
  std::memcpy(out.data.get() + out.end, data, n);
  out.end += n;
  return length;
}

int hold_read(BIO* bio, char* data, int length) {
  if (!held(bio).reads_refused) return BIO_meth_get_read(BIO_s_socket())(bio, data, length);
  BIO_clear_retry_flags(bio);
  BIO_set_retry_read(bio);
  return -1;
}

long hold_ctrl(BIO* bio, int command, long number, void* pointer) {
  switch (command) {
    case BIO_CTRL_FLUSH: {
      BIO_clear_retry_flags(bio);
      const int drained = drain(bio, held(bio));
      return drained > 0 ? 1 : drained;
    }
    case BIO_CTRL_WPENDING: return static_cast<long>(held(bio).size());
    default: return BIO_meth_get_ctrl(BIO_s_socket())(bio, command, number, pointer);
  }
}

int hold_create(BIO* bio) {
  // The socket BIO's own create clears the data pointer, so it runs first.
  if (BIO_meth_get_create(BIO_s_socket())(bio) != 1) return 0;
  BIO_set_data(bio, new (std::nothrow) Held);
  return BIO_get_data(bio) ? 1 : 0;
}

int hold_destroy(BIO* bio) {
  delete static_cast<Held*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return BIO_meth_get_destroy(BIO_s_socket())(bio);
}

const BIO_METHOD* method() {
  static BIO_METHOD* const built = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, name);
    if (!m || !BIO_meth_set_write(m, hold_write) || !BIO_meth_set_read(m, hold_read) ||
        !BIO_meth_set_puts(m, BIO_meth_get_puts(socket)) || !BIO_meth_set_ctrl(m, hold_ctrl) ||
        !BIO_meth_set_create(m, hold_create) || !BIO_meth_set_destroy(m, hold_destroy))
      throw std::bad_alloc();  // BIO_meth_new fails only when OpenSSL cannot allocate
    return m;
  }();
  return built;
}

}  // namespace

BioPtr HoldUntilFlushBio::make(int fd) {
  BioPtr bio(BIO_new(method()));
  if (bio) BIO_set_fd(bio.get(), fd, BIO_NOCLOSE);
  return bio;
}

void HoldUntilFlushBio::send_held(BIO* bio) {
  if (auto* out = static_cast<Held*>(BIO_get_data(bio))) (void)drain(bio, *out);
}

void HoldUntilFlushBio::seal(BIO* bio) {
  if (auto* out = static_cast<Held*>(BIO_get_data(bio))) out->sealed = true;
}

void HoldUntilFlushBio::refuse_reads(BIO* bio) {
  // BIO_meth_new copies the name, so the text is compared.
  if (bio && std::strcmp(BIO_method_name(bio), name) == 0) held(bio).reads_refused = true;
}

}  // namespace qz
