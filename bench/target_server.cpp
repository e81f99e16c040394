// The benchmark's TLS target. Each worker thread runs its own epoll loop, and the main thread
// accepts and hands the connections to the workers in turn, so that the target stays off the
// critical path while a tunnel is measured. A connection's first line picks its mode:
//   "SINK\n"        answers "R", counts and checks the pattern bytes up to the client's end of
//                   data, then answers "<count> ok|bad notify|eof\n" and closes. "notify" says
//                   that the end came as a close_notify alert, "eof" as a bare TCP half-close
//                   (a tunnel that half-closes without close_notify can still be measured).
//   "SOURCE <n>\n"  answers "R", waits for one byte "G", sends n pattern bytes, then close_notify.
//   "ECHO\n"        sends back every byte until the client's close_notify.
//   "EXCHANGE <request> <answer> <parts> <gap_us>\n"
//                   request and answer, one at a time, until the client's end: once <request>
//                   pattern bytes have arrived it answers <answer> pattern bytes in <parts> writes
//                   (each its own TLS record) <gap_us> microseconds apart. Each direction is one
//                   pattern stream over all exchanges; a request that differs from the pattern, or
//                   bytes beyond a request before its answer, close the connection.
//   "STATS\n"       answers "conns=<n> resumed=<n> handshake_failures=<n> cipher=<c> version=<v>\n"
//                   (not counted itself; cipher and version of the latest other handshake).
// Usage: target_server [--port P] [--threads N] [--cert F --key F] [--write-cert F] [--max-seconds S]
#include "bench_common.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <poll.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <thread>

namespace {

using namespace bench;

std::atomic<bool> stopping{false};
std::atomic<unsigned long long> accepted_conns{0}, resumed_conns{0}, handshake_failures{0};
const Pattern pattern;
// The cipher and protocol of the latest handshake, so that a run can show that every tool paid for
// the same one. OpenSSL returns static strings for both.
std::atomic<const char*> last_cipher{"none"}, last_version{"none"};

void on_signal(int) { stopping = true; }

enum class Mode {
    handshake, header, sink, source_wait, source, echo, exchange_read, exchange_write, exchange_gap, closing, draining
};

struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    Mode mode = Mode::handshake;
    bool reused = false;
    std::string line;       // the command line while it is incomplete
    std::string out;        // a short reply waiting to be written
    std::size_t out_pos = 0;
    std::uint64_t count = 0;
    bool pattern_ok = true;
    bool close_notify = false;  // the client's close_notify alert has arrived
    std::uint64_t to_send = 0;
    std::vector<char> echo;  // echoed bytes not yet written back
    std::size_t echo_pos = 0;
    // EXCHANGE: the sizes, and where the current exchange stands.
    std::size_t request_size = 0, answer_size = 0, parts = 1;
    double gap = 0;              // seconds between the parts of an answer
    std::size_t received = 0;    // bytes of the current request so far
    std::uint64_t request_offset = 0, answer_offset = 0;  // in each direction's pattern stream
    std::size_t part = 0;        // the part of the answer being written
    double resume_at = 0;        // when the next part is due
    ~Conn() {
        if (ssl != nullptr) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
    }
};

// Writes the pending short reply; false once it cannot go on now (or failed: `failed` set).
bool flush_out(Conn& c, bool& failed) {
    while (c.out_pos < c.out.size()) {
        IoResult r = write_some(c.fd, c.ssl, c.out.data() + c.out_pos, c.out.size() - c.out_pos);
        if (r.state == Io::would_block) return false;
        if (r.state != Io::done) {
            failed = true;
            return false;
        }
        c.out_pos += r.bytes;
    }
    c.out.clear();
    c.out_pos = 0;
    return true;
}

void count_sink(Conn& c, const char* data, std::size_t n) {
    if (c.pattern_ok && !pattern.matches(c.count, data, n)) c.pattern_ok = false;
    c.count += n;
}

