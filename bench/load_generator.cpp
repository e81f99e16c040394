// The benchmark's load generator. It talks plain TCP to a tunnel's local port, or TLS straight to
// the target (--tls: the ceiling, no tunnel in between), and prints one JSON line per test.
//
//   load_generator free-port
//   load_generator wait-port --port P [--timeout S]
//   load_generator prefill --file F --bytes B
//   load_generator run --test upload|download|connrate|idle|rtt|split-request|split-response|rotation
//                      --port P --target-port T
//                      [--tls] [--pid TUNNEL_PID] [--target-pid PID] [--bytes B] [--conns N]
//                      [--seconds S] [--count K] [--threads N] [--label L] [--timeout S]
//                      [--variant rotation|steady --watch PATH]
//
// upload/download: --conns connections share --bytes; every connection is set up first, then all
// start at once, so the figures hold the transfer alone. Each byte is checked: the target's sink
// reports its count and whether the pattern held; downloads are compared with the pattern here.
// connrate: 8 clients connect, have 64 bytes echoed and close, for --seconds.
// idle: --conns connections, one echo each, kept open while the tunnel's resident memory is read.
// rtt: --count round trips of 64 bytes on one connection.
// split-request: up to --count exchanges on one connection, for at most --seconds: 200 request
// bytes written as two halves 0.5 ms apart (TCP_NODELAY on our socket), then the target's 10-byte
// answer. split-response: a 10-byte request, then the target's 200-byte answer in two halves 0.5 ms
// apart, each its own TLS record. A tunnel that holds back the second half (Nagle's algorithm waits
// for the ACK of the first, which the receiver delays) adds its delayed-ACK time to each exchange.
// rotation: for --seconds, --count connections (one per worker thread of the tunnel) each do 64-byte
// round trips back to back while --conns clients open short connections (connect, 64 bytes echoed,
// close), each of which the tunnel logs. --variant says whether the tunnel's log was prefilled to
// just under its limit, so that it rotates during the run ("rotation"), or not ("steady"); --watch
// names the rotated file whose appearance shows the rotation. It reports the round trips' p50 and
// p99 and the longest one (a pause), and the short connections' p99 and longest connect-to-echo.
// prefill: writes B bytes of log lines like the program's to F, without flushing them to the device.
// The exit status is 0 only when every connection did what it should.
#include "bench_common.hpp"

#include <sys/eventfd.h>
#include <time.h>

#include "tls/client_hello.hpp"
#include "identity/server_key.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace bench;

// Built before main runs and only read afterwards, so the worker threads share it without a lock.
const Pattern pattern;

struct Options {
    std::string test;
    int port = 0;
    int target_port = 0;
    bool tls = false;
    int pid = 0;
    int target_pid = 0;
    std::uint64_t bytes = 64ull << 20;
    int conns = 1;
    double seconds = 3;
    int count = 1000;
    int threads = 2;
    std::string label = "tool";
    double timeout = 300;
    std::string variant;  // rotation: "rotation" or "steady"
    std::string watch;    // rotation: the rotated log file
};

// What a connection does after its set-up. An echo connection is closed and opened anew until the
// rate deadline, an idle one stays open after a single echo, and an rtt one repeats the echo on
// the same socket.
enum class Kind { upload, download, echo, idle, rtt };

// The states that Worker::step moves a connection through. An upload goes connecting, handshake
// (TLS only), send, await_ack, ready, upload_data, shutting, reply, finished. A download leaves
// ready through send once more, for its start byte, and then reads in download_data. The echo
// kinds go from send to echo_wait. The send state is shared, so Conn::after_send says where it
// leads.
enum class Phase {
    closed, connecting, handshake, send, await_ack, ready, upload_data, shutting, reply, download_data,
    echo_wait, idle, finished, failed
};

constexpr std::size_t echo_size = 64;

