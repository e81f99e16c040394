/*
 * Checks the two texts made from one error code: describe gives the display text, and diagnose
 * puts the name of the error's kind before that same text.
 */
#include "error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace qz {
namespace {

TEST(Error, DescribesEachKindOfError) {
  struct Case {
    std::error_code ec;
    const char* display;
    const char* diagnostic;
  };
  // The first two rows expect Linux errno numbers, 111 for ECONNREFUSED and 98 for EADDRINUSE, so
  // they hold only where errno has those values.
  const Case cases[] = {
      {{ECONNREFUSED, std::system_category()}, "Connection refused (os error 111)",
       "ConnectionRefused: Connection refused (os error 111)"},
      {{EADDRINUSE, std::system_category()}, "Address already in use (os error 98)",
       "AddrInUse: Address already in use (os error 98)"},
      {errc::invalid_socket_address, "invalid socket address", "InvalidInput: invalid socket address"},
      {errc::write_zero, "write zero byte into writer", "WriteZero: write zero byte into writer"},
      {errc::tls_handshake_eof, "tls handshake eof", "UnexpectedEof: tls handshake eof"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(c.ec), c.display);
    EXPECT_EQ(diagnose(c.ec), c.diagnostic);
  }
}

}  // namespace
}  // namespace qz
