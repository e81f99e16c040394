// The server's Certificate handshake message, split into the certificates as sent. The input's
// first byte chooses the protocol version; the rest is the message.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "check.hpp"
#include "identity/sent_certificates.hpp"

namespace {

void put(std::vector<unsigned char>& out, std::size_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(value >> shift));
}

// The message that carries `certificates`, as the protocol version lays it out, with an empty
// request context and no extensions for TLS 1.3.
std::vector<unsigned char> message_of(const std::vector<qz::Der>& certificates, bool tls13) {
  std::vector<unsigned char> list;
  for (const auto& certificate : certificates) {
    put(list, certificate.size(), 3);
    list.insert(list.end(), certificate.begin(), certificate.end());
    if (tls13) put(list, 0, 2);
  }
  std::vector<unsigned char> body;
  if (tls13) body.push_back(0);
  put(body, list.size(), 3);
  body.insert(body.end(), list.begin(), list.end());
  std::vector<unsigned char> message{11};
  put(message, body.size(), 3);
  message.insert(message.end(), body.begin(), body.end());
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool tls13 = data[0] & 1;
  const std::span<const unsigned char> message(data + 1, size - 1);
  const auto certificates = qz::split_certificate_message(message, tls13);
  if (!certificates) return 0;

  std::size_t total = 0;
  for (const auto& certificate : *certificates) {
    FUZZ_CHECK(!certificate.empty());
    total += certificate.size();
  }
  // Every certificate byte comes from the message, and each one has its length field (and, in
  // TLS 1.3, its extensions length) besides.
  FUZZ_CHECK(total + certificates->size() * (tls13 ? 5 : 3) + (tls13 ? 8 : 7) <= message.size());
  // In TLS 1.2 the message holds nothing but the certificates: laying them out again gives it back.
  if (!tls13) FUZZ_CHECK(message_of(*certificates, false) == std::vector<unsigned char>(message.begin(), message.end()));
  // The same certificates in the other version's layout split into the same list.
  FUZZ_CHECK(qz::split_certificate_message(message_of(*certificates, !tls13), !tls13) == certificates);
  return 0;
}
