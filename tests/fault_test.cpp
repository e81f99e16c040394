// Faults from outside through the real binary: running out of descriptors, a log file that refuses
// every write (a file-size limit), a standard output that nobody reads, a kill in the middle of
// archiving, and TLS servers that break the protocol. Each stays with the connection or the line it
// hits; the process keeps serving.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <qzlib/logger.hpp>

#include "support/certs.hpp"
#include "support/echo_load_server.hpp"
#include "support/gnutls_echo.hpp"
#include "support/net.hpp"
#include "support/output.hpp"
#include "support/proc_stats.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_records.hpp"
#include "support/tls_server.hpp"
#include "identity/fingerprint.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;
using test::TcpClient;
namespace fs = std::filesystem;

// A client that sends `data`, half-closes and reads everything back through the tunnel.
std::string round_trip(std::uint16_t port, const std::string& data) {
  TcpClient client(port);
  if (!client.send(data)) return "<send failed>";
  client.shutdown_send();
  std::string got;
  if (!client.read_to_end(got)) return "<read failed>";
  return got;
}

// SHA-256 of a stream of bytes.
class Digest {
 public:
  Digest() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void add(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string value() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    return {reinterpret_cast<char*>(digest), length};
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

std::string file_digest(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  Digest digest;
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    digest.add({buffer.data(), static_cast<std::size_t>(in.gcount())});
  return digest.value();
}

class Fault : public ::testing::Test {
 protected:
  void launch(std::uint16_t target_port, bool hold_stdout = false) {
    auto how = tunnel(target_port);
    how.hold_stdout = hold_stdout;
    start(how);
  }

  // The program pinned to the test's certificate, relaying to `target_port` from a fresh port.
  test::ProcessLaunch tunnel(std::uint16_t target_port) {
    port_ = test::free_port();
    return test::tunnel_launch(test::loopback(port_), test::loopback(target_port),
                               cert_fingerprint(credential_.der()), dir_.path());
  }

  void start(const test::ProcessLaunch& launch) {
    program_ = std::make_unique<test::BackgroundProcess>(launch);
    ASSERT_TRUE(test::wait_listening(port_, 20s)) << program_->out() << program_->err();
    ASSERT_TRUE(test::wait_accepting(program_->pid(), port_, 20s)) << test::describe_descriptors(program_->pid());
  }

  std::string line(std::string_view text) { return program_->wait_for_line(text, 20s).value_or("<none>"); }

  test::TempDir dir_;
  test::Credential credential_ = test::make_credential();
  std::unique_ptr<test::BackgroundProcess> program_;
  std::uint16_t port_ = 0;
};

TEST_F(Fault, DescriptorExhaustionPausesAcceptingAndServiceReturns) {
  // UndefinedBehaviorSanitizer's vptr check tests whether memory is readable by writing it into a
  // pipe of its own; with no descriptor left the pipe cannot be made, and it then reports virtual
  // calls on sound objects as calls on invalid ones and ends the program. Its suppressions cannot
  // help, as they match the type it failed to read.
  if (std::string_view(QZ_SANITIZE).find("undefined") != std::string_view::npos)
    GTEST_SKIP() << "UndefinedBehaviorSanitizer's vptr check needs free descriptors of its own";
  test::TlsServer server({.chain = {credential_}});
  launch(server.port());
  const int before = test::open_descriptors(program_->pid());
  // A low limit on the running program, 50 above what it holds at rest (that grows with the number
  // of workers: each has its own descriptor of the listener and its own epoll set); descriptors it
  // already holds stay valid.
  rlimit low{static_cast<rlim_t>(before) + 50, 0};
  rlimit old{};
  ASSERT_EQ(::prlimit(program_->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  low.rlim_max = old.rlim_max;
  ASSERT_EQ(::prlimit(program_->pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  // Each relayed client costs the program two descriptors, so about 25 of these fill its table; the
  // rest wait in the listener's backlog. Whenever a descriptor comes free the program takes one of
  // them and ends it at once, so the backlog holds enough to outlast the measuring window.
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < 300; ++i) clients.push_back(std::make_unique<TcpClient>(port_));
  ASSERT_NE(line("--ERROR accept failed: Too many open files (os error 24)"), "<none>")
      << program_->out() << program_->err();

  // While the shortage lasts the program retries after a pause rather than spinning. This waits
  // out a measuring window, it synchronises nothing.
  const std::chrono::milliseconds window = 2s;
  const auto cpu_before = test::cpu_time(program_->pid());
  const int failures_before = test::occurrences(program_->out(), "accept failed");
  std::this_thread::sleep_for(window);
  const auto cpu_used = test::cpu_time(program_->pid()) - cpu_before;
  const int failures = test::occurrences(program_->out(), "accept failed") - failures_before;
  std::printf("exhaustion: %d descriptors at start, %lld ms of CPU and %d accept failures in %lld ms\n", before,
              static_cast<long long>(cpu_used.count()), failures, static_cast<long long>(window.count()));
  EXPECT_LT(cpu_used, window / 5);
  EXPECT_GE(failures, 10);
  EXPECT_LE(failures, 30);  // about one per 100 ms pause

  // Once the clients have gone, the program takes every one of them from the backlog and ends it;
  // then it is back where it started.
  const int clients_made = static_cast<int>(clients.size());
  clients.clear();
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (!test::running(program_->pid())) {
      const auto ended = program_->wait(5s);
      FAIL() << "the program ended: status " << ended.exit_status << ", signal " << ended.signal << "\n"
             << ended.err;
    }
    if (test::occurrences(program_->out(), "INFO input connection -->") == clients_made &&
        test::open_descriptors(program_->pid()) == before)
      break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(test::open_descriptors(program_->pid()), before);
  const std::string data(100000, 'x');
  const std::string echoed = round_trip(port_, data);
  EXPECT_TRUE(echoed == data) << echoed.size() << " bytes back: " << echoed.substr(0, 40) << "\n" << program_->out();
  EXPECT_TRUE(test::running(program_->pid()));
}

TEST_F(Fault, ClientResetBeforeItsRelayStartsEndsTheConnection) {
  // The client is gone with a reset before the program has finished its handshake with a server
  // that waits for a request, so the relay's first read fails while the other direction has not
  // yet begun to wait.
  test::TlsServer server({.chain = {credential_}});
  launch(server.port());
  const int before = test::open_descriptors(program_->pid());
  for (int i = 0; i < 3; ++i) {
    TcpClient client(port_);
    client.reset();
    // Well before the test server gives up on its silent client (10 s) and so ends the wait.
    EXPECT_TRUE(program_->wait_for_line("--ERROR Connection reset by peer (os error 104)", 5s)) << program_->out();
  }
  int after = 0;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    if ((after = test::open_descriptors(program_->pid())) == before) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(after, before);
}

TEST_F(Fault, LogFileRefusingWritesReportsEachLineAndTheTunnelRelays) {
  // ThreadSanitizer's runtime writes a file of its own (/tmp/tsan.rodata.PID) before main, which a
  // file-size limit of 0 ends with SIGXFSZ before the program can ignore it.
  if (std::string_view(QZ_SANITIZE).find("thread") != std::string_view::npos)
    GTEST_SKIP() << "ThreadSanitizer's runtime writes a file before main, which the file-size limit refuses";
  // A shell starts the program with a file-size limit of 0 (ulimit -f), so every write to its log
  // file fails with EFBIG, while pipes and sockets know no such limit (setrlimit(2), RLIMIT_FSIZE).
  // Such a write also raises SIGXFSZ, whose default action ends the process; the child starts with
  // it at its default, as a terminal's shell or systemd gives it (an ignored signal would stay
  // ignored across exec), so only the program's own handling keeps it alive.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &default_action, &before), 0);
  struct Restore {
    struct sigaction action;
    ~Restore() { ::sigaction(SIGXFSZ, &action, nullptr); }
  } restore{before};
  test::TlsServer server({.chain = {credential_}});
  auto limited = tunnel(server.port());
  limited.args.insert(limited.args.begin(), {"-c", "ulimit -f 0 && exec \"$0\" \"$@\"", limited.program.string()});
  limited.program = "/bin/sh";
  start(limited);
  EXPECT_EQ(round_trip(port_, "through a refusing log file"), "through a refusing log file");
  ASSERT_NE(line("--INFO input connection --> 127.0.0.1:"), "<none>");
  // Stopping the program drains both of its pipes.
  const auto result = program_->stop();
  EXPECT_EQ(result.signal, SIGTERM) << result.err;

  const auto lines = test::lines_of(result.out);
  ASSERT_GE(lines.size(), 4u) << result.out;
  EXPECT_EQ(test::occurrences(result.err, "Error performing logging.\n\tattempted to log: "),
            static_cast<int>(lines.size()))
      << result.err;
  EXPECT_EQ(test::occurrences(result.err, "\n\tlogging error: File too large (os error 27)"),
            static_cast<int>(lines.size()));
  for (const auto& l : lines)
    EXPECT_NE(result.err.find("Error performing logging.\n\tattempted to log: " + l + "\n\trecord: Record { "),
              std::string::npos)
        << l;
}

TEST_F(Fault, StandardOutputThatStopsDrainingHoldsUpNoRelayAndTheFileKeepsEveryLine) {
  // Standard output is a one-page pipe that nobody reads, like a paused terminal or a stalled
  // `| tee`: it is full after some 60 lines. Four echo relays run while short connections come
  // and go, each of which logs a line of some 64 characters; with its bookkeeping such a line
  // takes the console's queue more than 100 bytes, so these overflow it.
  const int churned = static_cast<int>(qzlib::logger::console_queue_bytes / 100);
  test::EchoLoadServer server(credential_);
  launch(server.port(), true);

  std::atomic<bool> churning{true};
  std::atomic<int> relays_done{0}, churn_done{0};
  std::vector<std::thread> clients;
  for (int r = 0; r < 4; ++r)
    clients.emplace_back([&, r] {
      // 64-byte round trips until the churn is over, and a few more.
      TcpClient relay(port_);
      int after = 0;
      for (int i = 0; churning || after++ < 10; ++i) {
        std::string data = fmt::format("E{}:{}", r, i);
        data.resize(64, '.');
        if (!relay.send(data) || relay.read_exactly(data.size()) != data) return;
      }
      relay.shutdown_send();
      std::string rest;
      if (relay.read_to_end(rest) && rest.empty()) ++relays_done;
    });
  std::vector<std::thread> churn;
  std::atomic<int> next{0};
  for (int c = 0; c < 16; ++c)
    churn.emplace_back([&] {
      // A client that finds the tunnel frozen gives up after its 20 s timeout, and so does its
      // thread: the test stays bounded on a program that blocks on standard output.
      while (next++ < churned) {
        if (round_trip(port_, "Eping") != "Eping") return;
        ++churn_done;
      }
    });
  for (auto& t : churn) t.join();
  churning = false;
  for (auto& t : clients) t.join();
  EXPECT_EQ(churn_done.load(), churned);
  EXPECT_EQ(relays_done.load(), 4);
  ASSERT_TRUE(test::running(program_->pid()));

  // Every connection is in the file, standard output or no standard output.
  const fs::path log_file = dir_ / "log" / "qz_tls_client.log";
  const int connections = churned + 4;
  EXPECT_EQ(test::occurrences(test::read_file(log_file), "--INFO input connection --> "), connections);

  // Once standard output is read again it shows what the queue held, then how many lines it left
  // out; a connection after that is shown after the count.
  program_->read_stdout();
  const auto notice = line(" log lines were not written to standard output");
  ASSERT_NE(notice, "<none>") << program_->out();
  TcpClient last(port_);
  ASSERT_TRUE(last.send("Elast"));
  EXPECT_EQ(last.read_exactly(5), "Elast");
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ASSERT_EQ(::getsockname(last.fd(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  ASSERT_NE(line("--INFO input connection --> " + test::loopback(ntohs(local.sin_port))), "<none>");

  int left_out = -1;
  ASSERT_EQ(std::sscanf(test::without_stamp(notice).c_str(), "WARN %d log lines were not written", &left_out), 1)
      << notice;
  const std::string file = test::read_file(log_file), out = program_->out();
  // The notice is in the file too, at Warn, and every line of the file is either on standard
  // output or counted by it.
  EXPECT_EQ(test::occurrences(file, test::without_stamp(notice)), 1) << notice;
  EXPECT_EQ(test::occurrences(out, " log lines were not written to standard output"), 1);
  EXPECT_GT(left_out, 0);
  EXPECT_EQ(test::lines_of(file).size(), test::lines_of(out).size() + static_cast<std::size_t>(left_out));
  EXPECT_EQ(test::occurrences(file, "--INFO input connection --> "), connections + 1);
  std::printf("stalled standard output: %d connections, %d relays completed, %d of %zu lines left out of it\n",
              churn_done.load(), relays_done.load(), left_out, test::lines_of(file).size());
}

TEST_F(Fault, StalledStandardOutputHoldsUpTheEndForOneSecondAtMost) {
  // A start-up that stops (no server at the target) while standard output takes nothing at all:
  // the program gives the queued line its second and then ends with its report.
  auto how = test::tunnel_launch(test::loopback(test::free_port()), test::loopback(test::free_port()),
                                 cert_fingerprint(credential_.der()), dir_.path());
  how.hold_stdout = how.stdout_full = true;
  const auto start = std::chrono::steady_clock::now();
  test::BackgroundProcess program(how);
  auto ended = start;
  for (auto end = start + 30s; test::running(program.pid()) && (ended = std::chrono::steady_clock::now()) < end;)
    std::this_thread::sleep_for(20ms);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(ended - start);
  std::printf("stalled standard output: the stop took %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_FALSE(test::running(program.pid()));
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 20s);  // a slow start under a sanitizer included
  program.read_stdout();
  const auto result = program.wait(20s);
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_TRUE(result.err.starts_with("thread 'main' stopped: Failed to connect: ")) << result.err;
  // The queued line was not written: what the pipe held is all.
  EXPECT_EQ(result.out.size(), 4096u) << result.out.substr(std::min<std::size_t>(result.out.size(), 4096));
  EXPECT_TRUE(test::read_file(dir_ / "log" / "qz_tls_client.log").ends_with("--INFO connecting " + how.args[3] + "\n"));
}

TEST_F(Fault, KillDuringArchivingIsCompletedByTheNextStart) {
  // A current log file just short of the 100 MiB limit, of varied text so that packing it takes a
  // while: the program's first line rotates it and starts archiving it.
  const fs::path log = dir_.path() / "log";
  fs::create_directory(log);
  const std::uint64_t limit = 104857600;
  const std::uint64_t size = limit - 20;
  std::string original_digest;
  {
    std::ofstream out(log / "qz_tls_client.log", std::ios::binary);
    Digest digest;
    std::mt19937_64 random(7);
    std::string block;
    char text[96];
    for (std::uint64_t written = 0; written < size; written += block.size()) {
      block.clear();
      while (block.size() < (1 << 20)) {
        const int n = std::snprintf(text, sizeof text, "--2024-01-01--00:00:00.000--INFO line %016llx %llu\n",
                                    static_cast<unsigned long long>(random()),
                                    static_cast<unsigned long long>(random() % 1000000));
        block.append(text, static_cast<std::size_t>(n));
      }
      block.resize(std::min<std::uint64_t>(block.size(), size - written));
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      digest.add(block);
    }
    original_digest = digest.value();
  }
  const fs::path rotated = log / "qz_tls_client_1.log", archive = log / "qz_tls_client_1.log.tar.gz";

  test::TlsServer server({.chain = {credential_}});
  // The program's first line (the probe's) rotates the file and starts the archiving before it
  // listens, so the archive is watched for from the start, not once the program listens.
  program_ = std::make_unique<test::BackgroundProcess>(tunnel(server.port()));
  // The archive is written to a file without a name, which takes its name only when complete; the
  // program's descriptor of it reads "log/#<inode> (deleted)" in /proc (open(2), O_TMPFILE). Kill
  // once it holds some of the data.
  const auto written = [&]() -> std::uintmax_t {
    const fs::path fds = "/proc/" + std::to_string(program_->pid()) + "/fd";
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fds, ec)) {
      const auto target = fs::read_symlink(fd.path(), ec).string();
      if (!ec && target.starts_with((log / "#").string()) && target.ends_with(" (deleted)"))
        if (const auto size = fs::file_size(fd.path(), ec); !ec && size > 0) return size;
    }
    return 0;
  };
  std::uintmax_t partial = 0;
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end && partial == 0;) {
    partial = written();
    if (partial == 0) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(::kill(program_->pid(), SIGKILL), 0);
  const auto killed = program_->wait(10s);
  EXPECT_EQ(killed.signal, SIGKILL);
  // Lines reach the file before standard output, which the kill may have cut short.
  EXPECT_NE(test::read_file(log / "qz_tls_client.log")
                .find("start compressing log file log/qz_tls_client_1.log -> log/qz_tls_client_1.log.tar.gz"),
            std::string::npos);
  ASSERT_GT(partial, 0u) << "no archive being written was seen; the archive " << (fs::exists(archive) ? "was" : "was not")
                         << " finished; output:\n"
                         << killed.out << killed.err;
  ASSERT_TRUE(fs::exists(rotated)) << "the archive was finished before the kill";
  EXPECT_EQ(fs::file_size(rotated), size);
  EXPECT_FALSE(fs::exists(archive));
  // Nothing of the cut-off archive stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(log), fs::directory_iterator()), 2);
  std::printf("killed with %llu bytes of the archive written\n", static_cast<unsigned long long>(partial));

  // Packing 100 MiB takes seconds alone and several times that on a loaded 2-core machine.
  const auto started = std::chrono::steady_clock::now();
  const auto next = test::run_process({test::client_binary(), {"--help"}, dir_.path(), {}}, 240s);
  std::printf("the next start packed the file in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  EXPECT_EQ(next.exit_status, 0) << next.err;
  EXPECT_NE(next.out.find("start compressing log file log/qz_tls_client_1.log -> log/qz_tls_client_1.log.tar.gz\n"),
            std::string::npos)
      << next.out;
  EXPECT_NE(next.out.find("compress log file log/qz_tls_client_1.log -> log/qz_tls_client_1.log.tar.gz -- time: "),
            std::string::npos);
  EXPECT_FALSE(fs::exists(rotated));
  EXPECT_EQ(std::distance(fs::directory_iterator(log), fs::directory_iterator()), 2);

  // The archive holds exactly the rotated file's bytes.
  test::TempDir unpacked;
  const auto tar = test::run_process(
      {"/usr/bin/tar", {"-xzf", archive.string(), "-C", unpacked.path().string()}, dir_.path(), {}}, 120s);
  ASSERT_EQ(tar.exit_status, 0) << tar.err;
  const fs::path entry = unpacked.path() / "qz_tls_client_1.log";
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(fs::file_size(entry), size);
  EXPECT_TRUE(file_digest(entry) == original_digest);
  // The lines written after the rotation are still in the current file.
  const std::string current = test::read_file(log / "qz_tls_client.log");
  EXPECT_NE(current.find("INFO connecting 127.0.0.1:"), std::string::npos) << current;
}

// ---- Hostile TLS servers ----

SSL_CTX* server_context(const std::vector<test::Credential>& chain, int max_version = TLS1_3_VERSION) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_max_proto_version(ctx, max_version);
  SSL_CTX_use_certificate(ctx, chain.front().cert());
  SSL_CTX_use_PrivateKey(ctx, chain.front().key());
  for (std::size_t i = 1; i < chain.size(); ++i) {
    X509_up_ref(chain[i].cert());
    SSL_CTX_add_extra_chain_cert(ctx, chain[i].cert());
  }
  return ctx;
}

void send_bytes(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Ends the server's sending side, then reads until the client has gone, so that no unread data
// turns the end into a reset.
void finish(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
}

// A record header: content type, TLS 1.2 record version, length.
std::string record_header(unsigned char type, std::size_t length) {
  return {static_cast<char>(type), 3, 3, static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
}

using Session = std::unique_ptr<SSL, decltype(&SSL_free)>;

// A completed server handshake on `fd`, or null.
Session accept_tls(SSL_CTX* ctx, int fd) {
  Session ssl(SSL_new(ctx), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return {nullptr, SSL_free};
  }
  return ssl;
}

// Echoes one message; false when the client sent none.
bool echo_once(SSL* ssl) {
  char buffer[4096];
  const int n = SSL_read(ssl, buffer, sizeof buffer);
  return n > 0 && SSL_write(ssl, buffer, n) == n;
}

// Echoes until the client's close_notify, then answers it.
void echo(SSL* ssl) {
  while (echo_once(ssl)) {
  }
  SSL_shutdown(ssl);
  ERR_clear_error();
}

struct Contexts {
  SSL_CTX* normal;
  SSL_CTX* huge_chain;  // the same certificate followed by more than OpenSSL's 100 KB client limit
  SSL_CTX* tls12;
};

// Whether a second handshake completed after the server asked for one.
std::atomic<bool> renegotiated{false};

struct HostileCase {
  const char* name;
  // Whether the client's "ping" comes back before the fault.
  bool echoes_first;
  // The text of the connection's Error line.
  std::string error;
  // The TLS layer's lines about the alerts the connection received or sent, with their levels.
  std::vector<std::string> alerts;
  std::function<void(int fd, const Contexts&)> act;
};

const HostileCase hostile_cases[] = {
    {"garbage instead of a ServerHello", false, "Failed to connect TLS, error: wrong version number", {},
     [](int fd, const Contexts&) {
       char hello[4096];
       (void)::recv(fd, hello, sizeof hello, 0);
       send_bytes(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
       finish(fd);
     }},
    {"truncated record then FIN in the handshake", false, "Failed to connect TLS, error: tls handshake eof", {},
     [](int fd, const Contexts&) {
       char hello[4096];
       (void)::recv(fd, hello, sizeof hello, 0);
       send_bytes(fd, record_header(22, 100) + std::string(10, '\x02'));
       finish(fd);
     }},
    {"oversized record in the handshake", false, "Failed to connect TLS, error: data length too long",
     {"ERROR TLS alert sent: record overflow (fatal)"},
     [](int fd, const Contexts&) {
       char hello[4096];
       (void)::recv(fd, hello, sizeof hello, 0);
       const std::size_t length = (1 << 14) + 256 + 1;
       send_bytes(fd, record_header(22, length) + std::string(length, '\x02'));
       finish(fd);
     }},
    {"truncated record then FIN mid-stream", true, "unexpected end of file", {},
     [](int fd, const Contexts& ctx) {
       auto ssl = accept_tls(ctx.normal, fd);
       if (!ssl || !echo_once(ssl.get())) return;
       send_bytes(fd, record_header(23, 64) + std::string(16, '\x17'));
       finish(fd);
     }},
    {"oversized record mid-stream", true, "encrypted length too long", {"ERROR TLS alert sent: record overflow (fatal)"},
     [](int fd, const Contexts& ctx) {
       auto ssl = accept_tls(ctx.normal, fd);
       if (!ssl || !echo_once(ssl.get())) return;
       const std::size_t length = (1 << 14) + 256 + 1;
       send_bytes(fd, record_header(23, length) + std::string(length, '\x17'));
       finish(fd);
     }},
    {"fatal alert mid-stream", true, "sslv3 alert bad record mac", {"ERROR TLS alert received: bad record mac (fatal)"},
     [](int fd, const Contexts& ctx) {
       auto ssl = accept_tls(ctx.normal, fd);
       if (!ssl || !echo_once(ssl.get())) return;
       // Feed the server's session a record that fails to decrypt: OpenSSL answers it with a fatal
       // bad_record_mac alert, encrypted under the session's keys, on the real socket.
       BIO* forged = BIO_new(BIO_s_mem());
       const std::string record = record_header(23, 32) + std::string(32, '\x55');
       BIO_write(forged, record.data(), static_cast<int>(record.size()));
       SSL_set0_rbio(ssl.get(), forged);
       char buffer[64];
       (void)SSL_read(ssl.get(), buffer, sizeof buffer);
       ERR_clear_error();
       finish(fd);
     }},
    {"corrupted record mid-stream", true, "decryption failed or bad record mac",
     {"ERROR TLS alert sent: bad record mac (fatal)"},
     [](int fd, const Contexts& ctx) {
       auto ssl = accept_tls(ctx.normal, fd);
       if (!ssl || !echo_once(ssl.get())) return;
       // An application-data record that no key decrypts: the client answers with bad_record_mac.
       send_bytes(fd, record_header(23, 32) + std::string(32, '\x55'));
       finish(fd);
     }},
    {"warning alert in the handshake", false, "Failed to connect TLS, error: tls handshake eof",
     {"WARN TLS alert received: unrecognized name (warning)"},
     [](int fd, const Contexts&) {
       char hello[4096];
       (void)::recv(fd, hello, sizeof hello, 0);
       // A plaintext alert record: level warning (1), unrecognized_name (112).
       send_bytes(fd, record_header(21, 2) + "\x01\x70");
       finish(fd);
     }},
    {"certificate chain over 100 KB", false, "Failed to connect TLS, error: excessive message size",
     {"ERROR TLS alert sent: illegal parameter (fatal)"},
     [](int fd, const Contexts& ctx) {
       auto ssl = accept_tls(ctx.huge_chain, fd);
       finish(fd);
     }},
    // The client refuses with a no_renegotiation warning alert. OpenSSL as a server answers that
    // with a fatal handshake_failure alert; a server that carried on without a new handshake would
    // be just as sound.
    {"renegotiation request under TLS 1.2", true, "sslv3 alert handshake failure",
     {"WARN TLS alert sent: no renegotiation (warning)", "ERROR TLS alert received: handshake failure (fatal)"},
     [](int fd, const Contexts& ctx) {
       auto ssl = accept_tls(ctx.tls12, fd);
       char buffer[64];
       int n = ssl ? SSL_read(ssl.get(), buffer, sizeof buffer) : 0;
       if (n <= 0) return;
       // A HelloRequest ahead of the echo, so the client meets it before it sees its data back;
       // a new handshake would run inside the server's next reads.
       if (SSL_renegotiate(ssl.get()) != 1 || SSL_do_handshake(ssl.get()) != 1) ERR_clear_error();
       SSL_write(ssl.get(), buffer, n);
       while ((n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) SSL_write(ssl.get(), buffer, n);
       // Noted before the close_notify that would end the client's wait had the session gone on.
       renegotiated = SSL_renegotiate_pending(ssl.get()) == 0;
       ERR_clear_error();
       SSL_shutdown(ssl.get());
       finish(fd);
     }},
};

TEST_F(Fault, HostileServersEndOnlyTheirOwnConnection) {
  // One certificate with many long names, sent many times over after the server's own.
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("name-" + std::to_string(i) + std::string(40, 'n') + ".test");
  const auto big = test::make_credential({.common_name = "big", .dns_names = names});
  std::vector<test::Credential> huge{credential_};
  for (int i = 0; i < 20; ++i) huge.push_back(big);
  using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
  const Context normal(server_context({credential_}), SSL_CTX_free), huge_chain(server_context(huge), SSL_CTX_free),
      tls12(server_context({credential_}, TLS1_2_VERSION), SSL_CTX_free);
  const Contexts contexts{normal.get(), huge_chain.get(), tls12.get()};
  ASSERT_GT(big.der().size() * 20, 100u * 1024);

  // Connection 0 is the program's start-up probe and every even connection a normal echo; the odd
  // ones take the hostile cases in order.
  test::ScriptedServer server([&](int fd, int index) {
    if (index % 2 == 1 && index / 2 < static_cast<int>(std::size(hostile_cases)))
      return hostile_cases[index / 2].act(fd, contexts);
    if (auto ssl = accept_tls(contexts.normal, fd)) echo(ssl.get());
  });
  launch(server.port());

  int alert_lines = 0;
  for (const auto& c : hostile_cases) {
    SCOPED_TRACE(c.name);
    const auto before = program_->out();
    {
      TcpClient client(port_);
      // A set-up that fails can reset the connection before the request is sent; the kernel then
      // reports the reset to that send, and only to the first call that meets it (tcp(7)).
      const bool sent = client.send("ping");
      const int send_error = sent ? 0 : errno;
      if (c.echoes_first) {
        ASSERT_TRUE(sent);
        EXPECT_EQ(client.read_exactly(4), "ping");
      }
      // The client sends nothing more, which could meet the reset before its read does, and it
      // does not end its side: that would make the program send close_notify, after which OpenSSL
      // sends no alert, so the program must meet the fault first. The program ends the client's
      // connection after the fault with a reset, which no client takes for a clean end of the
      // server's data.
      std::string rest;
      EXPECT_EQ(sent ? client.read_until_end(rest) : send_error, ECONNRESET);
      EXPECT_EQ(rest, "");
      // The TLS layer's alert lines come before it.
      const auto error = line("--ERROR " + c.error);
      EXPECT_TRUE(error.ends_with("--ERROR " + c.error)) << error << program_->out().substr(before.size());
    }
    // The next client is served as if nothing had happened.
    EXPECT_EQ(round_trip(port_, "still serving"), "still serving");
    ASSERT_TRUE(test::running(program_->pid()));
    std::vector<std::string> alerts;
    for (const auto& l : test::lines_of(program_->out().substr(before.size())))
      if (l.find(" TLS alert ") != std::string::npos) alerts.push_back(test::without_stamp(l));
    EXPECT_EQ(alerts, c.alerts);
    alert_lines += static_cast<int>(c.alerts.size());
  }
  EXPECT_FALSE(renegotiated) << "the client went through a second handshake";
  // Nothing but the hostile connections logged an Error line, one each, besides their alert lines.
  const auto result = program_->stop();
  EXPECT_EQ(test::occurrences(result.out, "--ERROR ") - test::occurrences(result.out, "--ERROR TLS alert "),
            static_cast<int>(std::size(hostile_cases)))
      << result.out;
  EXPECT_EQ(test::occurrences(result.out, " TLS alert "), alert_lines) << result.out;
}

// ---- Servers that flood a connection ----

struct FloodCase {
  const char* name;
  // Whether the client's "ping" comes back before the flood.
  bool echoes_first;
  // The connection's Error line, and the line of the TLS layer that the flood repeats.
  std::string error;
  std::string alert;
  std::function<void(int fd)> act;
};

TEST_F(Fault, FloodingServersEndTheirConnectionWithAFewLines) {
  using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
  const Context normal(server_context({credential_}), SSL_CTX_free),
      tls12(server_context({credential_}, TLS1_2_VERSION), SSL_CTX_free);
  // GnuTLS sends any alert at any time, where OpenSSL has no call for it. This one echoes the
  // client's first message, then sends one byte of data and four user_canceled alerts, again and
  // again.
  const test::GnutlsEcho gnutls12(credential_.cert_pem(), credential_.key_pem(), "NORMAL:-VERS-ALL:+VERS-TLS1.2"),
      gnutls13(credential_.cert_pem(), credential_.key_pem(), "NORMAL:-VERS-ALL:+VERS-TLS1.3");
  const auto alerts_between_data = [](gnutls_alert_level_t level) {
    return [level](gnutls_session_t session) {
      char buffer[64];
      const auto n = gnutls_record_recv(session, buffer, sizeof buffer);
      if (n <= 0 || gnutls_record_send(session, buffer, static_cast<std::size_t>(n)) != n) return;
      for (int i = 0; i < 100000; ++i) {
        if (gnutls_record_send(session, "x", 1) != 1) return;
        for (int j = 0; j < 4; ++j)
          if (gnutls_alert_send(session, level, GNUTLS_A_USER_CANCELED) < 0) return;
      }
    };
  };
  const std::string refused = "too many TLS alerts or renegotiation requests from the server";
  const FloodCase cases[] = {
      // A server that never shows its key: nothing but the handshake's own deadline would end it.
      {"warnings between the bytes of a ServerHello", false, "Failed to connect TLS, error: " + refused,
       "WARN TLS alert received: user canceled (warning)",
       [](int fd) { test::answer_client_hello(fd, test::interleaved_warnings(40000, 4), false); }},
      {"warnings between data bytes", true, refused, "WARN TLS alert received: user canceled (warning)",
       [&](int fd) { gnutls12.serve(fd, alerts_between_data(GNUTLS_AL_WARNING)); }},
      // Under TLS 1.3 OpenSSL ignores user_canceled at either level: the fatal one does not end the
      // connection either, so it floods the same way.
      {"fatal user_canceled alerts between data bytes, TLS 1.3", true, refused,
       "ERROR TLS alert received: user canceled (fatal)",
       [&](int fd) { gnutls13.serve(fd, alerts_between_data(GNUTLS_AL_FATAL)); }},
      // The server does not wait for an answer: OpenSSL sends a HelloRequest and returns.
      {"renegotiation requests", true, refused, "WARN TLS alert sent: no renegotiation (warning)",
       [&](int fd) {
         auto ssl = accept_tls(tls12.get(), fd);
         if (!ssl || !echo_once(ssl.get())) return;
         for (int i = 0; i < 100000; ++i)
           if (SSL_renegotiate(ssl.get()) != 1 || SSL_do_handshake(ssl.get()) != 1) break;
         ERR_clear_error();
         finish(fd);
       }},
  };
  // Connection 0 is the program's start-up probe and every even connection a normal echo; the odd
  // ones take the flooding cases in order.
  test::ScriptedServer server([&](int fd, int index) {
    if (index % 2 == 1 && index / 2 < static_cast<int>(std::size(cases))) return cases[index / 2].act(fd);
    if (auto ssl = accept_tls(normal.get(), fd)) echo(ssl.get());
  });
  launch(server.port());

  const std::string left_out = " more TLS alerts of this connection were not logged";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = program_->out().size();
    {
      TcpClient client(port_);
      // A handshake that fails may end the client's connection before the "ping" is out.
      const bool sent = client.send("ping");
      if (c.echoes_first) {
        ASSERT_TRUE(sent);
        EXPECT_EQ(client.read_exactly(4), "ping");
      }
      // Data bytes of the flood may follow; then the program ends the connection.
      std::string rest;
      client.read_to_end(rest);
    }
    // The count comes when the connection's TLS session is freed: after the Error line of a relay,
    // before that of a handshake, which is logged once the set-up has given up its session.
    const bool relayed = c.echoes_first;
    if (!relayed) {
      ASSERT_NE(line(left_out), "<none>") << program_->out().substr(before);
    }
    const auto error = line("--ERROR " + c.error);
    EXPECT_TRUE(error.ends_with("--ERROR " + c.error)) << error << program_->out().substr(before);
    if (relayed) {
      ASSERT_NE(line(left_out), "<none>") << program_->out().substr(before);
    }
    // The next client is served as if nothing had happened, and by then the connection has
    // logged all it will.
    EXPECT_EQ(round_trip(port_, "still serving"), "still serving");

    // The connection's lines: its start, three of the flood, the count of the rest and its Error
    // line, whatever the server sent.
    // Standard output is written by a thread of its own, so the previous client's line may reach it
    // only after `before` was taken: the connection's lines start at the last of the leading
    // "input connection" lines.
    const auto is_start = [](const std::string& l) {
      return l.find("INFO input connection --> ") != std::string::npos;
    };
    const auto output = test::lines_of(program_->out().substr(before));
    std::size_t first = 0;
    while (first + 1 < output.size() && is_start(output[first]) && is_start(output[first + 1])) ++first;
    std::vector<std::string> lines;
    std::size_t bytes = 0;
    for (std::size_t i = first; i < output.size(); ++i) {
      if (is_start(output[i]) && !lines.empty()) break;  // the next client
      lines.push_back(test::without_stamp(output[i]));
      bytes += output[i].size() + 1;
    }
    std::printf("%s: %zu lines, %zu bytes of log\n", c.name, lines.size(), bytes);
    ASSERT_EQ(lines.size(), 6u) << program_->out().substr(before);
    EXPECT_TRUE(lines[0].starts_with("INFO input connection --> 127.0.0.1:")) << lines[0];
    EXPECT_EQ(std::vector(lines.begin() + 1, lines.begin() + 4), std::vector<std::string>(3, c.alert));
    const auto& count = lines[relayed ? 5 : 4];
    // At the level of the alerts it stands for.
    EXPECT_TRUE(count.starts_with(c.alert.substr(0, c.alert.find(' ') + 1)) && count.ends_with(left_out)) << count;
    EXPECT_EQ(lines[relayed ? 4 : 5], "ERROR " + c.error);
  }
  EXPECT_TRUE(test::running(program_->pid()));
}

}  // namespace
}  // namespace qz
