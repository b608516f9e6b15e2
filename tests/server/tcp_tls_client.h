// tests/server/tcp_tls_client.h -- a non-blocking TLS 1.3 client for tests of the TCP fallback.
// It never waits: step() moves what can move, so a test can alternate it with server passes on
// one thread, or poll it against a running server with a bounded loop.
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/address.h"
#include "proto/client.h"

namespace mirantel::test {

class TlsClient {
public:
    // Connects (blocking) from `source_ip` (0 = any) and `source_port` (0 = any) to an IPv4
    // server and starts the handshake.
    TlsClient(const SocketAddress& server, int max_version = TLS1_3_VERSION, std::uint32_t source_ip = 0,
              std::uint16_t source_port = 0) {
        // OpenSSL writes with write(2): a server that already closed must not kill the test.
        std::signal(SIGPIPE, SIG_IGN);
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_max_proto_version(ctx_, max_version);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source_ip != 0 || source_port != 0) {
            int one = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in src{};
            src.sin_family = AF_INET;
            src.sin_addr.s_addr = htonl(source_ip);
            src.sin_port = htons(source_port);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server.port);
        std::memcpy(&to.sin_addr, server.ip.bytes.data(), 4);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        SSL_set_connect_state(ssl_);
        step();
    }
    ~TlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // The local address the server sees.
    SocketAddress local() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        SocketAddress s;
        std::memcpy(s.ip.bytes.data(), &a.sin_addr, 4);
        s.port = ntohs(a.sin_port);
        return s;
    }

    // Advances the handshake and reads whatever arrived. Returns false once the connection failed
    // or the server closed it.
    bool step() {
        if (failed_) return false;
        ERR_clear_error();
        if (!SSL_is_init_finished(ssl_)) {
            int rc = SSL_do_handshake(ssl_);
            if (rc != 1 && !retry(rc)) return fail();
            if (rc != 1) return true;
        }
        char buf[4096];
        for (;;) {
            int n = SSL_read(ssl_, buf, sizeof buf);
            if (n > 0) {
                in_.insert(in_.end(), buf, buf + n);
                continue;
            }
            if (!retry(n)) return fail();
            return true;
        }
    }
    // Against a server on another thread: waits on the socket (not a sleep) and steps until
    // `done` holds, the connection fails, or `timeout_ms` passes.
    bool wait_until(const std::function<bool()>& done, int timeout_ms = 3000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        step();
        while (!done()) {
            if (failed_) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
            step();
        }
        return true;
    }
    // Waits until the server closes the connection.
    bool wait_closed(int timeout_ms = 3000) {
        wait_until([] { return false; }, timeout_ms);
        return failed_;
    }
    bool connected() const { return connected_; }
    bool ready() const { return SSL_is_init_finished(ssl_) == 1; }
    bool failed() const { return failed_; }

    // Writes raw plaintext bytes as one TLS record.
    void write(const std::vector<std::uint8_t>& bytes) {
        std::size_t n = 0;
        if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) != 1 || n != bytes.size()) failed_ = true;
    }
    // Writes one frame: big-endian length then the packet.
    void send_frame(const std::vector<std::uint8_t>& packet, std::size_t claimed_len) {
        std::vector<std::uint8_t> f = {static_cast<std::uint8_t>(claimed_len >> 8),
                                       static_cast<std::uint8_t>(claimed_len)};
        f.insert(f.end(), packet.begin(), packet.end());
        write(f);
    }
    void send_frame(const std::vector<std::uint8_t>& packet) { send_frame(packet, packet.size()); }
    void close_write() { ::shutdown(fd_, SHUT_WR); }
    // Resets the connection (no FIN, no TIME_WAIT): the same source port can connect again.
    void abort() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd_);
        fd_ = -1;
        failed_ = true;
    }

    // Complete frames received so far (taken out of the buffer).
    std::vector<std::vector<std::uint8_t>> take_frames() {
        std::vector<std::vector<std::uint8_t>> out;
        std::size_t at = 0;
        while (in_.size() - at >= 2) {
            std::size_t n = static_cast<std::size_t>(in_[at]) << 8 | in_[at + 1];
            if (in_.size() - at - 2 < n) break;
            out.emplace_back(in_.begin() + static_cast<std::ptrdiff_t>(at + 2),
                             in_.begin() + static_cast<std::ptrdiff_t>(at + 2 + n));
            at += 2 + n;
        }
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(at));
        return out;
    }
    std::size_t raw_received() const { return in_.size(); }

    SSL* ssl() const { return ssl_; }

private:
    bool retry(int rc) const {
        int e = SSL_get_error(ssl_, rc);
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    }
    bool fail() {
        failed_ = true;
        ERR_clear_error();
        return false;
    }

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool connected_ = false;
    bool failed_ = false;
    std::vector<std::uint8_t> in_;
};

// A packet of `len` bytes whose first byte is `type`.
inline std::vector<std::uint8_t> packet_of(std::uint8_t type, std::size_t len) {
    std::vector<std::uint8_t> p(len, 0x33);
    if (len > 0) p[0] = type;
    return p;
}

// The protocol over a TLS connection: a handshake frame, then the response frame.
inline std::optional<ClientSession> tcp_handshake(TlsClient& c, ClientHandshake& hs, std::uint64_t timestamp = 1) {
    if (!c.wait_until([&] { return c.ready(); })) return std::nullopt;
    auto init = hs.make_init(timestamp);
    if (!init) return std::nullopt;
    c.send_frame({init->begin(), init->end()});
    std::vector<std::vector<std::uint8_t>> frames;
    if (!c.wait_until([&] { frames = c.take_frames(); return !frames.empty(); })) return std::nullopt;
    auto s = hs.read_response(frames[0]);
    if (!s) return std::nullopt;
    return *s;
}

// A sealed keepalive frame and the server's answer on the same connection.
inline bool tcp_keepalive_round_trip(TlsClient& c, ClientSession& session) {
    PacketBytes out;
    if (!session.seal(OuterType::Keepalive, {}, out)) return false;
    c.send_frame({out.begin(), out.end()});
    std::vector<std::vector<std::uint8_t>> frames;
    if (!c.wait_until([&] { frames = c.take_frames(); return !frames.empty(); })) return false;
    if (frames[0].size() < 26) return false;
    std::vector<std::uint8_t> plain(frames[0].size() - 26);
    auto type = session.open(frames[0], plain);
    return type && *type == OuterType::Keepalive;
}

}  // namespace mirantel::test
