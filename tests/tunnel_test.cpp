// The tunnel through the real binary: local plain clients reach TLS servers on 127.0.0.1, bytes and
// half-closes pass both ways, and failures stay with their own connection.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "support/certs.hpp"
#include "support/gnutls_echo.hpp"
#include "support/net.hpp"
#include "support/output.hpp"
#include "support/proc_stats.hpp"
#include "support/process.hpp"
#include "support/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"
#include "identity/fingerprint.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;
using test::Behaviour;
using test::TcpClient;

std::string pattern(std::size_t n, unsigned seed) {
  std::string data(n, '\0');
  std::mt19937 random(seed);
  for (auto& c : data) c = static_cast<char>(random());
  return data;
}

// One tunnel: a TLS server, the program in front of it pinned to the server's certificate, and the
// program's log.
class Tunnel : public ::testing::Test {
 protected:
  void start(test::TlsServerOptions options = {}) {
    if (options.chain.empty()) options.chain = {credential_};
    server_ = std::make_unique<test::TlsServer>(std::move(options));
    launch(server_->port());
    // The start-up probe's connection is the server's first.
    EXPECT_TRUE(server_->next_report().close_notify_received);
  }

  void launch(std::uint16_t target_port, const std::optional<std::string>& pin = std::nullopt) {
    port_ = test::free_port();
    program_ = std::make_unique<test::BackgroundProcess>(
        test::tunnel_launch(test::loopback(port_), test::loopback(target_port), pin.value_or(own_pin()), dir_.path()));
    ASSERT_TRUE(test::wait_listening(port_, 10s)) << program_->err();
    ASSERT_TRUE(test::wait_accepting(program_->pid(), port_, 10s)) << test::describe_descriptors(program_->pid());
  }

  // The pin of the fixture's certificate.
  std::string own_pin() const { return cert_fingerprint(credential_.der()); }

  // The program listening on `listen` in front of the fixture's server, pinned to its certificate.
  test::ProcessLaunch launch_to_server(const std::string& listen) const {
    return test::tunnel_launch(listen, test::loopback(server_->port()), own_pin(), dir_.path());
  }

  // The next line of the program's output that contains `text`.
  std::string line(std::string_view text) { return program_->wait_for_line(text, 10s).value_or("<none>"); }

  std::string log() const { return test::read_file(dir_.path() / "log" / "qz_tls_client.log"); }

  // Waits until the program holds `descriptors` open descriptors again: its relays have ended.
  bool settled(int descriptors) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (test::open_descriptors(program_->pid()) == descriptors) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  test::TempDir dir_;
  test::Credential credential_ = test::make_credential();
  std::unique_ptr<test::TlsServer> server_;
  std::unique_ptr<test::BackgroundProcess> program_;
  std::uint16_t port_ = 0;
};

TEST_F(Tunnel, MovesFiftyMegabytesEachWayByteExact) {
  // The data is made before the client connects: the test server gives up on a connection that
  // sends nothing for 10 seconds, and making 50 MiB can take longer than that under
  // ThreadSanitizer on a loaded machine (measured: 11.5 s on two cores shared with six busy loops).
  const std::string data = pattern(50 << 20, 1);
  start({.behaviour = Behaviour::echo});
  TcpClient client(port_, 60s);
  ASSERT_TRUE(client.connected());
  std::thread writer([&] {
    // Writes of sizes on both sides of the relay's 16,384-byte chunk.
    std::mt19937 random(2);
    std::size_t at = 0;
    while (at < data.size()) {
      std::size_t n = std::min<std::size_t>(data.size() - at, 1 + random() % 30000);
      if (!client.send(std::string_view(data).substr(at, n))) break;
      at += n;
    }
    client.shutdown_send();
  });
  std::string echoed;
  EXPECT_TRUE(client.read_to_end(echoed));
  writer.join();
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data);
  auto report = server_->next_report();
  EXPECT_TRUE(report.close_notify_received);
  EXPECT_EQ(report.received.size(), data.size());
  line("input connection --> 127.0.0.1:");
  EXPECT_EQ(test::occurrences(log(), "ERROR"), 0) << log();
}

