// The choice of I/O backend through the real binary: io_uring where the kernel allows it, asio's
// epoll reactor where it is forbidden, and the same relay on both.
#include <gtest/gtest.h>

#include <linux/io_uring.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/certs.hpp"
#include "support/net.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_server.hpp"
#include "tls/fingerprint.hpp"

namespace qz {
namespace {

using namespace std::chrono_literals;

// Whether this process may set up an io_uring instance: then the program may too, unless it is
// run with io_uring forbidden.
bool io_uring_allowed_here() {
  io_uring_params params{};
  const long fd = syscall(__NR_io_uring_setup, 1, &params);
  if (fd < 0) return false;
  close(static_cast<int>(fd));
  return true;
}

// What the process's descriptors are, as /proc shows them ("socket:[...]", "anon_inode:[io_uring]").
std::vector<std::string> descriptor_targets(int pid) {
  std::vector<std::string> targets;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    targets.push_back(std::filesystem::read_symlink(entry.path(), ec).string());
  return targets;
}

TEST(IoUringBackend, RunsOnIoUringWhereAllowedAndOnEpollWhereForbidden) {
  const std::string uring = "anon_inode:[io_uring]";
  const std::string epoll = "anon_inode:[eventpoll]";
  struct Case {
    bool forbidden;
    std::string backend;  // the descriptor the program polls with
    std::string absent;   // the other one, which it must not have set up
  };
  const bool allowed = io_uring_allowed_here();
  const Case cases[] = {
      {false, allowed ? uring : epoll, allowed ? epoll : uring},
      {true, epoll, uring},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forbidden ? "io_uring forbidden" : "io_uring allowed");
    test::TempDir dir;
    const test::Credential credential = test::make_credential();
    test::TlsServer server({.chain = {credential}, .behaviour = test::Behaviour::echo});
    const std::uint16_t port = test::free_port();
    auto launch = test::tunnel_launch(test::loopback(port), test::loopback(server.port()),
                                      cert_fingerprint(credential.der()), dir.path());
    if (c.forbidden) {
      launch.args.insert(launch.args.begin(), launch.program.string());
      launch.program = QZ_NO_IO_URING_BINARY;
    }
    test::BackgroundProcess program(launch);
    ASSERT_TRUE(test::wait_listening(port, 10s)) << program.err();

    test::TcpClient client(port);
    const std::string request(100000, 'q');
    ASSERT_TRUE(client.send(request));
    client.shutdown_send();
    std::string echoed;
    EXPECT_TRUE(client.read_to_end(echoed));
    EXPECT_TRUE(echoed == request) << echoed.size() << " bytes came back";

    const auto targets = descriptor_targets(program.pid());
    EXPECT_GE(std::count(targets.begin(), targets.end(), c.backend), 1) << program.err();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), c.absent), 0);
    // No handler for SIGTERM: the default action ends the program, as it did before this choice.
    EXPECT_EQ(program.stop().signal, SIGTERM) << program.err();
  }
}

}  // namespace
}  // namespace qz
