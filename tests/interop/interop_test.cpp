// The real binary in front of TLS servers of other implementations: OpenSSL, GnuTLS, Go's
// crypto/tls, Java's JSSE, wolfSSL, Mbed TLS and Botan. One table of cases, run against each
// implementation that can serve it; what an implementation cannot do is skipped with the reason.
// Every case moves 1 MiB each way, ends with half-closes, checks every byte on both sides, the
// server's own account of the connection, and that the program logged no Error line.
#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peer_data.hpp"
#include "support/certs.hpp"
#include "support/net.hpp"
#include "support/output.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "identity/fingerprint.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;
using interop::transfer_size;

enum class Peer { openssl, gnutls, go, java, wolfssl, mbedtls, botan };

// What a case needs of the server's implementation beyond an echo over TLS 1.2 with an RSA or ECDSA
// certificate.
enum class Need {
  tls13,
  ed25519,
  key_update_requested,     // a KeyUpdate that asks the client to update too
  key_update_not_requested,
  many_tickets,             // more TLS 1.3 tickets after the handshake than the library's default
  server_first,             // a server that sends and ends its side while the client still sends
  reply_at_end,             // a server that holds the data until the client's end
  tls12_write_after_client_end,  // under TLS 1.2, a server that still writes after the client's close_notify
  key_update_after_client_end,   // a KeyUpdate sent once the server has read the client's close_notify
};

enum class Mode { echo, reply_at_end, server_first };

struct Case {
  std::string name;
  int version = 13;  // 12 or 13
  test::KeyKind key = test::KeyKind::ec_p256;
  int intermediates = 0;
  bool big_certificate = false;
  std::string group{};  // the only group the server accepts
  Mode mode = Mode::echo;
  std::string key_update{};  // "requested" or "not_requested"
  int tickets = 0;         // extra tickets after the handshake
  int clients = 1;         // connections through the tunnel, one after the other
  bool resumes = false;    // every client's connection must resume
  bool trust_store = false;  // the test CA in SSL_CERT_FILE instead of a pin
  bool client_certificate = false;
};

std::vector<Need> needs(const Case& c) {
  std::vector<Need> list;
  if (c.version == 13) list.push_back(Need::tls13);
  if (c.key == test::KeyKind::ed25519) list.push_back(Need::ed25519);
  if (c.key_update == "requested") list.push_back(Need::key_update_requested);
  if (c.key_update == "not_requested") list.push_back(Need::key_update_not_requested);
  if (c.tickets > 0) list.push_back(Need::many_tickets);
  if (c.mode == Mode::server_first) list.push_back(Need::server_first);
  if (c.mode == Mode::reply_at_end) list.push_back(Need::reply_at_end);
  if (c.mode == Mode::reply_at_end && c.version == 12) list.push_back(Need::tls12_write_after_client_end);
  if (c.mode == Mode::reply_at_end && !c.key_update.empty()) list.push_back(Need::key_update_after_client_end);
  return list;
}