// The letters a to z, repeated up to 64 bytes: index 26 is 'a' again and the last one, index 63,
// is 'l' (63 % 26 = 11).
std::string echo_payload() {
    std::string s(echo_size, 'x');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// What every worker reports to the coordinator.
struct Shared {
    // Guards the plain counters, the errors and the latencies; the atomics below are read without
    // it. Workers append their latencies only when they leave run(), so that vector is complete
    // once Run::stop has joined them.
    std::mutex mutex;
    std::condition_variable changed;
    int ready = 0;     // connections set up (bulk: acknowledged; idle: echoed once)
    int finished = 0;  // connections that ended as they should
    int failed = 0;
    std::vector<std::string> errors;
    std::vector<double> latencies;  // seconds
    std::atomic<int> close_notify{0};  // uploads whose end reached the target as close_notify
    std::atomic<bool> stop{false};
    std::atomic<bool> go{false};
    // Written before the worker threads start and only read by them, which is why it needs neither
    // the mutex nor an atomic.
    double rate_deadline = 0;  // connrate: no new connection after this
};

// The newest session this thread has received, offered by its next TLS connections so that they
// can resume. Being thread-local, it is replaced and read without a lock, and one worker does not
// see another's session.
thread_local SSL_SESSION* cached_session = nullptr;

// OpenSSL calls this whenever the server hands out a session; under TLS 1.3 that happens inside a
// read after the handshake. Freeing the old session drops just our reference: connections that
// were given it through SSL_set_session hold their own.
int keep_session(SSL*, SSL_SESSION* session) {
    if (cached_session != nullptr) SSL_SESSION_free(cached_session);
    cached_session = session;
    return 1;  // the reference is ours now
}

struct Worker;

// One client connection and its place in the state machine. Epoll carries a raw pointer to it, so
// its address must not change while the socket is registered; that is why workers hold connections
// through unique_ptr. An echo connection reuses the same object for one socket after another.
struct Conn {
    Worker* worker = nullptr;
    Kind kind = Kind::echo;
    int fd = -1;
    SSL* ssl = nullptr;
    Phase phase = Phase::closed;
    // The phase that follows once `out` is fully written. Whoever fills `out` has to set this too.
    Phase after_send = Phase::closed;
    std::uint64_t bytes = 0;  // bulk: the bytes this connection moves
    std::uint64_t moved = 0;
    std::string out;
    // How much of `out` has been accepted by the socket. It survives a write that would block, so
    // the next event continues at the same byte.
    std::size_t out_pos = 0;
    std::string in;
    // When the measured span began. For an echo connection this is just before connect, so its
    // latency covers connect, handshake and echo; for rtt it is set again before each further
    // round trip.
    double started = 0;
    int round_trips = 0;
    bool set_up = false;  // counted as ready
};

// One thread with its own epoll set. Run::make fills the connections before the thread starts, and
// from then on that thread alone touches them, so they need no lock; what crosses threads goes
// through Shared.
struct Worker {
    const Options* opt = nullptr;
    Shared* shared = nullptr;
    SSL_CTX* ctx = nullptr;
    int ep = -1;
    int wake = -1;
    std::vector<std::unique_ptr<Conn>> conns;
    std::size_t next_to_open = 0;
    // Connections that were opened but are neither set up nor ended. Each open adds one, and
    // exactly one of mark_ready, finish or fail takes it away again, with set_up telling the last
    // two whether mark_ready already did. A missed decrement would use up the limit and stop
    // open_more.
    int in_flight = 0;
    int in_flight_limit = 64;
    std::vector<double> latencies;
    std::thread thread;

    // Ends a connection as failed. One failure is enough to make Run::wait return false, so the
    // coordinator is woken here. Callers build `why` before the call, hence before close() could
    // change errno.
    void fail(Conn& c, const std::string& why) {
        close(c);
        c.phase = Phase::failed;
        if (!c.set_up) --in_flight;
        std::lock_guard lock(shared->mutex);
        ++shared->failed;
        // Thousands of connections can fail the same way: keep each kind of failure once.
        if (shared->errors.size() < 10 &&
            std::find(shared->errors.begin(), shared->errors.end(), why) == shared->errors.end())
            shared->errors.push_back(why);
        shared->changed.notify_all();
    }

    // Can be called twice on the same connection, because the pointer and the descriptor are
    // reset; run() relies on this when it closes everything at its end. Closing the descriptor
    // also takes the socket out of the epoll set.
    void close(Conn& c) {
        if (c.ssl != nullptr) {
            SSL_free(c.ssl);
            c.ssl = nullptr;
        }
        if (c.fd >= 0) {
            ::close(c.fd);
            c.fd = -1;
        }
    }

    void count_notify() { ++shared->close_notify; }

    // The connection now counts for the coordinator and stops counting against the limit on
    // simultaneous set-ups, so open_more can start another one.
    void mark_ready(Conn& c) {
        c.set_up = true;
        --in_flight;
        std::lock_guard lock(shared->mutex);
        ++shared->ready;
        shared->changed.notify_all();
    }

    void finish(Conn& c) {
        if (c.ssl != nullptr) {
            ERR_clear_error();
            SSL_shutdown(c.ssl);  // one try at a clean close_notify; the socket closes anyway
        }
        close(c);
        c.phase = Phase::finished;
        if (!c.set_up) --in_flight;
        {
            std::lock_guard lock(shared->mutex);
            ++shared->finished;
            shared->changed.notify_all();
        }
        // This keeps the number of busy connrate clients constant: the finished connection opens
        // its successor at once. The caller returns from step() right afterwards, and the new
        // socket is driven by its own epoll events.
        if (c.kind == Kind::echo && !shared->stop && now_seconds() < shared->rate_deadline) open(c);
    }

    // Resets what an earlier use of the same Conn left behind, then starts a non-blocking connect.
    // With TLS it goes straight to the target's port, otherwise to the tunnel's.
    void open(Conn& c) {
        c.moved = 0;
        c.out.clear();
        c.out_pos = 0;
        c.in.clear();
        c.round_trips = 0;
        c.set_up = false;
        ++in_flight;
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) return fail(c, std::string("socket: ") + std::strerror(errno));
        set_nodelay(c.fd);
        c.started = now_seconds();
        sockaddr_in a = loopback(opt->tls ? opt->target_port : opt->port);
        c.phase = Phase::connecting;
        epoll_event ev{};
        // Edge-triggered for both directions: a readiness is not reported again until something
        // changes, so step() has to carry on until the socket would block. Registering before
        // connect means that the edge announcing the connection cannot be missed.
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = &c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
        if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
            return fail(c, std::string("connect: ") + std::strerror(errno));
    }

    void open_more() {
        // The limit keeps thousands of connections from being set up at the same moment. If open()
        // fails, the phase is already `failed` and step() returns at once.
        while (next_to_open < conns.size() && in_flight < in_flight_limit && !shared->stop) {
            Conn& c = *conns[next_to_open++];
            open(c);
            step(c);
        }
    }

    // Starts the connections that wait in `ready` and skips the others, so a second call does no
    // harm. That happens when a worker sees `go` while handling an acknowledgement and then also
    // receives the eventfd wake-up.
    void start_transfer() {
        for (auto& p : conns) {
            Conn& c = *p;
            if (c.phase != Phase::ready) continue;
            if (c.kind == Kind::upload) {
                c.phase = Phase::upload_data;
            } else {
                // A download is released by the single byte 'G'; sending it goes through the
                // common send phase, which then leads to the reads.
                c.out.assign(1, 'G');
                c.out_pos = 0;
                c.phase = Phase::send;
                c.after_send = Phase::download_data;
            }
            step(c);
        }
    }

    // Drives one connection as far as it can go. A `break` leaves the switch and runs the loop
    // again with the current phase, while a `return` waits for the next event or ends the
    // connection. An extra call is harmless, since the socket calls then report that they would
    // block.
    void step(Conn& c) {
        // One buffer for all connections of the thread, so its contents hold only until the next
        // read. Anything that must outlast an iteration is copied to `in` or checked on the spot.
        static thread_local std::vector<char> buf(max_chunk);
        for (;;) {
            switch (c.phase) {
            case Phase::closed:
            case Phase::ready:
            case Phase::finished:
            case Phase::failed:
                return;
            case Phase::connecting: {
                // SO_ERROR gives the result of the asynchronous connect, but 0 also means that it
                // is still pending. getpeername tells the two apart: it fails until the connection
                // is established.
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) return fail(c, std::string("connect: ") + std::strerror(err));
                sockaddr_in peer{};
                len = sizeof peer;
                if (getpeername(c.fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;  // not yet
                if (opt->tls) {
                    c.ssl = SSL_new(ctx);
                    SSL_set_fd(c.ssl, c.fd);
                    if (cached_session != nullptr) SSL_set_session(c.ssl, cached_session);
                    SSL_set_connect_state(c.ssl);
                    c.phase = Phase::handshake;
                } else {
                    c.phase = Phase::send;
                }
                // begin() fills `out` and after_send but leaves the phase alone, so with TLS the
                // first bytes simply wait until the handshake has finished.
                begin(c);
                break;
            }
            case Phase::handshake: {
                ERR_clear_error();
                int r = SSL_connect(c.ssl);
                if (r != 1) {
                    int e = SSL_get_error(c.ssl, r);
                    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
                    return fail(c, "handshake failed");
                }
                c.phase = Phase::send;
                break;
            }
            case Phase::send: {
                // A write may take part of the data. When it would block, `out` and out_pos stay
                // as they are, and the retry offers the same remaining bytes, as OpenSSL requires
                // after an unfinished SSL_write.
                while (c.out_pos < c.out.size()) {
                    IoResult r = write_some(c.fd, c.ssl, c.out.data() + c.out_pos, c.out.size() - c.out_pos);
                    if (r.state == Io::would_block) return;
                    if (r.state != Io::done) return fail(c, std::string("write: ") + std::strerror(errno));
                    c.out_pos += r.bytes;
                }
                c.out.clear();
                c.out_pos = 0;
                c.phase = c.after_send;
                break;
            }
            case Phase::await_ack: {
                // Reads one byte and no more, so anything behind the 'R' stays in the stream for a
                // later phase.
                IoResult r = read_some(c.fd, c.ssl, buf.data(), 1);
                if (r.state == Io::would_block) return;
                if (r.state != Io::done || buf[0] != 'R') return fail(c, "no acknowledgement from the target");
                // The phase has to change before the next two calls: start_transfer looks for
                // connections in `ready`, this one included. The coordinator may set `go` as soon
                // as the last connection reports, hence the check here besides the one in run().
                c.phase = Phase::ready;
                mark_ready(c);
                if (shared->go) start_transfer();
                return;
            }
            case Phase::upload_data: {
                if (c.moved == c.bytes) {
                    c.phase = Phase::shutting;
                    break;
                }
                // The position in the stream also picks the pattern bytes. It grows by what was
                // accepted, not by what was offered, so after a blocked write the same address and
                // length are passed again.
                std::uint64_t left = c.bytes - c.moved;
                IoResult r = write_some(c.fd, c.ssl, pattern.at(c.moved), left < max_chunk ? left : max_chunk);
                if (r.state == Io::would_block) return;
                if (r.state != Io::done) return fail(c, std::string("upload write: ") + std::strerror(errno));
                c.moved += r.bytes;
                break;
            }
            case Phase::shutting: {
                // Ends the sending direction alone; the receiving one stays open for the sink's
                // verdict. If close_notify cannot be sent yet, the phase stays and the next event
                // tries again.
                Io s = shutdown_write(c.fd, c.ssl);
                if (s == Io::would_block) return;
                if (s != Io::done) return fail(c, "shutdown failed");
                c.phase = Phase::reply;
                break;
            }
            case Phase::reply: {
                // The reply is judged when the peer ends the stream, since it may arrive in
                // pieces. Until then it is collected, and more than 256 bytes counts as a failure.
                IoResult r = read_some(c.fd, c.ssl, buf.data(), 256);
                if (r.state == Io::would_block) return;
                if (r.state == Io::done) {
                    c.in.append(buf.data(), r.bytes);
                    if (c.in.size() > 256) return fail(c, "reply too long");
                    break;
                }
                if (r.state == Io::failed) return fail(c, "reading the sink's reply failed");
                // With 67108864 bytes over two connections each expects a reply that begins
                // "33554432 ok ". rfind with position 0 tests the start only. What follows may
                // differ: "notify" raises the close_notify count, another ending still passes as a
                // correct upload.
                std::string expected = std::to_string(c.bytes) + " ok ";
                if (c.in.rfind(expected, 0) != 0)
                    return fail(c, "sink reported '" + c.in + "' for " + std::to_string(c.bytes));
                if (c.in == expected + "notify\n") count_notify();
                return finish(c);
            }
            case Phase::download_data: {
                IoResult r = read_some(c.fd, c.ssl, buf.data(), buf.size());
                if (r.state == Io::would_block) return;
                if (r.state == Io::failed) return fail(c, "download read failed");
                if (r.state == Io::end) {
                    // An orderly end is accepted at the exact byte count alone, so a source that
                    // stops early fails here.
                    if (c.moved != c.bytes)
                        return fail(c, "download ended after " + std::to_string(c.moved) + " of " +
                                           std::to_string(c.bytes) + " bytes");
                    return finish(c);
                }
                // The length is tested first, so surplus bytes fail even if they would continue
                // the pattern. The offset in the message is where this chunk starts; the differing
                // byte lies somewhere within it.
                if (c.moved + r.bytes > c.bytes || !pattern.matches(c.moved, buf.data(), r.bytes))
                    return fail(c, "downloaded bytes differ from the pattern near offset " + std::to_string(c.moved));
                c.moved += r.bytes;
                break;
            }
            case Phase::echo_wait: {
                IoResult r = read_some(c.fd, c.ssl, buf.data(), buf.size());
                if (r.state == Io::would_block) return;
                if (r.state != Io::done) return fail(c, "connection ended before the echo");
                c.in.append(buf.data(), r.bytes);
                // The echo may come in several pieces. If more than 64 bytes have arrived, the
                // comparison below fails, because it covers the whole of `in`.
                if (c.in.size() < echo_size) break;
                static const std::string payload = echo_payload();
                if (c.in != payload) return fail(c, "echo differs");
                c.in.clear();
                double took = now_seconds() - c.started;
                if (c.kind == Kind::echo) {
                    latencies.push_back(took);
                    return finish(c);
                }
                if (c.kind == Kind::idle) {
                    c.phase = Phase::idle;
                    mark_ready(c);
                    return;
                }
                // With --count 1000 the connection makes 1001 round trips. The first finds
                // round_trips at 0 and is not recorded; the last raises it to 1001, which ends the
                // connection with 1000 latencies. run_test compares that number with --count.
                if (c.round_trips > 0) latencies.push_back(took);  // the first one carries the set-up
                if (++c.round_trips > opt->count) return finish(c);
                c.out = payload;
                c.started = now_seconds();
                c.phase = Phase::send;
                c.after_send = Phase::echo_wait;
                break;
            }
            case Phase::idle: {
                // Any data or an end of stream is an error here. TLS session tickets are not:
                // SSL_read handles them internally and reports that it wants more, which arrives
                // as would_block.
                IoResult r = read_some(c.fd, c.ssl, buf.data(), buf.size());
                if (r.state == Io::would_block) return;
                return fail(c, "idle connection closed or sent data");
            }
            }
        }
    }

    // The first bytes of a connection, once it is connected.
    void begin(Conn& c) {
        // Bulk connections send just their command and wait for the acknowledgement. The echo
        // kinds put the first payload directly behind the command, so their first round trip
        // covers both.
        switch (c.kind) {
        case Kind::upload:
            c.out = "SINK\n";
            c.after_send = Phase::await_ack;
            break;
        case Kind::download:
            c.out = "SOURCE " + std::to_string(c.bytes) + "\n";
            c.after_send = Phase::await_ack;
            break;
        case Kind::echo:
        case Kind::idle:
        case Kind::rtt:
            c.out = "ECHO\n" + echo_payload();
            c.after_send = Phase::echo_wait;
            break;
        }
    }

    void run() {
        std::vector<epoll_event> events(512);
        open_more();
        while (!shared->stop) {
            // The 100 ms limit is what lets the loop notice `stop`, since stopping sends no
            // wake-up. If the wait fails, n is -1 and the loop below does nothing.
            int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
            for (int i = 0; i < n; ++i) {
                // The null pointer marks the eventfd, as registered in Run::make. It is
                // level-triggered, so it has to be read or it would be reported again at once.
                if (events[i].data.ptr == nullptr) {
                    std::uint64_t v;
                    if (::read(wake, &v, sizeof v) < 0) continue;
                    if (shared->go) start_transfer();
                    continue;
                }
                step(*static_cast<Conn*>(events[i].data.ptr));
            }
            // The events just handled may have freed places under the set-up limit.
            open_more();
        }
        // Closes what is still open, idle connections above all, and then hands over the latencies
        // in one step, so that the timed path takes no lock for them.
        for (auto& c : conns) close(*c);
        std::lock_guard lock(shared->mutex);
        shared->latencies.insert(shared->latencies.end(), latencies.begin(), latencies.end());
    }
};

// The direct client, the floor beside the tunnels: it offers what qz_tls_client offers (the same
// versions, suites, groups, signature schemes, security level, the empty signed_certificate_timestamp
// request and status_request; no server name, since the target is an IP address), so that the
// target runs the same resumed handshake with it. Beyond the ClientHello it is a plain OpenSSL
// client: no certificate check, read-ahead on (one receive per record), OpenSSL's buffers kept.
SSL_CTX* client_context() {
    namespace hello = qz::client_hello;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    bool set = SSL_CTX_set_ciphersuites(ctx, hello::tls13_suites) == 1 &&
               SSL_CTX_set_cipher_list(ctx, hello::tls12_suites) == 1 &&
               SSL_CTX_set1_groups_list(ctx, hello::groups) == 1 &&
               SSL_CTX_set1_sigalgs_list(ctx, hello::signature_schemes) == 1 &&
               hello::request_sct(ctx) &&
               SSL_CTX_set_tlsext_status_type(ctx, TLSEXT_STATUSTYPE_ocsp) == 1;
    if (!set) die("the direct client's TLS settings");
    SSL_CTX_set_security_level(ctx, qz::security_level);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, keep_session);
    return ctx;
}