TEST_F(Tunnel, SixteenBulkConnectionsOpenedAtOnceAreEachByteExact) {
  // A connection pool opening: the connections land on the few workers that wait on the listener,
  // and those that carry bulk data move to idle workers while their data flows.
  constexpr int connections = 16;
  std::vector<std::string> data;
  for (int i = 0; i < connections; ++i) data.push_back(pattern(4 << 20, 100 + i));
  start({.behaviour = Behaviour::echo});
  std::vector<std::unique_ptr<TcpClient>> clients;
  for (int i = 0; i < connections; ++i) {
    clients.push_back(std::make_unique<TcpClient>(port_, 60s));
    ASSERT_TRUE(clients.back()->connected());
  }
  std::vector<std::string> echoed(connections);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      TcpClient& client = *clients[i];
      std::thread writer([&] {
        for (std::size_t at = 0; at < data[i].size(); at += 100000)
          if (!client.send(std::string_view(data[i]).substr(at, 100000))) break;
        client.shutdown_send();
      });
      client.read_to_end(echoed[i]);
      writer.join();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < connections; ++i) {
    EXPECT_EQ(echoed[i].size(), data[i].size()) << "connection " << i;
    EXPECT_TRUE(echoed[i] == data[i]) << "connection " << i;
    const auto report = server_->next_report();
    EXPECT_TRUE(report.close_notify_received);
    EXPECT_EQ(report.received.size(), data[i].size());
  }
  EXPECT_EQ(test::occurrences(log(), "ERROR"), 0) << log();
}

TEST_F(Tunnel, ClientHalfCloseReachesTheServerAndTheReplyStillArrives) {
  start({.behaviour = Behaviour::reply_at_end});
  TcpClient client(port_);
  ASSERT_TRUE(client.send("GET / request"));
  client.shutdown_send();
  std::string reply;
  EXPECT_TRUE(client.read_to_end(reply));
  EXPECT_EQ(reply, "GET / request");
  auto report = server_->next_report();
  EXPECT_EQ(report.received, "GET / request");
  EXPECT_TRUE(report.close_notify_received);
  EXPECT_EQ(report.error, "");
  line("input connection -->");
  EXPECT_EQ(test::occurrences(log(), "ERROR"), 0) << log();
}

TEST_F(Tunnel, ServerCloseNotifyHalfClosesTheClientWhileItsBytesStillFlow) {
  start({.behaviour = Behaviour::greet_then_close_notify, .greeting = "bye"});
  TcpClient client(port_);
  // The server's end arrives before the client has sent anything.
  std::string greeting;
  EXPECT_TRUE(client.read_to_end(greeting));
  EXPECT_EQ(greeting, "bye");
  ASSERT_TRUE(client.send("late words"));
  client.shutdown_send();
  auto report = server_->next_report();
  EXPECT_EQ(report.received, "late words");
  EXPECT_TRUE(report.close_notify_received);
  line("input connection -->");
  EXPECT_EQ(test::occurrences(log(), "ERROR"), 0) << log();
}

// Ends that lose nothing log nothing. Most servers close their TCP connection without a
// close_notify of their own once they have read the client's (an OpenSSL server that frees its
// session); others answer, send close_notify and close at once (HTTP/1.0, an MQTT broker after
// DISCONNECT), so that the tunnel's own close_notify and FIN meet a closed socket when the client
// ends.
TEST_F(Tunnel, OrdinaryEndsLogNoError) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    bool client_ends_first;
  };
  const Case cases[] = {
      {"server closes TCP after the client's end", Behaviour::echo_then_close, true},
      {"server answers, sends close_notify and closes", Behaviour::answer_then_close, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({.behaviour = c.behaviour});
    const int before = test::open_descriptors(program_->pid());
    const std::string at_start = test::describe_descriptors(program_->pid());
    for (int i = 0; i < 50; ++i) {
      const std::string data = pattern(10 + i, i);
      TcpClient client(port_);
      ASSERT_TRUE(client.send(data));
      std::string got;
      if (c.client_ends_first) {
        ASSERT_EQ(client.read_exactly(data.size()), data);
        client.shutdown_send();
      }
      // The server's end reaches the client as a clean FIN, after all the data.
      ASSERT_TRUE(client.read_to_end(got)) << i;
      ASSERT_TRUE(got == (c.client_ends_first ? "" : data)) << i;
      const auto report = server_->next_report();
      EXPECT_TRUE(report.received == data) << i;
    }
    EXPECT_TRUE(settled(before)) << "at the start:\n" << at_start << "now:\n" << test::describe_descriptors(program_->pid());
    EXPECT_EQ(test::occurrences(program_->out(), "ERROR"), 0) << program_->out();
  }
}