const std::vector<Case>& cases() {
  using test::KeyKind;
  static const std::vector<Case> table = [] {
    std::vector<Case> list;
    for (int version : {13, 12}) {
      const std::string v = version == 13 ? "Tls13" : "Tls12";
      for (auto [key, name] : {std::pair{KeyKind::rsa2048, "Rsa2048"}, std::pair{KeyKind::ec_p256, "EcdsaP256"},
                               std::pair{KeyKind::ec_p384, "EcdsaP384"}, std::pair{KeyKind::ed25519, "Ed25519"}})
        list.push_back({.name = v + name, .version = version, .key = key});
      // Under TLS 1.3 the client's one X25519 key share gets a HelloRetryRequest.
      list.push_back({.name = v + "OnlyP256", .version = version, .group = "P-256"});
      // A P-384 leaf: under TLS 1.2 the groups bound the certificate's curve too (RFC 8422 section 5.1).
      list.push_back({.name = v + "OnlyP384", .version = version, .key = KeyKind::ec_p384, .group = "P-384"});
      list.push_back({.name = v + "ThreeIntermediatesTrustStore", .version = version, .intermediates = 3,
                      .trust_store = true});
      list.push_back({.name = v + "SixteenKilobyteCertificate", .version = version, .big_certificate = true,
                      .trust_store = true});
      list.push_back({.name = v + "ServerEndsFirst", .version = version, .mode = Mode::server_first});
      list.push_back({.name = v + "ClientEndsFirstServerRepliesAtEnd", .version = version, .mode = Mode::reply_at_end});
      list.push_back({.name = v + "ResumesAcrossClients", .version = version, .clients = 3, .resumes = true});
      list.push_back({.name = v + "RequiresClientCertificate", .version = version, .client_certificate = true});
    }
    // While data flows the client is still sending when each update arrives; after the client's end
    // every update arrives once the tunnel has sent its close_notify.
    list.push_back({.name = "Tls13KeyUpdateRequestedWhileDataFlows", .key_update = "requested"});
    list.push_back({.name = "Tls13KeyUpdateNotRequestedWhileDataFlows", .key_update = "not_requested"});
    list.push_back({.name = "Tls13KeyUpdateRequestedAfterClientEnd", .mode = Mode::reply_at_end,
                    .key_update = "requested"});
    list.push_back({.name = "Tls13KeyUpdateNotRequestedAfterClientEnd", .mode = Mode::reply_at_end,
                    .key_update = "not_requested"});
    list.push_back({.name = "Tls13ManyTickets", .tickets = 20, .clients = 2, .resumes = true});
    return list;
  }();
  return table;
}

// One implementation: how to start its server and what it cannot do.
struct Implementation {
  const char* name;
  std::vector<std::string> command;  // program and leading arguments; empty when it was not built
  const char* absent;                // why it was not built
  std::map<Need, const char*> lacks;
  // The alert that the probe's line names when the server requires a client certificate; empty for
  // a server that sends none.
  std::string client_certificate_alert_13;
  std::string client_certificate_alert_12;
  // botan tls_server drops the lines that arrive together with the client's close_notify: the
  // client half-closes only once the whole echo is back.
  bool half_close_after_echo = false;
  // A server of this suite, with its command line and its report lines (servers/peer_server.hpp);
  // otherwise the implementation's own server program (botan tls_server, on a port it is given).
  bool suite_server = true;
};

const Implementation& implementation(Peer peer) {
  static const std::map<Peer, Implementation> all = [] {
    const auto command = [](const char* program) {
      return std::string(program).empty() ? std::vector<std::string>{} : std::vector<std::string>{program};
    };
    std::map<Peer, Implementation> m;
    m[Peer::openssl] = {"OpenSSL", command(QZ_INTEROP_OPENSSL_SERVER), "", {}, "certificate required",
                        "handshake failure"};
    // GnuTLS's alert for a missing certificate under TLS 1.2 is decode_error.
    m[Peer::gnutls] = {"GnuTLS", command(QZ_INTEROP_GNUTLS_SERVER), "", {}, "certificate required", "decode error"};
    m[Peer::go] = {"Go crypto/tls",
                   command(QZ_INTEROP_GO_SERVER),
                   "golang-go is not installed",
                   {{Need::key_update_requested, "Go's crypto/tls has no call that sends a KeyUpdate"},
                    {Need::key_update_not_requested, "Go's crypto/tls has no call that sends a KeyUpdate"},
                    {Need::many_tickets, "Go's crypto/tls sends one ticket per handshake"}},
                   "bad certificate",
                   "bad certificate"};
    std::vector<std::string> java;
    if (!std::string(QZ_INTEROP_JAVA).empty())
      java = {QZ_INTEROP_JAVA, "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1", "-cp", QZ_INTEROP_JAVA_CLASSES,
              "InteropServer"};
    m[Peer::java] = {"Java JSSE",
                     java,
                     "no JDK (default-jdk-headless) was found",
                     {{Need::key_update_not_requested, "JSSE's KeyUpdate always requests the peer's"},
                      {Need::many_tickets, "JSSE sends a fixed number of tickets"},
                      {Need::tls12_write_after_client_end,
                       "JSSE under TLS 1.2 closes both directions at the client's close_notify"},
                      // Seen with JDK 17: startHandshake(), and the key update of its own key limit
                      // (jdk.tls.keyLimits), fail with "Socket has been closed or broken".
                      {Need::key_update_after_client_end,
                       "JSSE sends no KeyUpdate once it has read the client's close_notify"}},
                     "bad certificate",
                     "bad certificate"};
    // wolfSSL and Mbed TLS end a TLS 1.2 handshake without a client certificate with no alert.
    m[Peer::wolfssl] = {"wolfSSL",
                        command(QZ_INTEROP_WOLFSSL_SERVER),
                        "libwolfssl-dev is not installed",
                        {{Need::key_update_not_requested, "wolfSSL's KeyUpdate always requests the peer's"}},
                        "certificate required",
                        ""};
    m[Peer::mbedtls] = {"Mbed TLS",
                        command(QZ_INTEROP_MBEDTLS_SERVER),
                        "libmbedtls-dev is not installed",
                        {{Need::tls13, "Mbed TLS 2.28 serves TLS 1.2 only"},
                         {Need::ed25519, "Mbed TLS 2.28 has no Ed25519 certificates"}},
                        "",
                        ""};
    std::vector<std::string> botan;
    if (!std::string(QZ_INTEROP_BOTAN).empty()) botan = {QZ_INTEROP_BOTAN, "tls_server"};
    m[Peer::botan] = {"Botan",
                      botan,
                      "botan is not installed",
                      {{Need::tls13, "Botan 2.19 serves TLS 1.2 only"},
                       {Need::ed25519, "Botan 2.19's TLS has no Ed25519 signatures"},
                       {Need::server_first, "botan tls_server only echoes lines"},
                       {Need::reply_at_end, "botan tls_server only echoes lines"}},
                      "",
                      "handshake failure",
                      true,
                      false};
    return m;
  }();
  return all.at(peer);
}