// The connections of one thread that wait for a moment (the gap between the parts of an answer),
// behind one timerfd in the thread's epoll set. Its resolution is the kernel's high-resolution
// timer, where epoll_wait's own timeout counts whole milliseconds.
struct Waits {
    int fd = -1;
    std::vector<std::pair<double, Conn*>> due;

    // One moment per connection at most: a connection is stepped once for it.
    void add(Conn* c, double at) {
        std::erase_if(due, [c](const auto& d) { return d.second == c; });
        due.emplace_back(at, c);
        arm();
    }
    // A connection about to be deleted must not be stepped again.
    void forget(Conn* c) {
        std::erase_if(due, [c](const auto& d) { return d.second == c; });
        arm();
    }
    // The connections whose moment has come, taken off the list.
    std::vector<Conn*> take_ready() {
        std::uint64_t expirations;
        if (::read(fd, &expirations, sizeof expirations) < 0 && errno != EAGAIN) die("timerfd read");
        std::vector<Conn*> ready;
        double now = now_seconds();
        std::erase_if(due, [&](const auto& d) {
            if (d.first > now) return false;
            ready.push_back(d.second);
            return true;
        });
        arm();
        return ready;
    }
    void arm() {
        itimerspec expiry{};
        if (!due.empty()) {
            double first = std::min_element(due.begin(), due.end())->first;
            double left = std::max(first - now_seconds(), 0.0);
            expiry.it_value.tv_sec = static_cast<time_t>(left);
            expiry.it_value.tv_nsec = static_cast<long>((left - static_cast<double>(expiry.it_value.tv_sec)) * 1e9);
            // A zero it_value disarms a timerfd (timerfd_settime(2)): a moment already past waits 1 ns.
            if (expiry.it_value.tv_sec == 0 && expiry.it_value.tv_nsec == 0) expiry.it_value.tv_nsec = 1;
        }
        timerfd_settime(fd, 0, &expiry, nullptr);
    }
};

thread_local Waits waits;

// Takes request bytes of an EXCHANGE; false when they differ from the pattern or run past the
// request (the client must wait for the answer before it sends more).
bool take_request(Conn& c, const char* data, std::size_t n) {
    if (n > c.request_size - c.received || !pattern.matches(c.request_offset, data, n)) return false;
    c.received += n;
    c.request_offset += n;
    return true;
}

// Queues the next part of the answer: the parts are equal but for the last, which takes the rest.
void queue_part(Conn& c) {
    std::size_t each = c.answer_size / c.parts;
    std::size_t size = c.part + 1 == c.parts ? c.answer_size - each * (c.parts - 1) : each;
    c.out.assign(pattern.at(c.answer_offset), size);
    c.out_pos = 0;
    c.answer_offset += size;
    c.mode = Mode::exchange_write;
}

// Takes the complete command line; `rest` holds the bytes that followed it. False on a bad line.
bool start_mode(Conn& c, const std::string& command, const char* rest, std::size_t rest_n) {
    if (command != "STATS") {
        ++accepted_conns;
        if (c.reused) ++resumed_conns;
    }
    if (command == "SINK") {
        c.mode = Mode::sink;
        c.out.assign(1, 'R');
        count_sink(c, rest, rest_n);
        return true;
    }
    if (command.rfind("SOURCE ", 0) == 0) {
        c.to_send = std::strtoull(command.c_str() + 7, nullptr, 10);
        c.out.assign(1, 'R');
        c.mode = rest_n > 0 && rest[0] == 'G' ? Mode::source : Mode::source_wait;
        return true;
    }
    if (command == "ECHO") {
        c.mode = Mode::echo;
        c.echo.assign(rest, rest + rest_n);
        return true;
    }
    if (command.rfind("EXCHANGE ", 0) == 0) {
        unsigned long long request = 0, answer = 0, parts = 0, gap_us = 0;
        if (std::sscanf(command.c_str() + 9, "%llu %llu %llu %llu", &request, &answer, &parts, &gap_us) != 4 ||
            request < 1 || request > max_chunk || answer > max_chunk || parts < 1 || parts > answer ||
            gap_us > 1000000)
            return false;
        c.request_size = request;
        c.answer_size = answer;
        c.parts = parts;
        c.gap = static_cast<double>(gap_us) * 1e-6;
        c.mode = Mode::exchange_read;
        return take_request(c, rest, rest_n);
    }
    if (command == "STATS") {
        c.out = "conns=" + std::to_string(accepted_conns.load()) + " resumed=" + std::to_string(resumed_conns.load()) +
                " handshake_failures=" + std::to_string(handshake_failures.load()) + " cipher=" + last_cipher.load() +
                " version=" + last_version.load() + "\n";
        c.mode = Mode::closing;
        return true;
    }
    return false;
}