// This process's CPU time, all threads: for the direct client, whose own work is the floor.
double own_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Asks the target for its counters over a blocking TLS connection of our own.
bool target_stats(int target_port, unsigned long long& conns, unsigned long long& resumed, std::string* cipher = nullptr) {
    // Made on the first call and reused by the later ones. No session is offered here, so the
    // query itself is not a resumed connection.
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each blocking send or receive gives up after 5 seconds, and the loop below reads at most 16
    // times, so a silent target cannot hang the benchmark.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a = loopback(target_port);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, "STATS\n", 6) == 6) {
            std::string reply;
            char buf[256];
            for (int i = 0; i < 16; ++i) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                reply.append(buf, static_cast<std::size_t>(n));
            }
            ok = std::sscanf(reply.c_str(), "conns=%llu resumed=%llu", &conns, &resumed) == 2;
            if (cipher != nullptr) {
                // The value starts 8 characters on, the length of " cipher=", and runs to the end
                // of the line. In "conns=12 resumed=3 cipher=X\n" the match is at 18 and the
                // newline at 27, which leaves 27 - 18 - 8 = 1 character. Without the field the
                // result is empty.
                std::size_t at = reply.find(" cipher=");
                *cipher = at == std::string::npos ? "" : reply.substr(at + 8, reply.find_first_of("\n", at) - at - 8);
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }
    ::close(fd);
    return ok;
}

