// The start-up probe through the real binary: its log lines, its fatal stops and the refusal of a
// server, each with its exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "support/certs.hpp"
#include "support/net.hpp"
#include "support/output.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_records.hpp"
#include "support/tls_server.hpp"
#include "identity/fingerprint.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;
using test::Behaviour;

using Environment = std::vector<std::pair<std::string, std::string>>;

class Probe : public ::testing::Test {
 protected:
  // The program in the test's directory, listening on a free loopback port (listen_port_) and
  // relaying to `target`, pinned when `pin` is given.
  test::ProcessLaunch tunnel(const std::string& target, const std::optional<std::string>& pin, Environment env = {}) {
    listen_port_ = test::free_port();
    auto launch = test::tunnel_launch(test::loopback(listen_port_), target, pin, dir_.path());
    launch.environment = std::move(env);
    return launch;
  }
  static test::ProcessResult run(const test::ProcessLaunch& launch) { return test::run_process(launch, 20s); }

  test::TempDir dir_;
  test::Credential leaf_ = test::make_credential();
  std::uint16_t listen_port_ = 0;
};

TEST_F(Probe, PassedProbeLogsItsLinesInOrderAndListens) {
  test::TlsServer server({.chain = {leaf_}});
  test::BackgroundProcess program(tunnel(test::loopback(server.port()), cert_fingerprint(leaf_.der())));
  ASSERT_TRUE(test::wait_listening(listen_port_, 10s)) << program.err();
  auto r = program.stop();
  EXPECT_EQ(test::messages(r.out), (std::vector<std::string>{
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
    auto r = run(tunnel(test::loopback(server.port()), c.pin));
    EXPECT_EQ(r.exit_status, 1) << c.name;
    EXPECT_EQ(r.err, "Error: server certificate refused\n") << c.name;
    auto l = test::messages(r.out);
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
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    const std::string target = std::string(host) + ":" + std::to_string(server.port());
    test::BackgroundProcess program(tunnel(target, std::nullopt, {{"SSL_CERT_FILE", bundle.string()}}));
    EXPECT_TRUE(test::wait_listening(listen_port_, 10s)) << program.err();
    EXPECT_EQ(program.out().find("ERROR"), std::string::npos);
  }
}

TEST_F(Probe, HostNameIsMatchedAgainstSubjectAltNamesOnly) {
  auto ca = test::make_credential({.common_name = "Test CA", .dns_names = {}, .ip_addresses = {}, .is_ca = true});
  test::TempDir store;
  auto bundle = test::write_file(store.path(), "ca.pem", ca.cert_pem());
  struct Case {
    const char* name;
    test::CertOptions cert;
  };
  // Both certificates name localhost in their subject's common name, which never counts.
  const Case cases[] = {
      {"no subjectAltName", {.dns_names = {}, .ip_addresses = {}}},
      {"only an IP address in subjectAltName", {.dns_names = {}, .ip_addresses = {"127.0.0.1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto leaf = test::make_credential(c.cert, &ca);
    test::TlsServer server({.chain = {leaf}});
    auto r = run(
        tunnel("localhost:" + std::to_string(server.port()), std::nullopt, {{"SSL_CERT_FILE", bundle.string()}}));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: server certificate refused\n");
    EXPECT_EQ(test::messages(r.out).back(),
              "ERROR Server certificate is not trusted: hostname mismatch; pin it with --fingerprint");
  }
}

TEST_F(Probe, Ipv6LiteralTargetIsNamedByItsAddress) {
  auto ca = test::make_credential({.common_name = "Test CA", .dns_names = {}, .ip_addresses = {}, .is_ca = true});
  test::TempDir store;
  const auto bundle = test::write_file(store.path(), "ca.pem", ca.cert_pem());
  const Environment trust{{"SSL_CERT_FILE", bundle.string()}};
  struct Case {
    const char* name;
    test::Credential leaf;
    bool pinned;
    std::optional<std::string> refusal;  // the Error line, when the server is refused
  };
  const Case cases[] = {
      {"pinned", leaf_, true, std::nullopt},
      {"trusted, issued for ::1", test::make_credential({.ip_addresses = {"::1"}}, &ca), false, std::nullopt},
      {"trusted, issued for 127.0.0.1 only", test::make_credential({}, &ca), false,
       "ERROR Server certificate is not trusted: IP address mismatch; pin it with --fingerprint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cert = test::write_file(dir_.path(), "cert.pem", c.leaf.cert_pem());
    const auto key = test::write_file(dir_.path(), "key.pem", c.leaf.key_pem());
    // A ClientHello that names any server makes this server end the handshake with a fatal alert
    // (s_server wants a second certificate for the name it knows).
    test::OpensslServer server({"-cert", cert.string(), "-key", key.string(), "-rev", "-servername", "qz.invalid",
                                "-cert2", cert.string(), "-key2", key.string(), "-servername_fatal"},
                               "::1");
    const std::string target = "[::1]:" + std::to_string(server.port());
    const auto pin = c.pinned ? std::optional(cert_fingerprint(c.leaf.der())) : std::nullopt;
    if (c.refusal) {
      auto r = run(tunnel(target, pin, trust));
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.err, "Error: server certificate refused\n");
      EXPECT_EQ(test::messages(r.out).back(), *c.refusal);
      continue;
    }
    test::BackgroundProcess program(tunnel(target, pin, trust));
    ASSERT_TRUE(test::wait_listening(listen_port_, 10s)) << program.err();
    {
      test::TcpClient client(listen_port_);
      ASSERT_TRUE(client.send("ping\n"));
      EXPECT_EQ(client.read_exactly(5), "gnip\n");
    }
    const auto out = program.stop().out;
    EXPECT_NE(out.find("INFO connecting " + target), std::string::npos) << out;
    EXPECT_EQ(out.find("ERROR"), std::string::npos) << out;
  }
}

TEST_F(Probe, AnyOfSeveralPinsLetsTheServerThrough) {
  test::TlsServer server({.chain = {leaf_}});
  const std::string own = cert_fingerprint(leaf_.der());
  const std::string other = cert_fingerprint(test::make_credential().der());
  const std::string another = cert_fingerprint(test::make_credential().der());
  struct Case {
    const char* name;
    std::string pins;
    bool allowed;
  };
  const Case cases[] = {
      {"old pin, then new", other + "," + own, true},
      {"new pin, then old", " " + own + " ,\t" + other + "\n", true},
      {"neither", other + "," + another, false},
      {"one member no fingerprint", own + "," + other.substr(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.allowed) {
      test::BackgroundProcess program(tunnel(test::loopback(server.port()), c.pins));
      EXPECT_TRUE(test::wait_listening(listen_port_, 10s)) << program.err();
      EXPECT_EQ(program.stop().out.find("ERROR"), std::string::npos);
    } else {
      auto r = run(tunnel(test::loopback(server.port()), c.pins));
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.err, "Error: server certificate refused\n");
      EXPECT_EQ(test::messages(r.out), (std::vector<std::string>{
                                  "INFO connecting 127.0.0.1:" + std::to_string(server.port()),
                                  "INFO verify certificate...",
                                  "INFO Certificate 0 fingerprint: " + own,
                                  "ERROR Server certificate fingerprint is not allowed.",
                              }));
    }
  }
}

TEST_F(Probe, WeakServerKeyIsRefusedPinnedOrNotWhateverOpensslConfSays) {
  // A configuration that lowers OpenSSL's security level to 0 for every SSL_CTX it makes.
  test::TempDir files;
  auto lowered = test::write_file(files.path(), "openssl.cnf",
                                  "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = weak\n"
                                  "[weak]\nCipherString = DEFAULT:@SECLEVEL=0\n");
  auto weak_ca = test::make_credential(
      {.key = test::KeyKind::rsa1024, .common_name = "Weak CA", .dns_names = {}, .ip_addresses = {}, .is_ca = true});
  auto ca_bundle = test::write_file(files.path(), "ca.pem", weak_ca.cert_pem());
  auto rsa1024 = test::make_credential({.key = test::KeyKind::rsa1024});
  auto issued_by_weak_ca = test::make_credential({}, &weak_ca);
  const std::string too_weak_1024 =
      "ERROR Server certificate key is too weak: RSA 1024 bits (80 bits of security, at least 112 needed)";
  struct Case {
    const char* name;
    test::Credential leaf;
    int version;
    bool pinned;
    Environment env;
    std::string error_line;
  };
  const std::pair<std::string, std::string> lower{"OPENSSL_CONF", lowered.string()};
  const std::pair<std::string, std::string> trust_weak_ca{"SSL_CERT_FILE", ca_bundle.string()};
  const Case cases[] = {
      {"RSA 1024 pinned", rsa1024, TLS1_3_VERSION, true, {}, too_weak_1024},
      {"RSA 1024 pinned, TLS 1.2, level lowered", rsa1024, TLS1_2_VERSION, true, {lower}, too_weak_1024},
      {"RSA 1024 without pin", rsa1024, TLS1_3_VERSION, false, {}, too_weak_1024},
      {"RSA 1024 without pin, level lowered", rsa1024, TLS1_3_VERSION, false, {lower}, too_weak_1024},
      // The trust store's judgement of the chain keeps security level 2 as well.
      {"issuer's key too weak, level lowered", issued_by_weak_ca, TLS1_3_VERSION, false, {trust_weak_ca, lower},
       "ERROR Server certificate is not trusted: CA certificate key too weak; pin it with --fingerprint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TlsServer server({.chain = {c.leaf}, .min_version = c.version, .max_version = c.version, .security_level = 0});
    const auto pin = c.pinned ? std::optional(cert_fingerprint(c.leaf.der())) : std::nullopt;
    auto r = run(tunnel(test::loopback(server.port()), pin, c.env));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "Error: server certificate refused\n");
    auto l = test::messages(r.out);
    ASSERT_EQ(l.size(), 4u) << r.out;
    // The fingerprint is logged first, so that the key's owner can tell which certificate it was.
    EXPECT_EQ(l[2], "INFO Certificate 0 fingerprint: " + cert_fingerprint(c.leaf.der()));
    EXPECT_EQ(l[3], c.error_line);
  }
}

TEST_F(Probe, FatalStopsEndWithStatus101) {
  test::TlsServer closing({.chain = {leaf_}, .behaviour = Behaviour::close_in_handshake});
  const auto closed = test::free_port();
  // An OpenSSL configuration that activates only the null provider, which has no algorithms: the
  // TLS configuration cannot be built.
  test::TempDir conf_dir;
  const auto conf = test::write_file(conf_dir.path(), "null.cnf",
                                     "openssl_conf = init\n[init]\nproviders = providers\n"
                                     "[providers]\nnull = null\n[null]\nactivate = 1\n");
  const std::string invalid_domain =
      "thread 'main' stopped: Invalid domain: InvalidInput: not a DNS name, an IPv4 address or an IPv6 address in "
      "brackets\n";
  struct Case {
    const char* name;
    std::string to_port;
    std::string report;
    bool connecting_logged;
    Environment env{};
  };
  const Case cases[] = {
      {"text after an ipv6 literal", "[::1]x:7001", invalid_domain, false},
      {"leading zeros", "127.000.0.1:7001", invalid_domain, false},
      // The resolver would read these as 127.0.0.1, while the certificate would be checked for a name.
      {"hexadecimal address", "0x7f000001:" + std::to_string(closed), invalid_domain, false},
      {"hexadecimal last part", "127.0.0.0x1:" + std::to_string(closed), invalid_domain, false},
      // The connect splits at the last colon and looks up "127.0.0.1:80" (glibc refuses such a name
      // without asking a name server).
      {"two ports", "127.0.0.1:80:" + std::to_string(closed),
       "thread 'main' stopped: Failed to connect: Uncategorized: failed to lookup address information: Name or "
       "service not known\n",
       true},
      {"nothing listens", "127.0.0.1:" + std::to_string(closed),
       "thread 'main' stopped: Failed to connect: ConnectionRefused: Connection refused (os error 111)\n", true},
      {"closed in handshake", "127.0.0.1:" + std::to_string(closing.port()),
       "thread 'main' stopped: Failed to connect TLS: UnexpectedEof: tls handshake eof\n", true},
      {"no TLS configuration", "127.0.0.1:" + std::to_string(closed),
       "thread 'main' stopped: SSL_CTX_new: error:0A0000A1:SSL routines::library has no ciphers\n", false,
       {{"OPENSSL_CONF", conf.string()}}},
  };
  for (const auto& c : cases) {
    auto r = run(tunnel(c.to_port, std::nullopt, c.env));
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
    test::BackgroundProcess program(tunnel(test::loopback(server.port()), cert_fingerprint(leaf_.der())));
    ASSERT_TRUE(test::wait_listening(listen_port_, 10s)) << program.err();
    EXPECT_TRUE(server.next_report().close_notify_received);
    {
      test::TcpClient client(listen_port_);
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
  test::BackgroundProcess program(tunnel(test::loopback(server.port()), cert_fingerprint(leaf_.der())));
  ASSERT_TRUE(test::wait_listening(listen_port_, 10s)) << program.err();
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
    auto r = run(tunnel(test::loopback(server.port()), cert_fingerprint(leaf_.der())));
    EXPECT_EQ(r.exit_status, 101);
    EXPECT_EQ(r.err, "thread 'main' stopped: Failed to connect TLS: InvalidData: " + c.reason + "\n");
    EXPECT_EQ(test::messages(r.out), (std::vector<std::string>{
                                "INFO connecting 127.0.0.1:" + std::to_string(server.port()),
                                "ERROR TLS alert received: " + c.alert + " (fatal)",
                            }));
  }
}

TEST_F(Probe, FloodingServerIsAFatalStopWithAFewLines) {
  // A server that answers the ClientHello with warning alerts as fast as it can, never showing a
  // key, and does not end: the probe refuses it well before its handshake deadline.
  const auto flood = test::interleaved_warnings(40000, 4);
  test::ScriptedServer server([&](int fd, int) { test::answer_client_hello(fd, flood, false); });
  auto r = run(tunnel(test::loopback(server.port()), cert_fingerprint(leaf_.der())));
  EXPECT_EQ(r.exit_status, 101);
  EXPECT_EQ(r.err, "thread 'main' stopped: Failed to connect TLS: InvalidData: too many TLS alerts or "
                   "renegotiation requests from the server\n");
  auto lines = test::messages(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  const std::string warning = "WARN TLS alert received: user canceled (warning)";
  EXPECT_EQ(lines, (std::vector<std::string>{"INFO connecting 127.0.0.1:" + std::to_string(server.port()), warning,
                                             warning, warning, lines[4]}));
  const std::string left_out = " more TLS alerts of this connection were not logged";
  EXPECT_TRUE(lines[4].starts_with("WARN ") && lines[4].ends_with(left_out)) << lines[4];
}

TEST_F(Probe, SilentTargetsStopTheProbeAfterThirtySeconds) {
  // A listener that never accepts: the kernel completes the TCP handshake from its backlog and
  // the ClientHello is never answered.
  std::uint16_t silent_port = 0;
  const int silent = test::listen_loopback(0, silent_port);
  // A listener whose accept queue is full: the SYN is dropped and the connect never completes,
  // where the kernel alone would retry it for about two minutes.
  test::UnansweredListener unanswered;
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string report;
  };
  const Case cases[] = {
      {"handshake", silent_port, "thread 'main' stopped: Failed to connect TLS: TimedOut: tls handshake timed out\n"},
      {"connect", unanswered.port(),
       "thread 'main' stopped: Failed to connect: TimedOut: Connection timed out (os error 110)\n"},
  };
  // Both wait out their deadline at the same time.
  std::vector<test::TempDir> dirs(std::size(cases));
  std::vector<std::unique_ptr<test::BackgroundProcess>> programs;
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    programs.push_back(std::make_unique<test::BackgroundProcess>(
        test::tunnel_launch(test::loopback(test::free_port()), test::loopback(cases[i].port), std::nullopt,
                            dirs[i].path())));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto r = programs[i]->wait(60s);
    EXPECT_FALSE(r.timed_out) << cases[i].name;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30s) << cases[i].name;
    EXPECT_EQ(r.exit_status, 101) << cases[i].name;
    EXPECT_EQ(r.err, cases[i].report) << cases[i].name;
  }
  ::close(silent);
}

TEST_F(Probe, TargetAddressCannotForgeALogLine) {
  // Each address is unusable (its port is no number), so the run ends as for any such address,
  // but only after "connecting {}" has shown it, escaped.
  struct Case {
    std::string to_port;
    std::string shown;
  };
  const Case cases[] = {
      {"localhost:1\n--2026-01-01--00:00:00.000--ERROR forged",
       "localhost:1\\n--2026-01-01--00:00:00.000--ERROR forged"},
      {"localhost:1\r\x1b[2K--ERROR forged\x7f", "localhost:1\\r\\x1b[2K--ERROR forged\\x7f"},
      {"localhost:1\xc2\x9b" "2K\\n", "localhost:1\\u{9b}2K\\\\n"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto r = test::run_process(test::tunnel_launch("127.0.0.1:0", c.to_port, std::nullopt, dir.path()));
    EXPECT_EQ(r.exit_status, 101) << c.shown;
    EXPECT_EQ(r.err, "thread 'main' stopped: Failed to connect: InvalidInput: invalid port value\n") << c.shown;
    // One line, on standard output and in the file alike.
    const std::vector<std::string> expected{"INFO connecting " + c.shown};
    EXPECT_EQ(test::messages(r.out), expected) << r.out;
    const std::string log = test::read_file(dir.path() / "log" / "qz_tls_client.log");
    EXPECT_EQ(test::messages(log), expected) << log;
  }
}

}  // namespace
}  // namespace qz
