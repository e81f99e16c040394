// The plain side's floor: the least that any tunnel spends on its client's connection, with no TLS
// and no event loop. One thread per CPU blocks in accept(2) on a shared listener (the kernel wakes
// one of them per connection) and serves the connection it took to its end: it reads the request
// line the target expects ("ECHO\n"), then echoes every byte until the client's end, half-closes
// and closes. A tunnel's client connection needs the same system calls and the same kernel work
// on its segments, so connrate and rtt against this server give the part of a tunnel's CPU that
// the direct client's floor does not contain.
// Usage: plain_echo --port P
#include "bench_common.hpp"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

void serve(int fd) {
    bench::set_nodelay(fd);
    char buf[16384];
    bool header = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        const char* from = buf;
        if (header) {
            const void* end = std::memchr(buf, '\n', static_cast<std::size_t>(n));
            if (end == nullptr) continue;  // the line is five bytes: it arrives whole in practice
            header = false;
            from = static_cast<const char*>(end) + 1;
        }
        if (!send_all(fd, from, static_cast<std::size_t>(buf + n - from))) break;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = bench::loopback(port);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4096) != 0) {
        std::perror("plain_echo: listen");
        return 1;
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 2;
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([listener] {
            for (;;) {
                int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) serve(fd);
            }
        });
    for (auto& t : pool) t.join();
}