// Picks the nearest sample and does not interpolate; an empty list gives 0. For 1000 samples and p
// = 0.99 the index is 0.99 * 999 + 0.5 = 989.51, cut to 989. The vector is taken by value, so
// sorting leaves the caller's order alone.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Builds one flat object as text. The opening brace is there from the start, so a length above 1
// means that a field precedes and a comma is due. Strings are inserted as they come; run_test
// sends error texts through escape() first.
struct Json {
    std::string text = "{";
    void add(const std::string& key, const std::string& value) {
        if (text.size() > 1) text += ", ";
        text += "\"" + key + "\": \"" + value + "\"";
    }
    void add(const std::string& key, double value) {
        if (text.size() > 1) text += ", ";
        char buf[64];
        // Six significant digits: 67108864 bytes are printed as 6.71089e+07.
        std::snprintf(buf, sizeof buf, "%.6g", value);
        text += "\"" + key + "\": " + buf;
    }
    void add_raw(const std::string& key, const std::string& value) {
        if (text.size() > 1) text += ", ";
        text += "\"" + key + "\": " + value;
    }
    std::string done() { return text + "}"; }
};

// The replies of the sink are quoted in error texts and end in a newline. Written out raw, it
// would break both the JSON and the rule of one line per test.
std::string escape(const std::string& s) {
    std::string out;
    for (char ch : s) {
        if (ch == '"' || ch == '\\') out += '\\';
        if (ch == '\n') {
            out += "\\n";
            continue;
        }
        out += ch;
    }
    return out;
}

// The coordinator's side of a test. The order is make, start, wait, for bulk tests go and a second
// wait, then stop. The workers point into this object and to the options, which are held by
// reference, so both must outlive the threads; stop() has to run before destruction, because
// destroying a joinable std::thread terminates the program.
class Run {
public:
    explicit Run(const Options& opt) : opt_(opt), ctx_(opt.tls ? client_context() : nullptr) {}