// Ends that may have cut off data keep their Error line, and the client's connection ends with a
// reset after the data: the server's TCP end while the client is still sending, and an end inside a
// record even after the client's end.
TEST_F(Tunnel, EndsThatMayCutDataLogUnexpectedEndOfFile) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::string expected;
  };
  const Case cases[] = {
      {"server drops while the client still sends", Behaviour::read_greet_then_drop, "partial"},
      {"server cuts a record after the client's end", Behaviour::echo_then_cut_record, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({.behaviour = c.behaviour, .greeting = "partial"});
    TcpClient client(port_);
    ASSERT_TRUE(client.send("ping"));
    if (c.behaviour == Behaviour::echo_then_cut_record) {
      EXPECT_EQ(client.read_exactly(4), "ping");
      client.shutdown_send();
    }
    std::string got;
    EXPECT_EQ(client.read_until_end(got), ECONNRESET);
    EXPECT_EQ(got, c.expected);
    EXPECT_NE(line("--ERROR unexpected end of file"), "<none>") << program_->out();
  }
}

// Records that the relay has already produced reach the server even when the relay ends with an
// error. The client's request is two full chunks followed by a reset, all waiting before the relay
// starts: the relay reads and encrypts both chunks at once, and its next read meets the reset.
TEST_F(Tunnel, RecordsAlreadyWrittenReachTheServerWhenTheClientResets) {
  using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
  const Context ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate(ctx.get(), credential_.cert()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), credential_.key()), 1);
  // No session tickets: the tunnel's socket then holds nothing unread when it closes.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  std::promise<void> accepted, go;
  std::promise<std::string> received;
  test::ScriptedServer server([&](int fd, int index) {
    if (index == 1) {
      accepted.set_value();
      go.get_future().wait_for(10s);
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    std::string got;
    if (SSL_accept(ssl.get()) == 1) {
      char buffer[4096];
      for (int n; (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    }
    ERR_clear_error();
    if (index == 1) received.set_value(got);
  });
  launch(server.port());

  TcpClient client(port_);
  // The server holds its handshake with the tunnel until the client has sent and reset.
  ASSERT_EQ(accepted.get_future().wait_for(10s), std::future_status::ready);
  const std::string data = pattern(2 * 16384, 7);  // two of the relay's chunks
  ASSERT_TRUE(client.send(data));
  client.reset();
  go.set_value();
  auto result = received.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  const std::string got = result.get();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_NE(line("--ERROR Connection reset by peer (os error 104)"), "<none>") << program_->out();
}

// TLS 1.3 servers may ask for a KeyUpdate in return (update_requested) at any time. OpenSSL answers
// at once, inside the read that meets the request, also after the tunnel has sent its close_notify
// and shut down its sending side; that answer must not end the relay. While the client still
// sends, the answer goes out before the next record, as before.
TEST_F(Tunnel, ServerKeyUpdatesAskingForAnAnswerCutNoData) {
  using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
  const Context ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate(ctx.get(), credential_.cert()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), credential_.key()), 1);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // Counts the KeyUpdate messages the server receives.
  SSL_CTX_set_msg_callback(ctx.get(), [](int write_p, int, int type, const void* buf, std::size_t len, SSL*, void* arg) {
    if (!write_p && type == SSL3_RT_HANDSHAKE && len > 0 && *static_cast<const unsigned char*>(buf) == SSL3_MT_KEY_UPDATE)
      ++*static_cast<int*>(arg);
  });
  constexpr std::size_t size = 1 << 20, every = 128 << 10, step = 64 << 10;
  const std::string answer = pattern(size, 11);
  struct Case {
    const char* name;
    bool after_client_end;  // the server sends only once it has read the client's close_notify
    int requests;
  };
  const Case cases[] = {{"after the client's end", true, 8}, {"while the client sends", false, 7}};
  struct Outcome {
    int requested = 0;
    int answered = 0;           // KeyUpdate messages received
    std::size_t trailing = 0;   // bytes received after the client's close_notify
    std::string error;
  };
  std::promise<Outcome> outcomes[std::size(cases)];
  test::ScriptedServer server([&](int fd, int index) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    Outcome outcome;
    SSL_set_msg_callback_arg(ssl.get(), &outcome.answered);
    char buffer[16384];
    const auto request_update = [&] {
      if (SSL_key_update(ssl.get(), SSL_KEY_UPDATE_REQUESTED) == 1) ++outcome.requested;
    };
    if (SSL_accept(ssl.get()) == 1 && index >= 1 && index <= static_cast<int>(std::size(cases))) {
      if (cases[index - 1].after_client_end) {
        while (SSL_read(ssl.get(), buffer, sizeof buffer) > 0) {
        }
        // The update goes out with the next record.
        for (std::size_t at = 0; at < size; at += step) {
          if (at % every == 0) request_update();
          if (SSL_write(ssl.get(), answer.data() + at, static_cast<int>(step)) <= 0) break;
        }
      } else {
        std::size_t echoed = 0;
        for (int n; (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0; echoed += static_cast<std::size_t>(n)) {
          // Only where more of the client's data follows.
          const std::size_t next = echoed + static_cast<std::size_t>(n);
          if (echoed / every != next / every && next < size) request_update();
          if (SSL_write(ssl.get(), buffer, n) != n) break;
        }
      }
      if (const unsigned long e = ERR_peek_error()) outcome.error = ERR_reason_error_string(e) ? ERR_reason_error_string(e) : "?";
      ERR_clear_error();
      SSL_shutdown(ssl.get());
      // Reads until the tunnel closes, so that nothing unread turns the close into a reset.
      ::shutdown(fd, SHUT_WR);
      for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) outcome.trailing += static_cast<std::size_t>(n);
      outcomes[index - 1].set_value(outcome);
    } else {
      while (SSL_read(ssl.get(), buffer, sizeof buffer) > 0) {
      }
    }
    ERR_clear_error();
  });
  launch(server.port());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    TcpClient client(port_);
    std::string got;
    if (c.after_client_end) {
      ASSERT_TRUE(client.send("send it all"));
    } else {
      // Step by step: every request meets a client that still has more to send.
      for (std::size_t at = 0; at < size; at += step) {
        const auto part = std::string_view(answer).substr(at, step);
        ASSERT_TRUE(client.send(part));
        ASSERT_TRUE(client.read_exactly(step) == part) << at;
      }
    }
    client.shutdown_send();
    EXPECT_EQ(client.read_until_end(got), 0);
    std::printf("%s: %zu of %zu bytes\n", c.name, got.size(), c.after_client_end ? size : std::size_t{0});
    EXPECT_EQ(got.size(), c.after_client_end ? size : 0u);
    EXPECT_TRUE(got == (c.after_client_end ? answer : ""));
    auto future = outcomes[i].get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    const Outcome outcome = future.get();
    EXPECT_EQ(outcome.requested, c.requests);
    EXPECT_EQ(outcome.error, "");
    // Answers after the close_notify stay with the tunnel; the others all reach the server.
    EXPECT_EQ(outcome.trailing, 0u);
    EXPECT_EQ(outcome.answered, c.after_client_end ? 0 : c.requests);
  }
  EXPECT_EQ(test::occurrences(program_->out(), "ERROR"), 0) << program_->out();
}