std::string client_data(unsigned seed) {
  std::string data(transfer_size, '\0');
  std::mt19937 random(seed);
  for (auto& c : data) c = static_cast<char>(random());
  // Botan's echo server answers whole lines.
  data.back() = '\n';
  return data;
}

std::string server_data() {
  std::string data(transfer_size, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = interop::server_byte(i);
  return data;
}

// The credentials of one case: the leaf (with its intermediates) and the root the trust store holds.
struct Credentials {
  test::Credential root;
  std::vector<test::Credential> chain;  // leaf first, without the root
};

// JSSE's own credential format: a PKCS#12 key store, password "interop", with the leaf's key and
// the whole chain, written with OpenSSL's defaults (which JDK 17 reads).
std::filesystem::path write_key_store(const std::filesystem::path& dir, const Credentials& credentials) {
  const test::Credential& leaf = credentials.chain.front();
  // sk_X509_free is a macro; the stack only refers to the certificates, which the chain owns.
  const auto free_stack = [](STACK_OF(X509) * stack) { sk_X509_free(stack); };
  std::unique_ptr<STACK_OF(X509), decltype(free_stack)> issuers(sk_X509_new_null(), free_stack);
  for (std::size_t i = 1; i < credentials.chain.size(); ++i) sk_X509_push(issuers.get(), credentials.chain[i].cert());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> store(
      PKCS12_create("interop", "server", leaf.key(), leaf.cert(), issuers.get(), 0, 0, 0, 0, 0), PKCS12_free);
  if (!store) throw std::runtime_error("cannot make a PKCS#12 key store");
  unsigned char* der = nullptr;
  const int size = i2d_PKCS12(store.get(), &der);
  if (size <= 0) throw std::runtime_error("cannot encode the PKCS#12 key store");
  const std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return test::write_file(dir, "key.p12", bytes);
}

Credentials make_credentials(const Case& c) {
  const test::CertOptions ca{.common_name = "Interop Root CA", .dns_names = {}, .ip_addresses = {}, .is_ca = true};
  Credentials made{test::make_credential(ca), {}};
  std::vector<test::Credential> issuers{made.root};
  for (int i = 0; i < c.intermediates; ++i) {
    auto options = ca;
    options.common_name = "Interop Intermediate CA " + std::to_string(i + 1);
    issuers.push_back(test::make_credential(options, &issuers.back()));
  }
  test::CertOptions leaf{.key = c.key};
  // About 16 KiB: a subjectAltName with many names, so the Certificate message spans two records.
  if (c.big_certificate)
    for (int i = 0; i < 660; ++i) leaf.dns_names.push_back("host-" + std::to_string(1000 + i) + ".interop.test");
  made.chain.push_back(test::make_credential(leaf, &issuers.back()));
  for (std::size_t i = issuers.size() - 1; i > 0; --i) made.chain.push_back(issuers[i]);
  return made;
}

// A server of one implementation, running in the background: its port, and the report line of
// each connection it has closed.
class PeerServer {
 public:
  PeerServer(const Implementation& peer, const std::vector<std::string>& arguments, const std::filesystem::path& dir) {
    test::ProcessLaunch launch{peer.command.front(), {}, dir, {}};
    launch.args.assign(peer.command.begin() + 1, peer.command.end());
    launch.args.insert(launch.args.end(), arguments.begin(), arguments.end());
    if (!peer.suite_server) {
      port_ = test::free_port();
      launch.args.push_back("--port=" + std::to_string(port_));
      process_ = std::make_unique<test::BackgroundProcess>(launch);
      if (!test::wait_listening(port_, 30s)) port_ = 0;
      return;
    }
    process_ = std::make_unique<test::BackgroundProcess>(launch);
    // A JVM takes a moment to start on a loaded machine.
    if (const auto line = process_->wait_for_line("port ", 60s)) port_ = static_cast<std::uint16_t>(std::stoi(line->substr(5)));
  }

  std::uint16_t port() const { return port_; }
  std::string output() const { return process_->out() + process_->err(); }
  bool running() const { return ::kill(process_->pid(), 0) == 0; }

  // The report of the connection accepted as `index` (0 is the program's start-up probe), once the
  // server has closed it.
  std::optional<std::string> report(int index) const {
    const auto lines = lines_starting("connection " + std::to_string(index) + " ", 1);
    return lines.empty() ? std::nullopt : std::optional(lines.front());
  }

  // The server's lines that start with `prefix`, once there are `count` of them (fewer after 30 s).
  std::vector<std::string> lines_starting(const std::string& prefix, std::size_t count) const {
    std::vector<std::string> found;
    for (auto end = std::chrono::steady_clock::now() + 30s;;) {
      found.clear();
      for (const auto& line : test::lines_of(process_->out()))
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
      if (found.size() >= count || std::chrono::steady_clock::now() > end) return found;
      std::this_thread::sleep_for(10ms);
    }
  }

 private:
  std::unique_ptr<test::BackgroundProcess> process_;
  std::uint16_t port_ = 0;
};

std::vector<std::string> server_arguments(const Implementation& peer, const Case& c, const std::filesystem::path& cert,
                                          const std::filesystem::path& key, const std::filesystem::path& dir) {
  if (!peer.suite_server) {
    std::string policy = "allow_tls10=false\nallow_tls11=false\nallow_tls12=true\n";
    policy += "allowed_signature_methods=ECDSA RSA\n";
    if (!c.group.empty())
      policy += std::string("key_exchange_groups=") + (c.group == "P-256" ? "secp256r1" : "secp384r1") + "\n";
    if (c.client_certificate) policy += "require_client_certificate_authentication=true\n";
    const auto file = test::write_file(dir, "policy.txt", policy);
    return {cert.string(), key.string(), "--policy=" + file.string()};
  }
  std::vector<std::string> args{"--cert", cert.string(), "--key", key.string(), "--version", c.version == 13 ? "1.3" : "1.2"};
  if (!c.group.empty()) args.insert(args.end(), {"--group", c.group});
  if (c.mode == Mode::server_first) args.insert(args.end(), {"--mode", "server_first"});
  if (c.mode == Mode::reply_at_end) args.insert(args.end(), {"--mode", "reply_at_end"});
  if (!c.key_update.empty()) args.insert(args.end(), {"--key-update", c.key_update});
  if (c.tickets > 0) args.insert(args.end(), {"--tickets", std::to_string(c.tickets)});
  if (c.client_certificate) args.push_back("--require-client-cert");
  return args;
}

enum class Pace {
  free,                   // the client sends everything, half-closes and reads at the same time
  lockstep,               // the next 64 KiB only once the echo of the last has arrived, so that the
                          // client is still sending whenever the server writes
  half_close_after_echo,  // the client half-closes once the whole echo has arrived
};

// One client through the tunnel: sends `data` and half-closes, reads to the end.
std::string exchange(std::uint16_t port, const std::string& data, Pace pace, bool& clean_end) {
  test::TcpClient client(port, 60s);
  std::string got;
  clean_end = false;
  if (!client.connected()) return got;
  if (pace == Pace::lockstep) {
    constexpr std::size_t block = 64 << 10;
    for (std::size_t at = 0; at < data.size(); at += block) {
      if (!client.send(std::string_view(data).substr(at, block))) return got;
      const std::string echoed = client.read_exactly(std::min(block, data.size() - at));
      got += echoed;
      if (echoed.size() != std::min(block, data.size() - at)) return got;
    }
    client.shutdown_send();
    std::string rest;
    clean_end = client.read_to_end(rest);
    return got + rest;
  }
  std::thread writer([&] {
    // Chunk sizes on both sides of the relay's buffer and of a TLS record.
    std::mt19937 random(3);
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t n = std::min<std::size_t>(data.size() - at, 1 + random() % 40000);
      if (!client.send(std::string_view(data).substr(at, n))) break;
      at += n;
    }
    if (pace == Pace::free) client.shutdown_send();
  });
  if (pace == Pace::half_close_after_echo) {
    got = client.read_exactly(data.size());
    writer.join();
    client.shutdown_send();
    std::string rest;
    clean_end = client.read_to_end(rest);
    return got + rest;
  }
  clean_end = client.read_to_end(got);
  writer.join();
  return got;
}