    // Splits `conns` connections of one kind over the workers; `bytes` is shared evenly.
    void make(Kind kind, int conns, std::uint64_t bytes) {
        // No more threads than connections, so that no worker is left without one.
        int threads = std::max(1, std::min(opt_.threads, conns));
        for (int t = 0; t < threads; ++t) {
            auto w = std::make_unique<Worker>();
            w->opt = &opt_;
            w->shared = &shared_;
            w->ctx = ctx_;
            w->ep = epoll_create1(EPOLL_CLOEXEC);
            w->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
            // The limit of 128 simultaneous set-ups is divided among the workers: two threads get
            // 64 each, and more than 128 threads still get one.
            w->in_flight_limit = std::max(1, 128 / threads);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = nullptr;
            epoll_ctl(w->ep, EPOLL_CTL_ADD, w->wake, &ev);
            workers_.push_back(std::move(w));
        }
        std::uint64_t each = conns > 0 ? bytes / static_cast<std::uint64_t>(conns) : 0;
        for (int i = 0; i < conns; ++i) {
            auto c = std::make_unique<Conn>();
            c->kind = kind;
            // The last connection takes the remainder, so the shares add up exactly: 67108864
            // bytes over 3 connections give 22369621 twice and 22369622 once.
            c->bytes = i == conns - 1 ? bytes - each * static_cast<std::uint64_t>(conns - 1) : each;
            c->worker = workers_[static_cast<std::size_t>(i % threads)].get();
            workers_[static_cast<std::size_t>(i % threads)]->conns.push_back(std::move(c));
        }
    }

    void start() {
        // The timeout counts from here and covers all later waits together, not each one
        // separately.
        deadline_ = now_seconds() + opt_.timeout;
        for (auto& w : workers_) w->thread = std::thread([p = w.get()] { p->run(); });
    }

    // Waits until `done(ready, finished, failed)` holds, a connection failed, or the time is up.
    template <class Pred>
    bool wait(Pred done, double until = 0) {
        std::unique_lock lock(shared_.mutex);
        // `until` is a planned end and deadline_ is the emergency one. Reaching `until` first
        // returns true, which is how connrate runs for its --seconds with a predicate that does
        // not come true; reaching the deadline marks the run as timed out.
        double limit = until > 0 ? std::min(until, deadline_) : deadline_;
        while (!done(shared_.ready, shared_.finished, shared_.failed)) {
            if (shared_.failed > 0) return false;
            double left = limit - now_seconds();
            if (left <= 0) {
                if (until > 0 && until < deadline_) return true;
                timed_out_ = true;
                return false;
            }
            shared_.changed.wait_for(lock, std::chrono::duration<double>(std::min(left, 0.25)));
        }
        // A failure may be reported along with the last success, so the count is looked at once
        // more even though the predicate holds.
        return shared_.failed == 0;
    }

    void go() {
        // The flag must be set before the wake-ups: a worker that reads its eventfd and finds `go`
        // still false would not start its transfers.
        shared_.go = true;
        for (auto& w : workers_) {
            std::uint64_t one = 1;
            if (::write(w->wake, &one, sizeof one) < 0) die("eventfd");
        }
    }

    // Workers leave their loop within about 100 ms, the limit of their epoll wait. After the joins
    // no other thread uses shared_, so its results can be read without the mutex.
    void stop() {
        shared_.stop = true;
        for (auto& w : workers_)
            if (w->thread.joinable()) w->thread.join();
    }

    Shared& shared() { return shared_; }
    bool timed_out() const { return timed_out_; }

private:
    const Options& opt_;
    SSL_CTX* ctx_;
    Shared shared_;
    std::vector<std::unique_ptr<Worker>> workers_;
    double deadline_ = 0;
    bool timed_out_ = false;
};

// The split tests: one connection, one exchange at a time. Blocking calls, each limited by the time
// left (SO_RCVTIMEO/SO_SNDTIMEO), say that most plainly; the delays they look for are far larger
// than a wake-up.
constexpr std::size_t split_large = 200;  // the request (split-request) or answer (split-response)
constexpr std::size_t split_small = 10;   // the other one
constexpr auto split_gap = std::chrono::microseconds(500);

// One connection with blocking calls, plain or TLS. The destructor releases whatever open() got as
// far as creating, so a failed open needs no clean-up by the caller.
class BlockingStream {
public:
    ~BlockingStream() {
        if (ssl_ != nullptr) SSL_free(ssl_);
        if (ctx_ != nullptr) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }

    // Connects (and for --tls runs the handshake); false with `error` set on failure.
    bool open(const Options& opt, double deadline, std::string& error) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return fail("socket", error);
        set_nodelay(fd_);
        // Set before connect, so that connecting and the handshake are bounded as well.
        limit(deadline);
        sockaddr_in a = loopback(opt.tls ? opt.target_port : opt.port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("connect", error);
        if (!opt.tls) return true;
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        ERR_clear_error();
        if (SSL_connect(ssl_) != 1) return fail("handshake", error);
        return true;
    }

    // Limits every later call to the time left before `deadline`; false when none is left.
    bool limit(double deadline) {
        double left = deadline - now_seconds();
        if (left <= 0) return false;
        timeval tv{};
        // Split into whole seconds and the rest: 2.25 s left become 2 s and 250000 us. The limit
        // does not shrink by itself, so run_split renews it before each exchange.
        tv.tv_sec = static_cast<time_t>(left);
        tv.tv_usec = static_cast<suseconds_t>((left - static_cast<double>(tv.tv_sec)) * 1e6);
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean no limit at all
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        return true;
    }

