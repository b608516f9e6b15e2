/*
 * Carries length-prefixed packets over TLS on a TCP socket, with OpenSSL kept off the socket by
 * two memory buffers. Outgoing plaintext passes through SSL into to_net, and flush() sends what
 * has piled up there; incoming bytes go through pull() into from_net, come out decrypted into a
 * byte buffer and are cut into frames. A step that may produce TLS output has to be followed by
 * flush(), or the peer waits for bytes that never leave. Once failed_ is set, neither direction
 * does further work.
 */
#include "client/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>

#include "platform/clock.h"
#include "platform/socket.h"
#include "proto/wire.h"

namespace mirantel::client {

// The TLS engine works on memory buffers; this object moves their bytes over the socket, so the
// socket stays in the platform layer and every wait has a deadline.
struct TlsStream::State {
    platform::TcpStream tcp;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BIO* from_net = nullptr;   // owned by ssl
    BIO* to_net = nullptr;     // owned by ssl
    std::vector<std::uint8_t> plain;   // decrypted bytes not yet cut into frames

    // connect() can drop a half-built State, so either pointer may still be null. SSL_free also
    // frees the two BIOs once SSL_set_bio has handed them over, so freeing them here too would be
    // a double free.
    ~State() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }

    bool flush() {
        std::uint8_t buf[4096];
        for (;;) {
            const int n = BIO_read(to_net, buf, sizeof buf);
            // An empty memory BIO returns zero or less, which here means that everything has been
            // sent.
            if (n <= 0) return true;
            std::size_t off = 0;
            while (off < static_cast<std::size_t>(n)) {
                // send() may take only part: of 4096 bytes with 1000 taken, the next call offers
                // the other 3096. Bytes read from to_net cannot be put back, so after a false
                // return the TLS stream has a gap and the caller must give it up.
                auto r = tcp.send(std::span(buf + off, static_cast<std::size_t>(n) - off));
                if (r.status == platform::IoStatus::interrupted) continue;
                if (r.status != platform::IoStatus::ok) return false;
                off += r.bytes;
            }
        }
    }

    enum class Pull { data, timed_out, broken };
    // One receive from the socket into the TLS engine, waiting until `deadline` at most (once
    // it has passed, only what has already arrived).
    Pull pull(std::int64_t deadline) {
        const platform::NativeSocket handle = tcp.native();
        if (!platform::wait_any_readable({&handle, 1}, deadline - platform::monotonic_us())) return Pull::timed_out;
        std::uint8_t buf[4096];
        auto r = tcp.receive(buf);
        // Counts as progress though nothing arrived: the caller repeats its TLS step, finds it
        // still wants input and comes back with the same deadline.
        if (r.status == platform::IoStatus::interrupted) return Pull::data;
        if (r.status == platform::IoStatus::would_block) return Pull::timed_out;
        if (r.status != platform::IoStatus::ok) return Pull::broken;
        BIO_write(from_net, buf, static_cast<int>(r.bytes));
        return Pull::data;
    }
};

