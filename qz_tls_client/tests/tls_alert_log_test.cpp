#include "tls/alert_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/captured_log.hpp"
#include "support/scripted_server.hpp"
#include "support/tls_records.hpp"
#include "tls/alert_flood.hpp"
#include "support/tls_client.hpp"

namespace qz {
namespace {

using test::CapturedLog;
using Line = CapturedLog::Line;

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

namespace qz {
namespace {

// The lines that a connection's handshake leaves in the log, the stream gone.
std::vector<Line> lines_of_handshake(const std::string& flight, bool end) {
  test::ScriptedServer server([&](int fd, int) { test::answer_client_hello(fd, flight, end); });
  CapturedLog captured;
  {
    test::TlsClient client;
    auto [stream, ec] = client.connect(server.port());
    EXPECT_TRUE(ec);
  }
  return captured.lines();
}

TEST(TlsAlertLog, LogsTheFirstWarningsOfAConnectionAndCountsTheRest) {
  using spdlog::level::err;
  using spdlog::level::warn;
  const Line warning{warn, "TLS alert received: user canceled (warning)"};
  struct Case {
    const char* name;
    std::string flight;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"as many as are logged", test::interleaved_warnings(logged_warnings), {warning, warning, warning}},
      {"one more", test::interleaved_warnings(logged_warnings + 1),
       {warning, warning, warning, {warn, "1 more TLS alert of this connection was not logged"}}},
      // A fatal alert is logged however many came before it; the count comes at the end.
      {"a fatal alert after more",
       test::interleaved_warnings(logged_warnings + 2) + test::alert(test::handshake_failure, 2),
       {warning, warning, warning, {err, "TLS alert received: handshake failure (fatal)"},
        {warn, "2 more TLS alerts of this connection were not logged"}}},
      // user_canceled falls under the bound at either level, as a server may repeat it under
      // TLS 1.3; the count then comes at the level of the worst it stands for.
      {"a fatal user_canceled after them",
       test::interleaved_warnings(logged_warnings) + test::alert(test::user_canceled, 2),
       {warning, warning, warning, {err, "1 more TLS alert of this connection was not logged"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines_of_handshake(c.flight, true), c.lines);
  }
}

TEST(TlsAlertLog, AFloodLeavesAFewLines) {
  // Far more warnings than the connection takes, 340 KB sent as fast as the socket takes them:
  // however many the client takes in, it logs three and one count.
  const auto lines = lines_of_handshake(test::interleaved_warnings(40000, 4), false);
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < logged_warnings; ++i)
    EXPECT_EQ(lines[i], (Line{spdlog::level::warn, "TLS alert received: user canceled (warning)"}));
  EXPECT_EQ(lines[3].level, spdlog::level::warn);
  const auto left_out = std::stoi(lines[3].text);
  EXPECT_EQ(lines[3].text, std::to_string(left_out) + " more TLS alerts of this connection were not logged");
  // The client stops taking in bytes at the seventeenth message: what it still processes is the
  // rest of one read buffer (about 18 KB, some 2,000 of these alerts), not what the server keeps
  // in the socket.
  EXPECT_GE(left_out, AlertFlood::limit + 1 - logged_warnings);
  EXPECT_LT(left_out, 4000);
}

}  // namespace
}  // namespace qz