    // One write of the whole buffer: one TCP segment, or one TLS record.
    bool write(const char* data, std::size_t n, std::string& error) {
        // The loop repeats only after a partial write. In the split tests the 100-byte halves
        // normally leave in one call each, and TCP_NODELAY keeps the kernel from holding back the
        // second.
        while (n > 0) {
            ERR_clear_error();
            ssize_t r = ssl_ != nullptr ? SSL_write(ssl_, data, static_cast<int>(n)) : ::send(fd_, data, n, MSG_NOSIGNAL);
            if (r <= 0) return fail("write", error);
            data += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    bool read_exactly(char* data, std::size_t n, std::string& error) {
        while (n > 0) {
            ERR_clear_error();
            ssize_t r = ssl_ != nullptr ? SSL_read(ssl_, data, static_cast<int>(n)) : ::recv(fd_, data, n, 0);
            // Under TLS an orderly end is the peer's close_notify; a connection that breaks off
            // without it falls through to the read error below.
            bool ended = ssl_ != nullptr ? r <= 0 && SSL_get_error(ssl_, static_cast<int>(r)) == SSL_ERROR_ZERO_RETURN
                                         : r == 0;
            if (ended) {
                error = "the connection ended before the answer";
                return false;
            }
            if (r <= 0) return fail("read", error);
            data += r;
            n -= static_cast<std::size_t>(r);
        }
        return true;
    }

    // Ends the sending side only. The descriptor and the TLS objects stay until the destructor
    // runs.
    void close() {
        if (ssl_ != nullptr) {
            ERR_clear_error();
            SSL_shutdown(ssl_);  // our close_notify; the target's need not be awaited
        }
        ::shutdown(fd_, SHUT_WR);
    }

private:
    bool fail(const char* what, std::string& error) {
        // Copied first, because building the string could change errno. EAGAIN on a blocking
        // socket means that the limit from SO_RCVTIMEO or SO_SNDTIMEO ran out.
        int e = errno;
        error = std::string(what) + ": " +
                (e == EAGAIN || e == EWOULDBLOCK ? std::string("timed out") : std::string(std::strerror(e)));
        return false;
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

struct SplitResult {
    std::vector<double> latencies;  // seconds, the first exchange (which carries the set-up) left out
    double cpu_seconds = 0;         // the tunnel's, from the first measured exchange to the last
    bool ok = false;
    std::string error;
};

// Runs the exchanges on one connection and fills `error` on every early return, so `ok` stays
// false unless at least one exchange was measured.
SplitResult run_split(const Options& opt, bool split_request) {
    SplitResult res;
    const double deadline = now_seconds() + opt.timeout;
    const std::size_t request = split_request ? split_large : split_small;
    const std::size_t answer = split_request ? split_small : split_large;
    BlockingStream s;
    if (!s.open(opt, deadline, res.error)) return res;
    // The header names both sizes, then the number of parts of the answer and the gap between them
    // in microseconds: "EXCHANGE 200 10 1 0" for split-request, "EXCHANGE 10 200 2 500" for
    // split-response.
    std::string header = "EXCHANGE " + std::to_string(request) + " " + std::to_string(answer) + " " +
                         (split_request ? "1 0" : "2 " + std::to_string(split_gap.count())) + "\n";
    if (!s.write(header.data(), header.size(), res.error)) return res;
    std::vector<char> got(answer);
    std::uint64_t sent = 0, received = 0;
    double cpu_before = 0;
    double measured_from = 0;
    for (int i = 0; i <= opt.count; ++i) {
        // Exchange 0 carries the set-up and is not measured, so the CPU reading is taken after it.
        // The clock is read after the walk through /proc, which therefore does not use up any of
        // --seconds.
        if (i == 1) {
            cpu_before = thread_cpu_seconds(opt.pid);
            measured_from = now_seconds();
        }
        // Starting at 2 guarantees one measured exchange, however short --seconds is.
        if (i > 1 && now_seconds() - measured_from >= opt.seconds) break;
        if (!s.limit(deadline)) {
            res.error = "timed out";
            return res;
        }
        auto t0 = std::chrono::steady_clock::now();
        if (split_request) {
            std::size_t half = request / 2;
            if (!s.write(pattern.at(sent), half, res.error)) return res;
            // The gap runs from before the first write, so the time that write takes is part of
            // the 0.5 ms. The wait also lies within the measured latency, which in split-request
            // is therefore at least 0.5 ms.
            std::this_thread::sleep_until(t0 + split_gap);
            // Offsets run on across exchanges. In the second one `sent` is 200, so this half
            // starts at offset 300, which is pattern byte 300 % 251 = 49.
            if (!s.write(pattern.at(sent + half), request - half, res.error)) return res;
        } else if (!s.write(pattern.at(sent), request, res.error)) {
            return res;
        }
        sent += request;
        if (!s.read_exactly(got.data(), answer, res.error)) return res;
        auto t1 = std::chrono::steady_clock::now();
        if (!pattern.matches(received, got.data(), answer)) {
            res.error = "the answer differs from the pattern near offset " + std::to_string(received);
            return res;
        }
        received += answer;
        if (i > 0) res.latencies.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
    // Read while the connection is still open, since threads that have exited drop out of the sum.
    res.cpu_seconds = thread_cpu_seconds(opt.pid) - cpu_before;
    s.close();
    res.ok = !res.latencies.empty();
    if (!res.ok) res.error = "no exchange measured";
    return res;
}

// One connection of the rotation test: 64-byte round trips, one after the other.
class RoundTripper {
public:
    // Connects and has the first round trip done, which carries the set-up and is not counted.
    bool open(const Options& opt, std::string& error) {
        const std::string header = "ECHO\n";
        std::vector<double> unused;
        return s_.open(opt, now_seconds() + opt.timeout, error) && s_.write(header.data(), header.size(), error) &&
               once(unused, error);
    }

    // Round trips until `until`; false with `error` set when one fails.
    bool run(double until, std::string& error) {
        while (now_seconds() < until) {
            if (!s_.limit(until + 30)) {
                error = "timed out";
                return false;
            }
            if (!once(latencies, error)) return false;
        }
        s_.close();
        return true;
    }

    std::vector<double> latencies;  // seconds

private:
    bool once(std::vector<double>& into, std::string& error) {
        static const std::string payload = echo_payload();
        std::string got(payload.size(), '\0');
        const double t0 = now_seconds();
        if (!s_.write(payload.data(), payload.size(), error) || !s_.read_exactly(got.data(), got.size(), error))
            return false;
        if (got != payload) {
            error = "echo differs";
            return false;
        }
        into.push_back(now_seconds() - t0);
        return true;
    }

    BlockingStream s_;
};

// Log lines of the program's shape, "--2024-03-05--09:07:02.041--INFO ...", to `bytes` exactly.
int prefill(const std::string& file, std::uint64_t bytes) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) die("prefill");
    char line[256];
    std::uint64_t written = 0;
    for (unsigned long long i = 0; written < bytes; ++i) {
        int n = std::snprintf(line, sizeof line,
                              "--2024-03-05--09:%02llu:%02llu.%03llu--INFO connection %llu from 127.0.0.1:%llu closed: "
                              "%llu bytes to the target, %llu bytes from it\n",
                              i / 60000 % 60, i / 1000 % 60, i % 1000, i, 32768 + i % 28000, 64 + i % 977,
                              64 + i * 7 % 1931);
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), bytes - written));
        if (std::fwrite(line, 1, take, out) != take) die("prefill");
        written += take;
    }
    if (std::fclose(out) != 0) die("prefill");
    return 0;
}