// A server that resets in the middle of its answer: the client gets every byte that the server
// sent and then a reset, never a clean end that would pass the cut answer off as a whole one. The
// client reads nothing until the tunnel has logged the failure, so what the tunnel had queued for
// it is still waiting then; the reset comes only once that has arrived.
TEST_F(Tunnel, ServerResetReachesTheClientAsAResetAfterEveryByte) {
  using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
  const Context ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate(ctx.get(), credential_.cert()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), credential_.key()), 1);
  const std::string answer = pattern(256 << 10, 12);
  test::ScriptedServer server([&](int fd, int index) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    char buffer[4096];
    if (SSL_accept(ssl.get()) == 1 && index == 1 && SSL_read(ssl.get(), buffer, sizeof buffer) > 0 &&
        SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size())) == static_cast<int>(answer.size())) {
      // Every byte has reached the tunnel's socket (the kernel tells no one, so this polls)...
      for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) break;
        std::this_thread::sleep_for(1ms);
      }
      // ...and then the reset.
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else {
      while (SSL_read(ssl.get(), buffer, sizeof buffer) > 0) {
      }
    }
    ERR_clear_error();
  });
  launch(server.port());
  TcpClient client(port_);
  // The answer is larger than the client's receive buffer holds at first (128 KiB, tcp_rmem): the
  // rest waits on the tunnel's side.
  ASSERT_TRUE(client.send("GET /large"));
  EXPECT_NE(line("--ERROR Connection reset by peer (os error 104)"), "<none>") << program_->out();
  std::string got;
  EXPECT_EQ(client.read_until_end(got), ECONNRESET);
  std::printf("%zu of %zu bytes before the end\n", got.size(), answer.size());
  EXPECT_EQ(got.size(), answer.size());
  EXPECT_TRUE(got == answer);
}

