// The start-up probe through the real binary: its log lines, its fatal stops and the refusal of a
// server, each with its exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/certs.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"
#include "tls/fingerprint.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;
using test::Behaviour;

class Probe : public ::testing::Test {
 protected:
  test::ProcessResult run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                          std::chrono::milliseconds deadline = 20s) {
    return test::run_process({test::client_binary(), std::move(args), dir_.path(), std::move(env)}, deadline);
  }
  std::vector<std::string> args(std::uint16_t target, std::optional<std::string> pin) {
    std::vector<std::string> a{"-l", "127.0.0.1:" + std::to_string(test::free_port()), "-t",
                               "127.0.0.1:" + std::to_string(target)};
    if (pin) a.insert(a.end(), {"-f", *pin});
    return a;
  }
  // The log lines without their timestamps.
  static std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> result;
    std::size_t at = 0;
    while (at < out.size()) {
      auto end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      auto line = out.substr(at, end - at);
      // "--2024-03-05--09:07:02.041--" is 28 characters.
      result.push_back(line.size() >= 28 ? line.substr(28) : line);
      at = end + 1;
    }
    return result;
  }

  test::TempDir dir_;
  test::Credential leaf_ = test::make_credential();
};

TEST_F(Probe, PassedProbeLogsItsLinesInOrderAndListens) {
  test::TlsServer server({.chain = {leaf_}});
  auto a = args(server.port(), cert_fingerprint(leaf_.der()));
  test::BackgroundProcess program({test::client_binary(), a, dir_.path(), {}});
  ASSERT_TRUE(test::wait_listening(static_cast<std::uint16_t>(std::stoi(a[1].substr(10))), 10s)) << program.err();
  auto r = program.stop();
  EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                              "INFO connecting 127.0.0.1:" + std::to_string(server.port()),
                              "INFO verify certificate...",
                              "INFO Certificate 0 fingerprint: " + cert_fingerprint(leaf_.der()),
                          }));
  // The probe ends its connection cleanly before listening.
  auto report = server.next_report();
  EXPECT_TRUE(report.handshake_done);
  EXPECT_TRUE(report.close_notify_received);
}

TEST_F(Probe, RefusedServerEndsWithStatusOneWithoutListening) {
  auto ca = test::make_credential({.common_name = "Test CA", .is_ca = true});
  auto leaf = test::make_credential({}, &ca);
  test::TlsServer server({.chain = {leaf, ca}});
  struct Case {
    const char* name;
    std::optional<std::string> pin;
    std::string error_line;
  };
  const Case cases[] = {
      {"wrong pin", cert_fingerprint(leaf_.der()), "ERROR Server certificate fingerprint is not allowed."},
      {"intermediate pinned", cert_fingerprint(ca.der()), "ERROR Server certificate fingerprint is not allowed."},
      {"untrusted without pin", std::nullopt,
       "ERROR Server certificate is not trusted: self-signed certificate in certificate chain; pin it with "
       "--fingerprint"},
  };
  for (const auto& c : cases) {
    auto a = args(server.port(), c.pin);
    auto r = run(a);
    EXPECT_EQ(r.exit_status, 1) << c.name;
    EXPECT_EQ(r.err, "Error: server certificate refused\n") << c.name;
    auto l = lines(r.out);
    ASSERT_EQ(l.size(), 5u) << c.name << r.out;
    EXPECT_EQ(l[2], "INFO Certificate 0 fingerprint: " + cert_fingerprint(leaf.der())) << c.name;
    EXPECT_EQ(l[3], "INFO Certificate 1 fingerprint: " + cert_fingerprint(ca.der())) << c.name;
    EXPECT_EQ(l[4], c.error_line) << c.name;
  }
}

TEST_F(Probe, TrustedChainPassesWithoutPin) {
  auto ca = test::make_credential({.common_name = "Test CA", .is_ca = true});
  auto leaf = test::make_credential({}, &ca);
  test::TlsServer server({.chain = {leaf}});
  test::TempDir store;
  auto bundle = test::write_file(store.path(), "ca.pem", ca.cert_pem());
  auto a = args(server.port(), std::nullopt);
  test::BackgroundProcess program({test::client_binary(), a, dir_.path(), {{"SSL_CERT_FILE", bundle.string()}}});
  EXPECT_TRUE(test::wait_listening(static_cast<std::uint16_t>(std::stoi(a[1].substr(10))), 10s)) << program.err();
  EXPECT_EQ(program.out().find("ERROR"), std::string::npos);
}

TEST_F(Probe, FatalStopsEndWithStatus101) {
  test::TlsServer closing({.chain = {leaf_}, .behaviour = Behaviour::close_in_handshake});
  const auto closed = test::free_port();
  struct Case {
    const char* name;
    std::string to_port;
    std::string report;
    bool connecting_logged;
  };
  const Case cases[] = {
      {"ipv6 literal", "[::1]:7001", "thread 'main' stopped: Invalid domain: InvalidInput: not a DNS name or an IPv4 address\n",
       false},
      {"leading zeros", "127.000.0.1:7001",
       "thread 'main' stopped: Invalid domain: InvalidInput: not a DNS name or an IPv4 address\n", false},
      {"nothing listens", "127.0.0.1:" + std::to_string(closed),
       "thread 'main' stopped: Failed to connect: ConnectionRefused: Connection refused (os error 111)\n", true},
      {"closed in handshake", "127.0.0.1:" + std::to_string(closing.port()),
       "thread 'main' stopped: Failed to connect TLS: UnexpectedEof: tls handshake eof\n", true},
  };
  for (const auto& c : cases) {
    auto r = run({"-l", "127.0.0.1:0", "-t", c.to_port});
    EXPECT_EQ(r.exit_status, 101) << c.name;
    EXPECT_EQ(r.err, c.report) << c.name;
    EXPECT_EQ(r.out.find("INFO connecting " + c.to_port) != std::string::npos, c.connecting_logged) << c.name;
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << c.name;
  }
}

TEST_F(Probe, SilentServerTimesOutAfterThirtySeconds) {
  // A listener that never accepts: the kernel completes the TCP handshake from its backlog and
  // the ClientHello is never answered.
  std::uint16_t port = 0;
  const int silent = test::listen_loopback(0, port);
  auto r = run(args(port, std::nullopt), {}, 60s);
  ::close(silent);
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_EQ(r.err, "thread 'main' stopped: Failed to connect TLS: TimedOut: tls handshake timed out\n");
}

}  // namespace
}  // namespace qz