int run_test(const Options& opt) {
    Json out;
    out.add("tool", opt.label);
    out.add("test", opt.test);
    bool ok = true;
    std::string error;
    Usage tunnel0, target0, tunnel1, target1;
    double own0 = 0, own1 = 0;  // the direct client's own CPU time
    auto measure_start = [&] {
        tunnel0 = usage_of(opt.pid);
        target0 = usage_of(opt.target_pid);
        own0 = own_cpu_seconds();
    };
    auto measure_end = [&] {
        own1 = own_cpu_seconds();
        tunnel1 = usage_of(opt.pid);
        target1 = usage_of(opt.target_pid);
    };
    auto report_errors = [&](Run& run) {
        std::lock_guard lock(run.shared().mutex);
        if (run.timed_out()) error = "timed out; ";
        for (auto& e : run.shared().errors) error += e + "; ";
        if (run.shared().failed > 0) error += std::to_string(run.shared().failed) + " connection(s) failed";
    };

    if (opt.test == "upload" || opt.test == "download") {
        Run run(opt);
        run.make(opt.test == "upload" ? Kind::upload : Kind::download, opt.conns, opt.bytes);
        run.start();
        int n = opt.conns;
        ok = run.wait([n](int ready, int, int) { return ready == n; });
        double t0 = now_seconds(), t1 = t0;
        if (ok) {
            measure_start();
            t0 = now_seconds();
            run.go();
            ok = run.wait([n](int, int finished, int) { return finished == n; });
            t1 = now_seconds();
            measure_end();
        }
        run.stop();
        if (!ok) report_errors(run);
        double secs = t1 - t0;
        double gib = static_cast<double>(opt.bytes) / (1ull << 30);
        out.add("conns", opt.conns);
        out.add("bytes", static_cast<double>(opt.bytes));
        out.add("seconds", secs);
        out.add("mib_per_s", secs > 0 ? static_cast<double>(opt.bytes) / (1 << 20) / secs : 0);
        if (opt.pid > 0) out.add("cpu_s_per_gib", (tunnel1.cpu_seconds - tunnel0.cpu_seconds) / gib);
        if (opt.target_pid > 0) out.add("target_cpu_s_per_gib", (target1.cpu_seconds - target0.cpu_seconds) / gib);
        if (opt.test == "upload")
            out.add("close_notify_share", static_cast<double>(run.shared().close_notify) / opt.conns);
    } else if (opt.test == "connrate") {
        unsigned long long c0 = 0, r0 = 0, c1 = 0, r1 = 0;
        bool stats = target_stats(opt.target_port, c0, r0);
        Run run(opt);
        run.make(Kind::echo, 8, 0);
        measure_start();
        double t0 = now_seconds();
        run.shared().rate_deadline = t0 + opt.seconds;
        run.start();
        ok = run.wait([](int, int, int) { return false; }, t0 + opt.seconds);
        run.stop();
        double t1 = now_seconds();
        measure_end();
        if (!ok) report_errors(run);
        std::string cipher;
        stats = stats && target_stats(opt.target_port, c1, r1, &cipher);
        out.add("tls", cipher);
        int done = run.shared().finished;
        auto& lat = run.shared().latencies;
        out.add("conns", done);
        out.add("seconds", t1 - t0);
        out.add("conns_per_s", done / (t1 - t0));
        out.add("p50_ms", percentile(lat, 0.5) * 1e3);
        out.add("p99_ms", percentile(lat, 0.99) * 1e3);
        if (opt.pid > 0 && done > 0) out.add("cpu_ms_per_conn", (tunnel1.cpu_seconds - tunnel0.cpu_seconds) * 1e3 / done);
        if (opt.target_pid > 0 && done > 0)
            out.add("target_cpu_ms_per_conn", (target1.cpu_seconds - target0.cpu_seconds) * 1e3 / done);
        if (opt.tls && done > 0) out.add("client_cpu_ms_per_conn", (own1 - own0) * 1e3 / done);
        if (stats && c1 > c0) out.add("resumed_share", static_cast<double>(r1 - r0) / static_cast<double>(c1 - c0));
        if (done == 0) ok = false;
    } else if (opt.test == "idle") {
        // One connection first, so that start-up allocations are not charged to the idle ones.
        {
            Options warm = opt;
            warm.conns = 1;
            Run run(warm);
            run.make(Kind::idle, 1, 0);
            run.start();
            ok = run.wait([](int ready, int, int) { return ready == 1; });
            run.stop();
            if (!ok) report_errors(run);
        }
        Usage before = usage_of(opt.pid);
        Usage after = before;
        double t0 = now_seconds(), t1 = t0;
        if (ok) {
            Run run(opt);
            run.make(Kind::idle, opt.conns, 0);
            run.start();
            int n = opt.conns;
            ok = run.wait([n](int ready, int, int) { return ready == n; });
            t1 = now_seconds();
            if (ok) {
                // Let the tunnel finish whatever follows the echo (session tickets, buffers freed).
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                after = usage_of(opt.pid);
            }
            run.stop();
            if (!ok) report_errors(run);
        }
        out.add("conns", opt.conns);
        out.add("setup_seconds", t1 - t0);
        if (opt.pid > 0) {
            out.add("rss_before_kib", static_cast<double>(before.rss_kib));
            out.add("rss_after_kib", static_cast<double>(after.rss_kib));
            out.add("kib_per_conn", static_cast<double>(after.rss_kib - before.rss_kib) / opt.conns);
        }
    } else if (opt.test == "rtt") {
        Run run(opt);
        run.make(Kind::rtt, 1, 0);
        measure_start();
        run.start();
        ok = run.wait([](int, int finished, int) { return finished == 1; });
        measure_end();
        run.stop();
        if (!ok) report_errors(run);
        auto& lat = run.shared().latencies;
        out.add("round_trips", static_cast<double>(lat.size()));
        out.add("p50_us", percentile(lat, 0.5) * 1e6);
        out.add("p99_us", percentile(lat, 0.99) * 1e6);
        if (opt.pid > 0 && !lat.empty())
            out.add("cpu_us_per_rt", (tunnel1.cpu_seconds - tunnel0.cpu_seconds) * 1e6 / static_cast<double>(lat.size()));
        if (opt.tls && !lat.empty()) out.add("client_cpu_us_per_rt", (own1 - own0) * 1e6 / static_cast<double>(lat.size()));
        if (ok && static_cast<int>(lat.size()) != opt.count) ok = false;
    } else if (opt.test == "rotation") {
        // The round-trip connections come first, so that the tunnel hands them to its worker
        // threads in turn: with as many of them as it has workers, each worker relays one, and a
        // worker that stalls shows as a pause of its round trips.
        std::vector<std::unique_ptr<RoundTripper>> trippers;
        for (int i = 0; i < opt.count && error.empty(); ++i) {
            trippers.push_back(std::make_unique<RoundTripper>());
            if (!trippers.back()->open(opt, error)) error = "round trips: " + error + "; ";
        }
        Run run(opt);
        run.make(Kind::echo, opt.conns, 0);
        measure_start();
        const double t0 = now_seconds(), until = t0 + opt.seconds;
        run.shared().rate_deadline = until;
        std::vector<std::string> errors(trippers.size());
        std::vector<std::thread> threads;
        if (error.empty()) {
            run.start();
            for (std::size_t i = 0; i < trippers.size(); ++i)
                threads.emplace_back([&, i] {
                    if (!trippers[i]->run(until, errors[i])) errors[i] = "round trips: " + errors[i] + "; ";
                });
        }
        bool short_ok = error.empty() && run.wait([](int, int, int) { return false; }, until);
        for (auto& t : threads) t.join();
        run.stop();
        measure_end();
        std::vector<double> lat;
        for (std::size_t i = 0; i < trippers.size(); ++i) {
            error += errors[i];
            lat.insert(lat.end(), trippers[i]->latencies.begin(), trippers[i]->latencies.end());
        }
        ok = error.empty() && short_ok && !lat.empty();
        if (error.empty() && !short_ok) report_errors(run);
        const bool rotated = !opt.watch.empty() && (std::filesystem::exists(opt.watch) ||
                                                    std::filesystem::exists(opt.watch + ".tar.gz"));
        if (rotated != (opt.variant == "rotation")) {
            ok = false;
            error += rotated ? "the log rotated" : "the log did not rotate";
        }
        auto& short_lat = run.shared().latencies;
        out.add("variant", opt.variant);
        out.add_raw("rotated", rotated ? "true" : "false");
        out.add("round_trips", static_cast<double>(lat.size()));
        out.add("p50_us", percentile(lat, 0.5) * 1e6);
        out.add("p99_us", percentile(lat, 0.99) * 1e6);
        out.add("max_ms", lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end()) * 1e3);
        out.add("short_conns", run.shared().finished);
        out.add("short_p99_ms", percentile(short_lat, 0.99) * 1e3);
        out.add("short_max_ms", short_lat.empty() ? 0.0 : *std::max_element(short_lat.begin(), short_lat.end()) * 1e3);
    } else if (opt.test == "split-request" || opt.test == "split-response") {
        SplitResult r = run_split(opt, opt.test == "split-request");
        ok = r.ok;
        error = r.error;
        out.add("exchanges", static_cast<double>(r.latencies.size()));
        out.add("p50_ms", percentile(r.latencies, 0.5) * 1e3);
        out.add("p99_ms", percentile(r.latencies, 0.99) * 1e3);
        if (opt.pid > 0 && !r.latencies.empty())
            out.add("cpu_us_per_exchange", r.cpu_seconds * 1e6 / static_cast<double>(r.latencies.size()));
    } else {
        std::fprintf(stderr, "unknown test %s\n", opt.test.c_str());
        return 2;
    }
    out.add_raw("ok", ok ? "true" : "false");
    if (!error.empty()) out.add("error", escape(error));
    std::printf("%s\n", out.done().c_str());
    std::fflush(stdout);
    return ok ? 0 : 1;
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free port, which getsockname then reveals. The socket is
    // closed again, so nothing reserves the port for the caller.
    sockaddr_in a = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("bind");
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    std::printf("%d\n", ntohs(a.sin_port));
    return 0;
}