// A client that switched Nagle's algorithm off keeps it off through the tunnel: neither a request
// nor an answer written in two parts waits for the other side's delayed acknowledgement (about
// 40 ms on Linux) before its second part moves on.
TEST_F(Tunnel, SplitWritesAreNotHeldBack) {
  start({.behaviour = Behaviour::answer_each_request});
  struct Case {
    const char* name;
    bool split_request;
    char answer_parts;  // the request's first byte tells the server
  };
  const Case cases[] = {
      {"request in two parts", true, '1'},
      {"answer in two parts", false, '2'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpClient client(port_);
    const int one = 1;
    ASSERT_EQ(::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
    std::string request(200, 'r');
    request[0] = c.answer_parts;
    std::vector<double> ms;
    for (int i = 0; i < 50; ++i) {
      const auto begin = std::chrono::steady_clock::now();
      if (c.split_request) {
        ASSERT_TRUE(client.send(std::string_view(request).substr(0, 100)));
        std::this_thread::sleep_for(500us);
        ASSERT_TRUE(client.send(std::string_view(request).substr(100)));
      } else {
        ASSERT_TRUE(client.send(request));
      }
      ASSERT_EQ(client.read_exactly(10), "answer is\n");
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
    }
    std::nth_element(ms.begin(), ms.begin() + ms.size() / 2, ms.end());
    std::printf("%s: median exchange %.2f ms\n", c.name, ms[ms.size() / 2]);
    // A part held back waits for the peer's delayed acknowledgement, at least 40 ms on Linux
    // (TCP_DELACK_MIN); an exchange that goes straight through took 0.9 ms here, and up to 8 ms
    // with the test's two cores shared by busy loops and the stress suite.
    EXPECT_LT(ms[ms.size() / 2], 20.0);
  }
}

TEST_F(Tunnel, ClientResetIsLoggedAndTheServerSeesNoCloseNotify) {
  start({.behaviour = Behaviour::echo});
  {
    TcpClient client(port_);
    ASSERT_TRUE(client.send("abc"));
    EXPECT_EQ(client.read_exactly(3), "abc");
    client.reset();
  }
  EXPECT_NE(line("--ERROR Connection reset by peer (os error 104)"), "<none>") << program_->out();
  auto report = server_->next_report();
  EXPECT_FALSE(report.close_notify_received);
}

TEST_F(Tunnel, TargetDownAfterStartFailsEachClientAloneAndKeepsListening) {
  start();
  const auto target = server_->port();
  server_.reset();
  for (int i = 0; i < 2; ++i) {
    // The reset can come before connect() returns; read_until_end tells ECONNRESET either way.
    TcpClient client(port_);
    std::string got;
    EXPECT_EQ(client.read_until_end(got), ECONNRESET);
    EXPECT_EQ(got, "");
    EXPECT_NE(line("--INFO input connection --> 127.0.0.1:"), "<none>");
    EXPECT_NE(line("--ERROR Failed to connect 127.0.0.1:" + std::to_string(target) +
                   ", error:Connection refused (os error 111)"),
              "<none>")
        << program_->out();
  }
}

TEST_F(Tunnel, ChangedServerCertificateIsRefusedWhileTheTunnelListens) {
  start();
  const auto target = server_->port();
  struct Case {
    const char* name;
    test::Credential credential;
    std::string error;
  };
  const Case cases[] = {
      {"another certificate", test::make_credential(), "--ERROR Server certificate fingerprint is not allowed."},
      // Its key is judged before its fingerprint.
      {"an RSA 1024 certificate", test::make_credential({.key = test::KeyKind::rsa1024}),
       "--ERROR Server certificate key is too weak: RSA 1024 bits (80 bits of security, at least 112 needed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    server_ = std::make_unique<test::TlsServer>(
        test::TlsServerOptions{.chain = {c.credential}, .security_level = 0, .port = target});
    for (int i = 0; i < 2; ++i) {
      TcpClient client(port_);
      std::string got;
      EXPECT_EQ(client.read_until_end(got), ECONNRESET);
      EXPECT_EQ(got, "");
      EXPECT_NE(line(c.error), "<none>") << program_->out();
    }
  }
  // Only those connections were refused: the pinned server is served again.
  server_.reset();
  server_ = std::make_unique<test::TlsServer>(test::TlsServerOptions{.chain = {credential_}, .port = target});
  TcpClient client(port_);
  ASSERT_TRUE(client.send("again"));
  EXPECT_EQ(client.read_exactly(5), "again");
  // Relayed connections log no certificate lines of their own.
  EXPECT_EQ(test::occurrences(log(), "verify certificate..."), 1);
}

TEST_F(Tunnel, TwoPinsCarryTheTunnelAcrossACertificateRenewal) {
  const auto renewed = test::make_credential();
  const auto stranger = test::make_credential();
  const std::string old_pin = own_pin(), new_pin = cert_fingerprint(renewed.der());
  for (const auto& pins : {old_pin + "," + new_pin, new_pin + ", " + old_pin}) {
    SCOPED_TRACE(pins);
    server_ = std::make_unique<test::TlsServer>(test::TlsServerOptions{.chain = {credential_}});
    const auto target = server_->port();
    launch(target, pins);
    // The server is renewed while the tunnel runs; a server with neither certificate is refused.
    for (const auto& [credential, served] :
         {std::pair{credential_, true}, std::pair{renewed, true}, std::pair{stranger, false}}) {
      server_.reset();
      server_ = std::make_unique<test::TlsServer>(test::TlsServerOptions{.chain = {credential}, .port = target});
      TcpClient client(port_);
      std::string got;
      // A served client ends its side first, so that its relay has ended before the server goes.
      if (served) {
        ASSERT_TRUE(client.send("ping"));
        client.shutdown_send();
      }
      // A refused server ends the client's connection with a reset.
      EXPECT_EQ(client.read_until_end(got), served ? 0 : ECONNRESET);
      EXPECT_EQ(got, served ? "ping" : "");
    }
    EXPECT_NE(line("--ERROR Server certificate fingerprint is not allowed."), "<none>") << program_->out();
    const auto out = program_->stop().out;
    EXPECT_EQ(test::occurrences(out, "ERROR"), 1) << out;
  }
}

TEST_F(Tunnel, ResumesTheRenewedSessionWhenTheServerIssuesANewTicketOnEveryResumption) {
  // A TLS 1.2 server that answers each resumption with a fresh ticket: the client must offer the
  // renewed session next time, not the one the server has just replaced, and never be left with
  // none.
  start({.max_version = TLS1_2_VERSION, .renew_tickets = true});
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    {
      TcpClient client(port_);
      ASSERT_TRUE(client.send("ping"));
      EXPECT_EQ(client.read_exactly(4), "ping");
    }
    const auto report = server_->next_report();
    EXPECT_EQ(report.version, TLS1_2_VERSION);
    EXPECT_TRUE(report.resumed);
    EXPECT_TRUE(report.ticket_sent);
  }
  EXPECT_EQ(test::occurrences(program_->out(), "ERROR"), 0) << program_->out();
}

TEST_F(Tunnel, CertificateIsPinnedByTheBytesTheServerSentAlsoWhenResumed) {
  // The fixture: a certificate whose bytes OpenSSL would re-encode differently, served unchanged.
  const auto sent = test::non_minimal_der(credential_);
  const auto sent_pin = cert_fingerprint(sent);
  ASSERT_NE(sent_pin, cert_fingerprint(credential_.der()));
  {
    const unsigned char* in = sent.data();
    const std::unique_ptr<X509, decltype(&X509_free)> parsed(d2i_X509(nullptr, &in, static_cast<long>(sent.size())),
                                                             X509_free);
    ASSERT_TRUE(parsed);
    unsigned char* reencoded = nullptr;
    const int length = i2d_X509(parsed.get(), &reencoded);
    ASSERT_GT(length, 0);
    EXPECT_EQ(cert_fingerprint({reencoded, static_cast<std::size_t>(length)}), cert_fingerprint(credential_.der()));
    OPENSSL_free(reencoded);
  }
  for (const char* priority : {"NORMAL:-VERS-ALL:+VERS-TLS1.3", "NORMAL:-VERS-ALL:+VERS-TLS1.2"}) {
    SCOPED_TRACE(priority);
    const test::GnutlsEcho echo(test::der_to_pem(sent), credential_.key_pem(), priority);
    std::mutex mutex;
    std::map<int, std::optional<bool>> resumed;  // by accept order; 0 is the probe
    {
      test::ScriptedServer server([&](int fd, int index) {
        const auto outcome = echo.serve(fd);
        std::lock_guard lock(mutex);
        resumed[index] = outcome;
      });
      launch(server.port(), sent_pin);
      EXPECT_NE(line("--INFO Certificate 0 fingerprint: " + sent_pin), "<none>") << program_->out();
      for (int i = 0; i < 3; ++i) {
        TcpClient client(port_);
        ASSERT_TRUE(client.send("ping"));
        EXPECT_EQ(client.read_exactly(4), "ping");
      }
      program_->stop();
    }  // every connection's handler has finished
    // Each relayed connection after the first resumes a session that an earlier one stored, and
    // passes by the end-entity bytes recorded with that session.
    std::lock_guard lock(mutex);
    EXPECT_EQ(resumed[0], false);
    EXPECT_TRUE(resumed[1].has_value());
    EXPECT_EQ(resumed[2], true);
    EXPECT_EQ(resumed[3], true);
    EXPECT_EQ(test::occurrences(program_->out(), "ERROR"), 0) << program_->out();
  }
  // A pin of OpenSSL's re-encoding names bytes that the server never sent.
  const test::GnutlsEcho echo(test::der_to_pem(sent), credential_.key_pem(), "NORMAL");
  test::ScriptedServer server([&](int fd, int) { echo.serve(fd); });
  const auto refused = test::run_process(
      test::tunnel_launch(test::loopback(test::free_port()), test::loopback(server.port()), own_pin(), dir_.path()));
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_NE(refused.out.find("--ERROR Server certificate fingerprint is not allowed."), std::string::npos)
      << refused.out;
}

TEST_F(Tunnel, SilentTargetDoesNotHoldUpOtherClients) {
  // Connection 0 is the start-up probe; the first relayed connection meets a server that never
  // answers its handshake. (That it gives up at its deadline is the connection set-up's test.)
  start({.behaviour = Behaviour::echo, .stalled_connections = {1}});
  TcpClient stalled(port_);
  ASSERT_TRUE(stalled.connected());
  // The stalled client must be the server's second connection before the next client comes.
  ASSERT_TRUE(server_->wait_accepted(2));
  TcpClient served(port_);
  ASSERT_TRUE(served.send("ping"));
  EXPECT_EQ(served.read_exactly(4), "ping");
}

TEST_F(Tunnel, ManyShortConnectionsInARowAndAtOnceLeaveNoDescriptorBehind) {
  start({.behaviour = Behaviour::echo});
  const std::string at_start = test::describe_descriptors(program_->pid());
  const int before = test::open_descriptors(program_->pid());

  for (int i = 0; i < 500; ++i) {
    TcpClient client(port_);
    const std::string data = pattern(100 + i, i);
    ASSERT_TRUE(client.send(data));
    client.shutdown_send();
    std::string got;
    ASSERT_TRUE(client.read_to_end(got)) << i;
    ASSERT_TRUE(got == data) << i;
  }
  std::atomic<int> exact{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 200; ++i)
    clients.emplace_back([&, i] {
      TcpClient client(port_, 60s);
      const std::string data = pattern(5000 + i, 1000 + i);
      if (!client.send(data)) return;
      client.shutdown_send();
      std::string got;
      if (client.read_to_end(got) && got == data) ++exact;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(exact.load(), 200);

  // Relays end a moment after their clients see the end: wait for the count to settle.
  int after = 0;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    after = test::open_descriptors(program_->pid());
    if (after == before) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(after, before) << "at the start:\n" << at_start << "now:\n" << test::describe_descriptors(program_->pid());
  EXPECT_EQ(test::occurrences(log(), "ERROR"), 0);
}

// Connections are the workers' alone: the main thread, which set the listener up and handed it on,
// sleeps while clients come and go. A registration of the listener left in the main thread's epoll
// set would wake it for every one of them.
TEST_F(Tunnel, MainThreadSleepsWhileClientsComeAndGo) {
  start({.behaviour = Behaviour::echo});
  const long long before = test::main_thread_waits(program_->pid());
  ASSERT_GE(before, 0);
  constexpr int clients = 100;
  for (int i = 0; i < clients; ++i) {
    TcpClient client(port_);
    ASSERT_TRUE(client.send("ping"));
    client.shutdown_send();
    std::string got;
    ASSERT_TRUE(client.read_to_end(got)) << i;
    ASSERT_EQ(got, "ping") << i;
  }
  EXPECT_LT(test::main_thread_waits(program_->pid()) - before, clients / 10);
}

TEST_F(Tunnel, ClientThatLeavesWhileDataFlowsDoesNotKillTheProcess) {
  start({.behaviour = Behaviour::echo});
  for (int i = 0; i < 3; ++i) {
    TcpClient client(port_);
    // Send far more than the socket buffers hold, read nothing and leave: the relay's writes to
    // the client then fail.
    client.send(pattern(4 << 20, i));
    client.reset();
  }
  TcpClient after(port_);
  ASSERT_TRUE(after.send("still here"));
  EXPECT_EQ(after.read_exactly(10), "still here");
}

TEST_F(Tunnel, HttpRequestThroughOpensslWwwServer) {
  test::TempDir files;
  auto cert = test::write_file(files.path(), "cert.pem", credential_.cert_pem());
  auto key = test::write_file(files.path(), "key.pem", credential_.key_pem());
  test::OpensslServer www({"-cert", cert.string(), "-key", key.string(), "-www"});
  launch(www.port());
  TcpClient client(port_);
  ASSERT_TRUE(client.send("GET / HTTP/1.0\r\n\r\n"));
  std::string page;
  client.read_to_end(page);
  EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page.substr(0, 200);
  EXPECT_NE(page.find("Ciphers supported"), std::string::npos);
}

// Listen addresses: the probe runs first, then the listener is bound or the program ends with
// "Error: " and status 1.
class ListenAddress : public Tunnel {
 protected:
  test::ProcessResult run_with(const std::string& listen) {
    server_ = std::make_unique<test::TlsServer>(test::TlsServerOptions{.chain = {credential_}});
    return test::run_process(launch_to_server(listen));
  }
};

TEST_F(ListenAddress, UnusableAddressesEndWithStatusOneAfterTheProbe) {
  // A port another socket listens on.
  test::TlsServer occupant(test::TlsServerOptions{.chain = {credential_}});
  struct Case {
    std::string listen;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(occupant.port()), "Error: AddrInUse: Address already in use (os error 98)\n"},
      {"127.0.0.1", "Error: InvalidInput: invalid socket address\n"},
      {"127.0.0.1:99999", "Error: InvalidInput: invalid port value\n"},
      // The host "127.0.0.1:80", which glibc refuses without asking a name server.
      {"127.0.0.1:80:0", "Error: Uncategorized: failed to lookup address information: Name or service not known\n"},
  };
  for (const auto& c : cases) {
    auto r = run_with(c.listen);
    EXPECT_EQ(r.exit_status, 1) << c.listen;
    EXPECT_EQ(r.err, c.error) << c.listen;
    EXPECT_NE(r.out.find("INFO Certificate 0 fingerprint: "), std::string::npos) << c.listen;
  }
}

TEST_F(ListenAddress, RestartListensAtOnceOverTimeWaitButNeverBesideALiveInstance) {
  start({.behaviour = Behaviour::greet_then_close_notify});
  const long long overflows = test::time_wait_overflows();
  // The server ends first, so the tunnel half-closes each client first; once the client closes
  // too, the tunnel's side of the connection waits in TIME_WAIT on the listen port.
  for (int i = 0; i < 3; ++i) {
    TcpClient client(port_);
    std::string got;
    ASSERT_TRUE(client.read_to_end(got));
    EXPECT_EQ(got, "hello from server");
  }
  for (auto end = std::chrono::steady_clock::now() + 10s;
       test::time_wait_count(port_) < 3 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  if (test::time_wait_count(port_) < 3 && test::time_wait_overflows() > overflows)
    GTEST_SKIP() << "the kernel's TIME_WAIT table is full (tcp_max_tw_buckets), so it kept no entry to bind over";
  ASSERT_GE(test::time_wait_count(port_), 3);

  // A second instance on the address that the first one listens on.
  auto second = test::run_process(launch_to_server(test::loopback(port_)));
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.err, "Error: AddrInUse: Address already in use (os error 98)\n");

  // A restart while the connections of the first run linger.
  program_->stop();
  ASSERT_GE(test::time_wait_count(port_), 3);
  program_ = std::make_unique<test::BackgroundProcess>(launch_to_server(test::loopback(port_)));
  ASSERT_TRUE(test::wait_listening(port_, 10s)) << program_->err();
  TcpClient client(port_);
  std::string got;
  EXPECT_TRUE(client.read_to_end(got));
  EXPECT_EQ(got, "hello from server");
}

TEST_F(ListenAddress, PortZeroListensOnAPortTheSystemPicks) {
  start();
  test::BackgroundProcess any(launch_to_server("127.0.0.1:0"));
  std::vector<std::uint16_t> ports;
  for (auto end = std::chrono::steady_clock::now() + 10s; ports.empty() && std::chrono::steady_clock::now() < end;) {
    ports = test::listening_ports(any.pid());
    if (ports.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_NE(ports[0], 0);
  TcpClient client(ports[0]);
  ASSERT_TRUE(client.send("zero"));
  EXPECT_EQ(client.read_exactly(4), "zero");
  // The program says nowhere which port it got.
  EXPECT_EQ(any.out().find(std::to_string(ports[0]) + "\n"), std::string::npos);
}

TEST_F(ListenAddress, Ipv6LoopbackListens) {
  start();
  const auto port = test::free_port();
  test::BackgroundProcess v6(launch_to_server("[::1]:" + std::to_string(port)));
  ASSERT_TRUE(test::wait_listening(port, 10s));
  TcpClient client(port, 10s, "::1");
  ASSERT_TRUE(client.send("six"));
  EXPECT_EQ(client.read_exactly(3), "six");
  EXPECT_TRUE(v6.wait_for_line("input connection --> [::1]:", 10s));
}

}  // namespace
}  // namespace qz
