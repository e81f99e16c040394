// Pieces shared by the benchmark's target server and load generator: the byte pattern that every
// bulk transfer carries, socket and epoll helpers, non-blocking OpenSSL calls reduced to a few
// outcomes, and readings of other processes' CPU time and resident memory from /proc.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// Every bulk stream carries byte (offset % 251) at each offset. The period is prime and does not
// divide any buffer size used here, so a lost, repeated or reordered chunk shows up as a mismatch.
constexpr std::size_t pattern_period = 251;
constexpr std::size_t max_chunk = 64 * 1024;

class Pattern {
public:
    Pattern() : bytes_(max_chunk + pattern_period) {
        for (std::size_t i = 0; i < bytes_.size(); ++i) bytes_[i] = static_cast<char>(i % pattern_period);
    }
    // The pattern's bytes starting at stream offset `offset`, valid for up to max_chunk bytes.
    const char* at(std::uint64_t offset) const { return bytes_.data() + offset % pattern_period; }
    bool matches(std::uint64_t offset, const char* data, std::size_t n) const {
        while (n > 0) {
            std::size_t step = n < max_chunk ? n : max_chunk;
            if (std::memcmp(at(offset), data, step) != 0) return false;
            offset += step;
            data += step;
            n -= step;
        }
        return true;
    }

private:
    std::vector<char> bytes_;
};

inline double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

inline void set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) die("fcntl");
}

// The benchmark's own sockets send small messages (commands, echoes) right after the handshake's
// last flight; with Nagle's algorithm those wait for the peer's delayed ACK (up to 40 ms on Linux).
inline void set_nodelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Outcome of one non-blocking step on a plain or TLS stream.
enum class Io { done, would_block, end, failed };

struct IoResult {
    Io state;
    std::size_t bytes = 0;
};

// One read: on TLS, `end` means the peer's close_notify; a TCP end without it is a failure, because
// it would hide a truncated transfer.
inline IoResult read_some(int fd, SSL* ssl, char* buf, std::size_t n) {
    if (ssl == nullptr) {
        ssize_t r = ::recv(fd, buf, n, 0);
        if (r > 0) return {Io::done, static_cast<std::size_t>(r)};
        if (r == 0) return {Io::end};
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Io::would_block};
        return {Io::failed};
    }
    ERR_clear_error();
    int r = SSL_read(ssl, buf, static_cast<int>(n));
    if (r > 0) return {Io::done, static_cast<std::size_t>(r)};
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return {Io::would_block};
    if (e == SSL_ERROR_ZERO_RETURN) return {Io::end};
    return {Io::failed};
}

inline IoResult write_some(int fd, SSL* ssl, const char* buf, std::size_t n) {
    if (ssl == nullptr) {
        ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
        if (r >= 0) return {Io::done, static_cast<std::size_t>(r)};
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Io::would_block};
        return {Io::failed};
    }
    ERR_clear_error();
    // One TLS record carries at most 16 KiB; larger writes only loop inside OpenSSL.
    int r = SSL_write(ssl, buf, static_cast<int>(n < 16384 ? n : 16384));
    if (r > 0) return {Io::done, static_cast<std::size_t>(r)};
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return {Io::would_block};
    return {Io::failed};
}

// Sends close_notify (TLS) and then ends the TCP sending side. `done` once both are out.
inline Io shutdown_write(int fd, SSL* ssl) {
    if (ssl != nullptr) {
        ERR_clear_error();
        int r = SSL_shutdown(ssl);
        if (r < 0) {
            int e = SSL_get_error(ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Io::would_block;
            return Io::failed;
        }
    }
    ::shutdown(fd, SHUT_WR);
    return Io::done;
}

// CPU time (user + system, in seconds) and resident memory (KiB) of a process and all its
// descendants: nginx and haproxy may do their work in child processes.
struct Usage {
    double cpu_seconds = 0;
    long rss_kib = 0;
    int processes = 0;
};

inline std::vector<int> process_tree(int root) {
    std::vector<std::pair<int, int>> parent_of;  // (pid, ppid)
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return {root};
    while (dirent* entry = readdir(proc)) {
        int pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string path = "/proc/" + std::to_string(pid) + "/stat";
        std::FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) continue;
        char buf[1024];
        std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = 0;
        const char* close = std::strrchr(buf, ')');
        int ppid = 0;
        char state = 0;
        if (close != nullptr && std::sscanf(close + 1, " %c %d", &state, &ppid) == 2) parent_of.emplace_back(pid, ppid);
    }
    closedir(proc);
    std::vector<int> tree{root};
    for (std::size_t i = 0; i < tree.size() && i < 4096; ++i)
        for (auto [pid, ppid] : parent_of)
            if (ppid == tree[i]) tree.push_back(pid);
    return tree;
}

inline Usage usage_of(int root) {
    Usage u;
    if (root <= 0) return u;
    static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (int pid : process_tree(root)) {
        std::string base = "/proc/" + std::to_string(pid);
        if (std::FILE* f = std::fopen((base + "/stat").c_str(), "r")) {
            char buf[1024];
            std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
            std::fclose(f);
            buf[n] = 0;
            // Fields after the command name: state (3) ... utime (14), stime (15).
            const char* p = std::strrchr(buf, ')');
            unsigned long long utime = 0, stime = 0;
            if (p != nullptr &&
                std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) == 2) {
                u.cpu_seconds += static_cast<double>(utime + stime) / ticks;
                ++u.processes;
            }
        }
        if (std::FILE* f = std::fopen((base + "/status").c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f) != nullptr) {
                long kib = 0;
                if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) u.rss_kib += kib;
            }
            std::fclose(f);
        }
    }
    return u;
}

// CPU time of a process tree in seconds, to the nanosecond: the first field of each thread's
// /proc/PID/task/TID/schedstat is its time on a processor in ns (user and system together). Where
// /proc/PID/stat counts whole clock ticks (10 ms), this suits a test of a few hundred small
// exchanges. Threads that have exited are no longer counted: read it while the connection lives.
inline double thread_cpu_seconds(int root) {
    if (root <= 0) return 0;
    unsigned long long ns = 0;
    for (int pid : process_tree(root)) {
        std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (dir == nullptr) continue;
        while (dirent* entry = readdir(dir)) {
            if (std::atoi(entry->d_name) <= 0) continue;
            if (std::FILE* f = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r")) {
                unsigned long long on_cpu = 0;
                if (std::fscanf(f, "%llu", &on_cpu) == 1) ns += on_cpu;
                std::fclose(f);
            }
        }
        closedir(dir);
    }
    return static_cast<double>(ns) * 1e-9;
}

}  // namespace bench