// Waits until something accepts connections on the port.
int wait_port(int port, double timeout) {
    double deadline = now_seconds() + timeout;
    while (now_seconds() < deadline) {
        // Each attempt uses a fresh socket, since the state of one whose connect failed is not
        // reliable for another try.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(port);
        int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::close(fd);
        if (r == 0) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "nothing listens on 127.0.0.1:%d after %.0f s\n", port, timeout);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2) {
        std::fprintf(stderr, "usage: load_generator free-port | wait-port --port P | run --test T --port P ...\n");
        return 2;
    }
    std::string command = argv[1];
    Options opt;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--tls") opt.tls = true;
        else if (a == "--test") opt.test = value();
        else if (a == "--port") opt.port = std::stoi(value());
        else if (a == "--target-port") opt.target_port = std::stoi(value());
        else if (a == "--pid") opt.pid = std::stoi(value());
        else if (a == "--target-pid") opt.target_pid = std::stoi(value());
        else if (a == "--bytes") opt.bytes = std::stoull(value());
        else if (a == "--conns") opt.conns = std::stoi(value());
        else if (a == "--seconds") opt.seconds = std::stod(value());
        else if (a == "--count") opt.count = std::stoi(value());
        else if (a == "--threads") opt.threads = std::stoi(value());
        else if (a == "--label") opt.label = value();
        else if (a == "--timeout") opt.timeout = std::stod(value());
        else if (a == "--variant") opt.variant = value();
        else if (a == "--watch") opt.watch = value();
        else if (a == "--file") opt.watch = value();
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (command == "free-port") return free_port();
    if (command == "prefill") return prefill(opt.watch, opt.bytes);
    if (command == "wait-port") return wait_port(opt.port, opt.timeout > 60 ? 30 : opt.timeout);
    if (command == "run") {
        if (opt.conns < 1 || opt.bytes < static_cast<std::uint64_t>(opt.conns)) {
            std::fprintf(stderr, "need at least one connection and one byte per connection\n");
            return 2;
        }
        return run_test(opt);
    }
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
    return 2;
}
