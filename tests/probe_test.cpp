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

// Milliseconds from the timestamp of the first line that contains `a` to that of the first line
// after it that contains `b`, or -1 when there is no such pair.
long long gap_ms(const std::string& out, const std::string& a, const std::string& b) {
  // "--2024-03-05--09:07:02.041--": the time of day starts at the line's 15th character.
  const auto time_of_line = [&](std::size_t at) {
    const auto newline = out.rfind('\n', at);
    const auto t = out.substr((newline == std::string::npos ? 0 : newline + 1) + 14, 12);
    return ((std::stoll(t.substr(0, 2)) * 60 + std::stoll(t.substr(3, 2))) * 60 + std::stoll(t.substr(6, 2))) * 1000 +
           std::stoll(t.substr(9, 3));
  };
  const auto first = out.find(a);
  const auto second = first == std::string::npos ? first : out.find(b, first);
  if (second == std::string::npos) return -1;
  const auto gap = time_of_line(second) - time_of_line(first);
  return gap < 0 ? gap + 24 * 3600 * 1000 : gap;  // across midnight
}

TEST_F(Probe, TakesInWhatTheServerSendsAfterTheHandshakeWithoutWaiting) {
  // The tickets a TLS 1.3 server sends at once end the probe's wait for the server's verdict; the
  // probe hands them to the session store, so the first relayed connection resumes. A TLS 1.2
  // server is not waited for, and data from a server that speaks first is no fault.
  struct Case {
    const char* name;
    test::TlsServerOptions options;
    std::string reply;
  };
  const Case cases[] = {
      {"TLS 1.3 tickets", {.chain = {leaf_}, .min_version = TLS1_3_VERSION}, "ping"},
      {"TLS 1.3, server speaks first",
       {.chain = {leaf_}, .min_version = TLS1_3_VERSION, .behaviour = Behaviour::greet_then_close_notify},
       "hello from server"},
      {"TLS 1.2", {.chain = {leaf_}, .max_version = TLS1_2_VERSION}, "ping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TlsServer server(c.options);
    auto a = args(server.port(), cert_fingerprint(leaf_.der()));
    const auto listen_port = static_cast<std::uint16_t>(std::stoi(a[1].substr(10)));
    test::BackgroundProcess program({test::client_binary(), a, dir_.path(), {}});
    ASSERT_TRUE(test::wait_listening(listen_port, 10s)) << program.err();
    EXPECT_TRUE(server.next_report().close_notify_received);
    {
      test::TcpClient client(listen_port);
      ASSERT_TRUE(client.send("ping"));
      client.shutdown_send();
      std::string got;
      EXPECT_TRUE(client.read_to_end(got));
      EXPECT_EQ(got, c.reply);
    }
    EXPECT_TRUE(server.next_report().resumed);
    const auto out = program.stop().out;
    // Connect, handshake and the first records: well inside the one-second wait for a silent server.
    EXPECT_LT(gap_ms(out, "INFO connecting", "INFO verify certificate..."), 1000) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  }
}

// s_server in its default mode ends each connection when its own standard input ends; with -rev it
// serves the client without reading its input.
TEST_F(Probe, SilentTlsThirteenServerPassesAfterOneSecond) {
  const auto cert = test::write_file(dir_.path(), "cert.pem", leaf_.cert_pem());
  const auto key = test::write_file(dir_.path(), "key.pem", leaf_.key_pem());
  test::OpensslServer server({"-cert", cert.string(), "-key", key.string(), "-rev", "-tls1_3", "-num_tickets", "0"});
  auto a = args(server.port(), cert_fingerprint(leaf_.der()));
  test::BackgroundProcess program({test::client_binary(), a, dir_.path(), {}});
  ASSERT_TRUE(test::wait_listening(static_cast<std::uint16_t>(std::stoi(a[1].substr(10))), 10s)) << program.err();
  const auto out = program.stop().out;
  EXPECT_GE(gap_ms(out, "INFO connecting", "INFO verify certificate..."), 1000) << out;
}

TEST_F(Probe, ServerRequiringAClientCertificateIsAFatalStopInBothVersions) {
  // Under TLS 1.2 the server refuses within the handshake; under TLS 1.3 after it, with an alert
  // the probe reads before it passes the server.
  const auto cert = test::write_file(dir_.path(), "cert.pem", leaf_.cert_pem());
  const auto key = test::write_file(dir_.path(), "key.pem", leaf_.key_pem());
  struct Case {
    const char* version;
    std::string alert;
    std::string reason;
  };
  const Case cases[] = {
      {"-tls1_3", "certificate required", "tlsv13 alert certificate required"},
      {"-tls1_2", "handshake failure", "sslv3 alert handshake failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    test::OpensslServer server({"-cert", cert.string(), "-key", key.string(), "-rev", c.version, "-Verify", "1"});
    auto r = run(args(server.port(), cert_fingerprint(leaf_.der())));
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(r.err, "thread 'main' stopped: Failed to connect TLS: InvalidData: " + c.reason + "\n");
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{
                                "INFO connecting 127.0.0.1:" + std::to_string(server.port()),
                                "ERROR TLS alert received: " + c.alert + " (fatal)",
                            }));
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