struct Param {
  Peer peer;
  Case c;
};

void PrintTo(const Param& param, std::ostream* out) { *out << implementation(param.peer).name << " " << param.c.name; }

class Interop : public ::testing::TestWithParam<Param> {};

TEST_P(Interop, Case) {
  const Implementation& peer = implementation(GetParam().peer);
  const Case& c = GetParam().c;
  if (peer.command.empty()) GTEST_SKIP() << peer.name << ": " << peer.absent;
  for (const Need need : needs(c))
    if (const auto lack = peer.lacks.find(need); lack != peer.lacks.end()) GTEST_SKIP() << peer.name << ": " << lack->second;

  test::TempDir dir;
  const Credentials credentials = make_credentials(c);
  const test::Credential& leaf = credentials.chain.front();
  if (c.big_certificate) {
    ASSERT_GT(leaf.der().size(), 15u << 10);
    ASSERT_LT(leaf.der().size(), 17u << 10);
  }
  std::string chain_pem;
  for (const auto& cert : credentials.chain) chain_pem += cert.cert_pem();
  const auto cert = test::write_file(dir.path(), "chain.pem", chain_pem);
  const auto key = GetParam().peer == Peer::java ? write_key_store(dir.path(), credentials)
                                                 : test::write_file(dir.path(), "key.pem", leaf.key_pem());
  const auto root = test::write_file(dir.path(), "root.pem", credentials.root.cert_pem());
  const PeerServer server(peer, server_arguments(peer, c, cert, key, dir.path()), dir.path());
  ASSERT_NE(server.port(), 0) << server.output();

  const auto listen_port = test::free_port();
  auto launch = test::tunnel_launch(test::loopback(listen_port), test::loopback(server.port()),
                                    c.trust_store ? std::nullopt : std::optional(cert_fingerprint(leaf.der())),
                                    dir.path());
  if (c.trust_store) launch.environment.emplace_back("SSL_CERT_FILE", root.string());

  if (c.client_certificate) {
    // The probe meets the refusal and stops the program before it listens.
    const auto r = test::run_process(launch, 60s);
    EXPECT_EQ(r.exit_status, 101) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("thread 'main' stopped: Failed to connect TLS: ", 0), 0u) << r.err;
    const auto alert = c.version == 13 ? peer.client_certificate_alert_13 : peer.client_certificate_alert_12;
    const auto lines = test::messages(r.out);
    if (alert.empty()) {
      // The server closes without a word, and the probe says so.
      EXPECT_EQ(r.out.find("TLS alert received"), std::string::npos) << r.out;
      EXPECT_EQ(r.err, "thread 'main' stopped: Failed to connect TLS: UnexpectedEof: tls handshake eof\n");
    } else
      EXPECT_NE(std::find(lines.begin(), lines.end(), "ERROR TLS alert received: " + alert + " (fatal)"), lines.end())
          << r.out;
    return;
  }

  test::BackgroundProcess program(launch);
  ASSERT_TRUE(test::wait_listening(listen_port, 30s)) << program.out() << program.err() << server.output();
  const std::string expected_version = c.version == 13 ? "1.3" : "1.2";
  for (int i = 1; i <= c.clients; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const std::string sent = client_data(static_cast<unsigned>(i));
    const Pace pace = c.mode == Mode::echo && !c.key_update.empty() ? Pace::lockstep
                      : peer.half_close_after_echo                    ? Pace::half_close_after_echo
                                                                      : Pace::free;
    bool clean_end = false;
    const std::string got = exchange(listen_port, sent, pace, clean_end);
    EXPECT_TRUE(clean_end);
    const std::string expected = c.mode == Mode::server_first ? server_data() : sent;
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the bytes differ from " << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first - got.begin();
    if (!peer.suite_server) continue;  // its resumptions are judged below
    // The server's side: everything the client sent, ended by its close_notify.
    const auto report = server.report(i);
    ASSERT_TRUE(report) << server.output();
    EXPECT_NE(report->find(" version=" + expected_version + " "), std::string::npos) << *report;
    EXPECT_NE(report->find(" received=" + std::to_string(transfer_size) + " hash=" +
                           interop::hex64(interop::fnv1a(interop::fnv1a_start, sent)) + " end=close_notify"),
              std::string::npos)
        << *report;
    if (c.resumes) {
      EXPECT_NE(report->find(" resumed=1 "), std::string::npos) << *report;
    }
  }
  if (!peer.suite_server && c.resumes) {
    // botan tls_server names the session of each handshake: a resumed one continues a session that
    // an earlier connection (the probe's, at first) has named.
    const auto sessions = server.lines_starting("Session ID ", static_cast<std::size_t>(c.clients) + 1);
    ASSERT_EQ(sessions.size(), static_cast<std::size_t>(c.clients) + 1) << server.output();
    for (std::size_t i = 1; i < sessions.size(); ++i)
      EXPECT_NE(std::find(sessions.begin(), sessions.begin() + static_cast<long>(i), sessions[i]),
                sessions.begin() + static_cast<long>(i))
          << "client " << i << " did not resume:\n" << server.output();
  }
  // The program is still running (only the test's SIGTERM ends it), and every end was ordinary.
  const auto r = program.stop();
  EXPECT_EQ(r.signal, SIGTERM);
  // Nothing on standard error either (where a sanitizer would report).
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::occurrences(r.out, "ERROR"), 0) << r.out;
  EXPECT_TRUE(server.running()) << server.output();
}

std::vector<Param> table(Peer peer) {
  std::vector<Param> list;
  for (const auto& c : cases()) list.push_back({peer, c});
  return list;
}

std::string name(const ::testing::TestParamInfo<Param>& info) { return info.param.c.name; }

INSTANTIATE_TEST_SUITE_P(OpenSsl, Interop, ::testing::ValuesIn(table(Peer::openssl)), name);
INSTANTIATE_TEST_SUITE_P(GnuTls, Interop, ::testing::ValuesIn(table(Peer::gnutls)), name);
INSTANTIATE_TEST_SUITE_P(GoCryptoTls, Interop, ::testing::ValuesIn(table(Peer::go)), name);
INSTANTIATE_TEST_SUITE_P(JavaJsse, Interop, ::testing::ValuesIn(table(Peer::java)), name);
INSTANTIATE_TEST_SUITE_P(WolfSsl, Interop, ::testing::ValuesIn(table(Peer::wolfssl)), name);
INSTANTIATE_TEST_SUITE_P(MbedTls, Interop, ::testing::ValuesIn(table(Peer::mbedtls)), name);
INSTANTIATE_TEST_SUITE_P(Botan, Interop, ::testing::ValuesIn(table(Peer::botan)), name);

}  // namespace
}  // namespace qz