// Moves one connection as far as it can go without blocking. False when it is finished.
bool step(Conn& c) {
    static thread_local std::vector<char> buf(max_chunk);
    bool failed = false;
    for (;;) {
        switch (c.mode) {
        case Mode::handshake: {
            ERR_clear_error();
            int r = SSL_accept(c.ssl);
            if (r != 1) {
                int e = SSL_get_error(c.ssl, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return true;
                ++handshake_failures;
                return false;
            }
            c.reused = SSL_session_reused(c.ssl) == 1;
            last_cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(c.ssl));
            last_version = SSL_get_version(c.ssl);
            c.mode = Mode::header;
            break;
        }
        case Mode::header: {
            IoResult r = read_some(c.fd, c.ssl, buf.data(), 256);
            if (r.state == Io::would_block) return true;
            if (r.state != Io::done) return false;
            c.line.append(buf.data(), r.bytes);
            std::size_t nl = c.line.find('\n');
            if (nl == std::string::npos) {
                if (c.line.size() > 128) return false;
                break;
            }
            std::string command = c.line.substr(0, nl);
            std::string rest = c.line.substr(nl + 1);
            c.line.clear();
            if (!start_mode(c, command, rest.data(), rest.size())) return false;
            break;
        }
        case Mode::sink: {
            if (!flush_out(c, failed)) return !failed;
            IoResult r = read_some(c.fd, c.ssl, buf.data(), buf.size());
            if (r.state == Io::would_block) return true;
            if (r.state == Io::failed) return false;
            if (r.state == Io::end) {
                c.out = std::to_string(c.count) + (c.pattern_ok ? " ok" : " bad") +
                        (c.close_notify ? " notify\n" : " eof\n");
                c.mode = Mode::closing;
                break;
            }
            count_sink(c, buf.data(), r.bytes);
            break;
        }
        case Mode::source_wait: {
            if (!flush_out(c, failed)) return !failed;
            IoResult r = read_some(c.fd, c.ssl, buf.data(), 1);
            if (r.state == Io::would_block) return true;
            if (r.state != Io::done || buf[0] != 'G') return false;
            c.mode = Mode::source;
            break;
        }
        case Mode::source: {
            if (!flush_out(c, failed)) return !failed;
            if (c.count == c.to_send) {
                c.mode = Mode::closing;
                break;
            }
            std::uint64_t left = c.to_send - c.count;
            IoResult r = write_some(c.fd, c.ssl, pattern.at(c.count), left < max_chunk ? left : max_chunk);
            if (r.state == Io::would_block) return true;
            if (r.state != Io::done) return false;
            c.count += r.bytes;
            break;
        }
        case Mode::echo: {
            if (c.echo_pos < c.echo.size()) {
                IoResult w = write_some(c.fd, c.ssl, c.echo.data() + c.echo_pos, c.echo.size() - c.echo_pos);
                if (w.state == Io::would_block) return true;
                if (w.state != Io::done) return false;
                c.echo_pos += w.bytes;
                break;
            }
            c.echo.clear();
            c.echo_pos = 0;
            IoResult r = read_some(c.fd, c.ssl, buf.data(), buf.size());
            if (r.state == Io::would_block) return true;
            if (r.state == Io::failed) return false;
            if (r.state == Io::end) {
                c.mode = Mode::closing;
                break;
            }
            c.echo.assign(buf.data(), buf.data() + r.bytes);
            break;
        }
        case Mode::exchange_read: {
            if (c.received == c.request_size) {
                c.received = 0;
                c.part = 0;
                queue_part(c);
                break;
            }
            IoResult r = read_some(c.fd, c.ssl, buf.data(), buf.size());
            if (r.state == Io::would_block) return true;
            if (r.state == Io::failed) return false;
            if (r.state == Io::end) {
                if (c.received != 0) return false;  // the client ended in the middle of a request
                c.mode = Mode::closing;
                break;
            }
            if (!take_request(c, buf.data(), r.bytes)) return false;
            break;
        }
        case Mode::exchange_write: {
            if (!flush_out(c, failed)) return !failed;
            if (++c.part == c.parts) {
                c.mode = Mode::exchange_read;
                break;
            }
            c.resume_at = now_seconds() + c.gap;
            c.mode = Mode::exchange_gap;
            waits.add(&c, c.resume_at);
            return true;
        }
        case Mode::exchange_gap: {
            // Socket events (the client's end, say) can come during the gap; they wait for it.
            if (now_seconds() < c.resume_at) return true;
            queue_part(c);
            break;
        }
        case Mode::closing: {
            if (!flush_out(c, failed)) return !failed;
            ERR_clear_error();
            int r = SSL_shutdown(c.ssl);
            if (r == 1) return false;  // both close_notify alerts are through: done
            if (r < 0) {
                int e = SSL_get_error(c.ssl, r);
                return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
            }
            c.mode = Mode::draining;
            break;
        }
        case Mode::draining: {
            // Our close_notify is out; wait for the client's end before closing, so that a tunnel
            // still forwarding the client's side never writes into a closed socket.
            IoResult r = read_some(c.fd, c.ssl, buf.data(), buf.size());
            if (r.state == Io::would_block) return true;
            if (r.state != Io::done) return false;
            break;
        }
        }
    }
}

