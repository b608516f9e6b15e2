// tests/server/engine_fixture.h -- an engine with a scripted random source and a capturing
// logger, and clients that talk to it through handle_packet with chosen times.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/client.h"
#include "proto/crypto.h"
#include "proto/diag.h"
#include "proto/handshake.h"
#include "server/engine.h"
#include "server/session.h"
#include "testkit/keys.h"
#include "tests/support/scripted_random.h"

namespace mirantel::test {

inline SocketAddress udp_addr(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    SocketAddress s;
    s.ip = IpAddress::v4(a, b, c, d);
    s.port = port;
    return s;
}

// An IPv6 address inside 2001:db8:0:N::/64.
inline SocketAddress in_network(std::uint8_t network, std::uint16_t host) {
    SocketAddress a;
    a.ip.family = AddressFamily::ipv6;
    a.ip.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, network, 0, 0, 0, 0, 0, 0,
                  static_cast<std::uint8_t>(host >> 8), static_cast<std::uint8_t>(host)};
    a.port = 40000;
    return a;
}

struct Captured {
    diag::EventCode code;
    std::string msg;
    std::uint32_t cid;
    std::uint64_t a;
    std::uint64_t b;
    LogLevel level;
    diag::Domain dom;
};

// One client identity with its handshake state.
struct TestClient {
    crypto::SecretKey static_key;
    crypto::Key32 public_key;
    ClientHandshake hs;
    std::uint64_t timestamp = 1;
    std::uint32_t next_ephemeral = 1;

    TestClient(std::uint32_t seed, const crypto::Key32& server_public)
        : static_key(key_of(seed)), public_key(crypto::x25519_public_key(static_key)), hs(static_key, server_public) {}

    InitBytes init() {
        auto r = hs.make_init(timestamp++, key_of(0x800000 + next_ephemeral++));
        EXPECT_TRUE(r);
        return *r;
    }
};

class EngineFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(crypto::crypto_init());
        identity = identity_of(90);
        server_public = identity.x25519_public();
        make_engine();
    }

    void make_engine(std::optional<std::uint32_t> first_cid = std::nullopt) {
        random = std::make_shared<ScriptedRandom>();
        // Creation draws the cookie secret (32 bytes), then the first cid (4 bytes, big-endian).
        if (first_cid) {
            for (int i = 0; i < 32; ++i) random->script.push_back(static_cast<std::uint8_t>(i));
            for (int s = 24; s >= 0; s -= 8) random->script.push_back(static_cast<std::uint8_t>(*first_cid >> s));
        }
        diag::DigestSalt salt{};
        logger = diag::make_logger(LogLevel::trace, salt);
        auto created = Engine::create(options, identity, logger,
                                      [r = random](std::span<std::uint8_t> out) { return r->fill(out); });
        ASSERT_TRUE(created);
        engine = std::move(*created);
    }

    // Everything raised since the last call.
    std::vector<Captured> events() {
        std::vector<Captured> list;
        for (const auto& e : diag::drain_events(*logger)) {
            list.push_back({e.event_code(), std::string(e.message()), e.cid, e.a, e.b, e.level(), e.domain()});
        }
        return list;
    }

    std::vector<OutgoingPacket> send(const SocketAddress& from, std::span<const std::uint8_t> bytes, std::int64_t now,
                                     bool via_tcp = false) {
        std::vector<OutgoingPacket> out;
        last_verdict = engine->handle_packet(from, via_tcp, bytes, now, out);
        return out;
    }

    // A full handshake; fails the test unless a response comes back and opens.
    ClientSession connect(TestClient& client, const SocketAddress& from, std::int64_t now, bool via_tcp = false) {
        const auto init = client.init();
        const auto out = send(from, init, now, via_tcp);
        EXPECT_EQ(out.size(), 1u);
        if (out.size() != 1) return {};
        EXPECT_EQ(out[0].bytes.size(), response_len);
        auto session = client.hs.read_response(out[0].bytes.span());
        EXPECT_TRUE(session);
        if (!session) return {};
        return std::move(*session);
    }

    // Seals a transport packet from the client and hands it to the engine.
    std::vector<OutgoingPacket> send_transport(ClientSession& session, OuterType type,
                                               std::span<const std::uint8_t> payload, const SocketAddress& from,
                                               std::int64_t now, bool via_tcp = false) {
        PacketBytes pkt;
        EXPECT_TRUE(session.seal(type, payload, pkt));
        return send(from, pkt.span(), now, via_tcp);
    }

    ServerOptions options;
    ServerIdentity identity;
    crypto::Key32 server_public{};
    std::shared_ptr<ScriptedRandom> random;
    diag::LoggerHandle logger;
    std::unique_ptr<Engine> engine;
    PacketVerdict last_verdict{};   // of the last packet handed over by send()
};

}  // namespace mirantel::test