TlsStream::TlsStream(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
// Defined here because State is incomplete in the header, and unique_ptr needs the full type to
// delete it.
TlsStream::~TlsStream() = default;

platform::NativeSocket TlsStream::native() const noexcept { return state_->tcp.native(); }

platform::Result<std::unique_ptr<TlsStream>> TlsStream::connect(const SocketAddress& server, std::int64_t timeout_us,
                                                               const std::optional<IpAddress>& source_ip) {
    // Taken before the TCP connect, so time spent connecting shortens what is left for the
    // handshake.
    const std::int64_t deadline = platform::monotonic_us() + timeout_us;
    SocketAddress local;
    if (source_ip) local.ip = *source_ip;
    auto tcp = source_ip ? platform::TcpStream::connect_from(local, server) : platform::TcpStream::connect(server);
    if (!tcp) return platform::Error{tcp.error().code, "cannot connect to " + to_string(server) + ": " + tcp.error().text};
    auto st = std::make_unique<State>();
    st->tcp = std::move(*tcp);
    (void)st->tcp.set_nodelay(true);
    // Receives wait on readiness first; a send that the peer stops taking fails in 5 s.
    if (!st->tcp.set_timeouts(5'000'000, 5'000'000)) return platform::Error{0, "cannot set the timeouts of " + to_string(server)};
    st->ctx = SSL_CTX_new(TLS_client_method());
    if (!st->ctx) return platform::Error{0, "TLS library refused to start"};
    SSL_CTX_set_min_proto_version(st->ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(st->ctx, SSL_VERIFY_NONE, nullptr);
    st->ssl = SSL_new(st->ctx);
    st->from_net = BIO_new(BIO_s_mem());
    st->to_net = BIO_new(BIO_s_mem());
    if (!st->ssl || !st->from_net || !st->to_net) return platform::Error{0, "TLS library refused to start"};
    // From here ssl owns both BIOs. The order matters: the engine reads from the first and writes
    // to the second.
    SSL_set_bio(st->ssl, st->from_net, st->to_net);
    SSL_set_connect_state(st->ssl);
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_do_handshake(st->ssl);
        // Flushed before rc is looked at, because the call that completes the handshake also
        // produces the client's last message, and a failing one may leave an alert to send.
        if (!st->flush()) return platform::Error{0, "TLS connection to " + to_string(server) + " failed"};
        if (rc == 1) break;
        if (SSL_get_error(st->ssl, rc) != SSL_ERROR_WANT_READ || st->pull(deadline) != State::Pull::data) {
            return platform::Error{0, "TLS handshake with " + to_string(server) + " failed"};
        }
    }
    return std::unique_ptr<TlsStream>(new TlsStream(std::move(st)));
}

bool TlsStream::send_frame(std::span<const std::uint8_t> packet) {
    // A refused size does not set failed_, so the stream stays usable; a failed write or flush
    // below ends it for good.
    if (failed_ || packet.empty() || packet.size() > mtu_cap) return false;
    std::uint8_t frame[2 + mtu_cap];
    // A 300-byte packet gets the prefix 0x01 0x2C, as 300 = 1 * 256 + 44.
    frame[0] = static_cast<std::uint8_t>(packet.size() >> 8);
    frame[1] = static_cast<std::uint8_t>(packet.size());
    std::copy(packet.begin(), packet.end(), frame + 2);
    std::size_t written = 0;
    ERR_clear_error();
    if (SSL_write_ex(state_->ssl, frame, packet.size() + 2, &written) != 1 || !state_->flush()) failed_ = true;
    return !failed_;
}

std::optional<std::vector<std::uint8_t>> TlsStream::receive_frame(std::int64_t timeout_us) {
    const std::int64_t deadline = platform::monotonic_us() + timeout_us;
    auto& plain = state_->plain;
    while (!failed_) {
        if (plain.size() >= 2) {
            const std::size_t n = std::size_t{plain[0]} << 8 | plain[1];
            // A bad length leaves no way to find the next frame's start, so the stream ends here.
            if (n == 0 || n > mtu_cap) {
                failed_ = true;
                break;
            }
            // A partial frame stays in plain, even across a time-out, and the next call carries on
            // with it.
            if (plain.size() >= n + 2) {
                std::vector<std::uint8_t> packet(plain.begin() + 2, plain.begin() + 2 + static_cast<std::ptrdiff_t>(n));
                plain.erase(plain.begin(), plain.begin() + 2 + static_cast<std::ptrdiff_t>(n));
                return packet;
            }
        }
        std::uint8_t buf[4096];
        std::size_t got = 0;
        ERR_clear_error();
        if (SSL_read_ex(state_->ssl, buf, sizeof buf, &got) == 1) {
            plain.insert(plain.end(), buf, buf + got);
            continue;
        }
        // SSL_read_ex reports failure as 0, hence the argument. The error is fetched before
        // flush() runs, since it describes the latest TLS call.
        const int err = SSL_get_error(state_->ssl, 0);
        if (!state_->flush() || err != SSL_ERROR_WANT_READ) {
            failed_ = true;
            break;
        }
        const State::Pull got_net = state_->pull(deadline);
        if (got_net == State::Pull::timed_out) return std::nullopt;
        if (got_net == State::Pull::broken) failed_ = true;
    }
    return std::nullopt;
}

}  // namespace mirantel::client