// Sees every TLS record after decryption: the only way to tell a close_notify from a bare TCP end
// once SSL_OP_IGNORE_UNEXPECTED_EOF reports both as the end of data.
void watch_alerts(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* ssl, void*) {
    if (write_p == 0 && content_type == SSL3_RT_ALERT && len >= 2 &&
        static_cast<const unsigned char*>(buf)[1] == SSL_AD_CLOSE_NOTIFY) {
        if (auto* c = static_cast<Conn*>(SSL_get_app_data(ssl))) c->close_notify = true;
    }
}

SSL_CTX* make_context(const std::string& cert_file, const std::string& key_file, const std::string& write_cert) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    static const unsigned char id_context[] = "bench-target";
    SSL_CTX_set_session_id_context(ctx, id_context, sizeof id_context - 1);
    // Some tunnels pass the client's half-close on as a bare TCP half-close. Taking that as the end
    // of data lets the sink still answer (OpenSSL refuses to write after an unexpected EOF
    // otherwise); the answer says which end it was, and the byte count catches any truncation.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_msg_callback(ctx, watch_alerts);
    if (!cert_file.empty()) {
        if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            ERR_print_errors_fp(stderr);
            std::exit(1);
        }
        return ctx;
    }
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), (std::uint64_t{serial[0]} << 48) | serial[1] | 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench target"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    if (key == nullptr || X509_sign(cert, key, EVP_sha256()) == 0 || SSL_CTX_use_certificate(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key) != 1) {
        ERR_print_errors_fp(stderr);
        std::exit(1);
    }
    if (!write_cert.empty()) {
        std::FILE* f = std::fopen(write_cert.c_str(), "w");
        if (f == nullptr || PEM_write_X509(f, cert) != 1) die("writing " + write_cert);
        std::fclose(f);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ctx;
}

int listen_on(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
    if (::listen(fd, 4096) != 0) die("listen");
    return fd;
}

