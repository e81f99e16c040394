#include "tls/alert_log.hpp"

#include <gtest/gtest.h>

namespace qz {
namespace {

TEST(TlsAlertLog, NamesEveryAlertInWords) {
  // OpenSSL 3.0's own names where it has them, written alike; the ones it lacks from the registry.
  const std::pair<int, const char*> cases[] = {
      {20, "bad record mac"},
      {10, "unexpected message"},   // OpenSSL: "unexpected_message"
      {48, "unknown CA"},
      {86, "inappropriate fallback"},  // OpenSSL: "unknown"
      {109, "missing extension"},      // OpenSSL: "unknown"
      {116, "certificate required"},   // OpenSSL: "unknown"
      {200, "unknown alert 200"},
  };
  for (const auto& [description, name] : cases) EXPECT_EQ(alert_description(description), name) << description;
}

}  // namespace
}  // namespace qz
