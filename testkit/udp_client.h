// testkit/udp_client.h -- a protocol client over loopback UDP for tests of the
// running server: handshake with the client library, keepalive round trips, raw datagrams.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/random.h"
#include "platform/socket.h"
#include "proto/client.h"

namespace mirantel::test {

inline crypto::SecretKey random_key() {
    std::array<std::uint8_t, 32> b{};
    (void)platform::os_random(b);
    return crypto::SecretKey(b);
}

class UdpClient {
public:
    // `source` picks the client's loopback address (127.0.0.0/8 is all local), to spread
    // sessions over several addresses.
    UdpClient(const SocketAddress& server, const crypto::Key32& server_public,
              IpAddress source = IpAddress::v4(127, 0, 0, 1))
        : server_(server), static_(random_key()), handshake_(static_, server_public) {
        auto s = platform::UdpSocket::open_bound(SocketAddress{source, 0});
        if (s) socket_ = std::move(*s);
    }

    void send(std::span<const std::uint8_t> bytes) { (void)socket_.send_to(bytes, server_); }

    // Waits up to `timeout_us` for one datagram from the server.
    std::optional<std::vector<std::uint8_t>> receive(std::int64_t timeout_us = 2'000'000) {
        std::vector<std::uint8_t> buf(2048);
        SocketAddress from;
        auto r = socket_.receive_wait(buf, from, timeout_us);
        if (r.status != platform::IoStatus::ok) return std::nullopt;
        buf.resize(r.bytes);
        return buf;
    }

    // Full handshake, answering a cookie reply once. True when a session exists.
    bool handshake(std::uint64_t timestamp = 1) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto init = handshake_.make_init(timestamp + static_cast<std::uint64_t>(attempt));
            if (!init) return false;
            send(*init);
            auto reply = receive();
            if (!reply || reply->empty()) return false;
            if ((*reply)[0] == static_cast<std::uint8_t>(OuterType::CookieReply)) {
                if (!handshake_.accept_cookie_reply(*reply)) return false;
                continue;
            }
            auto s = handshake_.read_response(*reply);
            if (!s) return false;
            session_ = *s;
            return true;
        }
        return false;
    }

    // Sends a sealed keepalive and waits for the server's keepalive answer.
    bool keepalive_round_trip() {
        if (!session_) return false;
        PacketBytes out;
        if (!session_->seal(OuterType::Keepalive, {}, out)) return false;
        send(out.span());
        auto reply = receive();
        if (!reply || reply->size() < 26) return false;
        std::vector<std::uint8_t> plain(reply->size() - 26);
        auto type = session_->open(*reply, plain);
        return type && *type == OuterType::Keepalive;
    }

    const std::optional<ClientSession>& session() const { return session_; }
    std::optional<ClientSession>& session() { return session_; }
    crypto::Key32 static_public() const { return crypto::x25519_public_key(static_); }
    ClientHandshake& client_handshake() { return handshake_; }

private:
    SocketAddress server_;
    platform::UdpSocket socket_;
    crypto::SecretKey static_;
    ClientHandshake handshake_;
    std::optional<ClientSession> session_;
};

}  // namespace mirantel::test