// Accepts every connection and hands them to the serving threads in turn, through each one's
// pipe, so that any number of connections opened together are spread evenly: with a listener
// per thread, SO_REUSEPORT spread them by a hash of their addresses, and 16 bulk connections
// often put 4 or more on one of 4 threads, which then set every tunnel's throughput.
void accept_all(int listener, const std::vector<int>& pipes, double deadline) {
    std::size_t next = 0;
    while (!stopping && now_seconds() < deadline) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) continue;
        int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (::write(pipes[next], &fd, sizeof fd) != static_cast<ssize_t>(sizeof fd)) ::close(fd);
        next = (next + 1) % pipes.size();
    }
}

// Ends a connection: the socket's close also removes it from the epoll set.
void drop(Conn* c) {
    waits.forget(c);
    delete c;
}

// Takes the connections that the acceptor hands to this thread: their descriptors come through
// `handed`, a pipe of its own, as ints.
void serve(SSL_CTX* ctx, int handed, double deadline) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event lev{};
    lev.events = EPOLLIN;
    lev.data.ptr = nullptr;
    epoll_ctl(ep, EPOLL_CTL_ADD, handed, &lev);
    waits.fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (waits.fd < 0) die("timerfd_create");
    epoll_event tev{};
    tev.events = EPOLLIN;
    tev.data.ptr = &waits;
    epoll_ctl(ep, EPOLL_CTL_ADD, waits.fd, &tev);
    std::vector<epoll_event> events(512);
    while (!stopping && now_seconds() < deadline) {
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 500);
        bool timer = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                for (int k = 0; k < 64; ++k) {
                    int fd = -1;
                    if (::read(handed, &fd, sizeof fd) != static_cast<ssize_t>(sizeof fd)) break;
                    set_nodelay(fd);
                    auto c = std::make_unique<Conn>();
                    c->fd = fd;
                    c->ssl = SSL_new(ctx);
                    SSL_set_fd(c->ssl, fd);
                    SSL_set_accept_state(c->ssl);
                    SSL_set_app_data(c->ssl, c.get());
                    epoll_event ev{};
                    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
                    ev.data.ptr = c.get();
                    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
                    Conn* raw = c.release();
                    if (!step(*raw)) drop(raw);
                }
                continue;
            }
            if (events[i].data.ptr == &waits) {
                timer = true;
                continue;
            }
            Conn* c = static_cast<Conn*>(events[i].data.ptr);
            if (!step(*c)) drop(c);
        }
        // After the socket events: a connection dropped by the timer's turn could still have an
        // event later in this batch, while one dropped above has already left the waiting list.
        if (timer)
            for (Conn* c : waits.take_ready())
                if (!step(*c)) drop(c);
    }
    ::close(waits.fd);
    ::close(ep);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0, threads = 2;
    double max_seconds = 7200;
    std::string cert, key, write_cert;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--port") port = std::atoi(argv[i + 1]);
        else if (a == "--threads") threads = std::atoi(argv[i + 1]);
        else if (a == "--cert") cert = argv[i + 1];
        else if (a == "--key") key = argv[i + 1];
        else if (a == "--write-cert") write_cert = argv[i + 1];
        else if (a == "--max-seconds") max_seconds = std::atof(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    SSL_CTX* ctx = make_context(cert, key, write_cert);
    const int listener = listen_on(port);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len);
    port = ntohs(bound.sin_port);
    // One pipe per serving thread: the acceptor writes, the thread reads without blocking.
    std::vector<int> pipes, handed;
    for (int i = 0; i < std::max(threads, 1); ++i) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) die("pipe2");
        set_nonblocking(ends[0]);
        handed.push_back(ends[0]);
        pipes.push_back(ends[1]);
    }
    std::printf("port %d\n", port);
    std::fflush(stdout);
    double deadline = now_seconds() + max_seconds;
    std::vector<std::thread> workers;
    for (int h : handed) workers.emplace_back(serve, ctx, h, deadline);
    accept_all(listener, pipes, deadline);
    for (auto& w : workers) w.join();
    return 0;
}
