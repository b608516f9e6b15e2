// The engine's one door for outside bytes, handle_packet, driven by a script of operations:
// raw datagrams, honest handshakes (so that transport packets get past the cryptography),
// replays of captured inits from other addresses, sealed transport packets with chosen
// contents, ticks and TCP closes, at times that only move forward. Small limits make the
// capacity, per-address and cookie paths reachable.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "proto/client.h"
#include "proto/crypto.h"
#include "server/engine.h"
#include "tests/support/scripted_random.h"

namespace mirantel {
namespace {

constexpr std::size_t client_count = 4;
constexpr std::size_t max_operations = 48;
// HandshakeResponse and CookieReply sit beside the ordinary transport types so that the script
// also asks for packets sealed under types the engine itself sends; where seal refuses one, the
// operation ends there.
constexpr OuterType transport_types[] = {OuterType::Keepalive, OuterType::Voice, OuterType::LinkFeedback,
                                         OuterType::Control, OuterType::HandshakeResponse, OuterType::CookieReply};

// Gives a fixed key for each seed and salt, so the same input replays the same run. Bytes count up
// from seed * 31 + salt * 7, modulo 256: key_of(90, 0) starts at 2790 mod 256 = 230, key_of(91, 0)
// at 5.
crypto::SecretKey key_of(std::uint8_t seed, std::uint8_t salt) {
    crypto::SecretKey k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + salt * 7 + i);
    return k;
}

// Only the low three bits of pick matter: bit 2 chooses IPv6, bits 0 and 1 the host, so 6 is IPv6
// host 2 and 2 is IPv4 host 2. With just eight addresses, senders collide often enough to meet a
// per-address limit of 1 to 4, while the port ranges freely.
SocketAddress address_of(std::uint8_t pick, std::uint16_t port) {
    SocketAddress a;
    if (pick & 4) {
        a.ip.family = AddressFamily::ipv6;
        a.ip.bytes = {0x20, 0x01, 0x0d, 0xb8};
        a.ip.bytes[15] = static_cast<std::uint8_t>(pick & 3);
    } else {
        a.ip = IpAddress::v4(192, 0, 2, static_cast<std::uint8_t>(pick & 3));
    }
    a.port = port;
    return a;
}

struct FuzzClient {
    ClientHandshake hs;
    std::optional<ClientSession> session;
    // Kept whole so that operation 2 can resend the exact bytes, possibly from another address.
    std::optional<InitBytes> last_init;
    std::uint64_t timestamp = 1;
    std::uint8_t ephemeral_seed = 0;
};

struct World {
    std::unique_ptr<Engine> engine;
    std::vector<std::unique_ptr<FuzzClient>> clients;
    std::vector<OutgoingPacket> out;
};

void check_output(const World& w) {
    for (const OutgoingPacket& p : w.out) {
        if (p.bytes.size() == 0 || p.bytes.size() > mtu_cap) std::abort();
        // A packet without a cid may only be a cookie reply. The size check above must come first,
        // since this reads byte 0.
        if (!p.cid && p.bytes.span()[0] != static_cast<std::uint8_t>(OuterType::CookieReply)) std::abort();
    }
}

// Lets the client read whatever the engine answered to it.
void deliver(FuzzClient& c, const std::vector<OutgoingPacket>& out, std::size_t from) {
    // Starts at the caller's mark, because out still holds answers to earlier operations that may
    // belong to other clients.
    for (std::size_t i = from; i < out.size(); ++i) {
        const auto bytes = out[i].bytes.span();
        if (bytes[0] == static_cast<std::uint8_t>(OuterType::HandshakeResponse)) {
            // A response that fails to read leaves the earlier session in place.
            if (auto s = c.hs.read_response(bytes)) c.session = std::move(*s);
        } else if (bytes[0] == static_cast<std::uint8_t>(OuterType::CookieReply)) {
            (void)c.hs.accept_cookie_reply(bytes);
        }
    }
}

}  // namespace
}  // namespace mirantel

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace mirantel;
    static const bool ready = crypto::crypto_init();
    if (!ready) std::abort();
    FuzzedDataProvider in(data, size);

    ServerIdentity identity;
    identity.ed25519_seed = key_of(90, 0);
    identity.x25519_private = key_of(91, 0);
    const crypto::Key32 server_public = identity.x25519_public();
    ServerOptions options;
    options.max_clients = in.ConsumeIntegralInRange<std::uint64_t>(1, 6);
    options.per_ip_limit = in.ConsumeIntegralInRange<std::uint64_t>(1, 4);
    options.cookie_threshold = in.ConsumeIntegralInRange<std::uint64_t>(0, 4);
    options.always_cookie = in.ConsumeBool();

    // The engine's random bytes come from this object; the lambda holds a shared_ptr copy, so it
    // lives as long as the engine keeps the callback.
    auto random = std::make_shared<test::ScriptedRandom>();
    auto created = Engine::create(options, identity, nullptr,
                                  [random](std::span<std::uint8_t> out) { return random->fill(out); });
    if (!created) std::abort();
    World w;
    w.engine = std::move(*created);
    for (std::size_t i = 0; i < client_count; ++i) {
        w.clients.push_back(std::make_unique<FuzzClient>(
            FuzzClient{ClientHandshake(key_of(static_cast<std::uint8_t>(i), 1), server_public), {}, {}, 1, 0}));
    }

    // May start negative. At most 48 steps of 200,000,000 are added, 9.6 billion in total, which
    // needs the 64-bit type.
    std::int64_t now = in.ConsumeIntegral<std::int32_t>();
    for (std::size_t op = 0; op < max_operations && in.remaining_bytes() > 0; ++op) {
        now += in.ConsumeIntegralInRange<std::int64_t>(0, 200'000'000);
        // The sender is drawn separately from the client, so one client's packets can arrive from
        // changing addresses and over either transport.
        const SocketAddress from = address_of(in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::uint16_t>());
        const bool via_tcp = in.ConsumeBool();
        FuzzClient& c = *w.clients[in.ConsumeIntegralInRange<std::size_t>(0, client_count - 1)];
        const std::size_t mark = w.out.size();
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
        case 0: {   // anything at all
            const auto bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, mtu_cap));
            (void)w.engine->handle_packet(from, via_tcp, bytes, now, w.out);
            break;
        }
        case 1: {   // an honest init, its timestamp sometimes repeated
            if (in.ConsumeBool()) ++c.timestamp;
            // The ephemeral key changes even when the timestamp does not, so a repeated timestamp
            // still comes in a new init, unlike the byte-for-byte replay of operation 2.
            auto init = c.hs.make_init(c.timestamp, key_of(++c.ephemeral_seed, 2));
            if (!init) std::abort();
            c.last_init = *init;
            (void)w.engine->handle_packet(from, via_tcp, *init, now, w.out);
            deliver(c, w.out, mark);
            break;
        }
        case 2:   // the captured init again, from wherever
            if (c.last_init) (void)w.engine->handle_packet(from, via_tcp, *c.last_init, now, w.out);
            break;
        case 3: {   // a sealed transport packet with chosen contents
            // There is no session until an init from operation 1 has drawn a readable response.
            if (!c.session) break;
            const OuterType type = in.PickValueInArray(transport_types);
            const auto payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1200));
            PacketBytes pkt;
            if (!c.session->seal(type, payload, pkt)) break;
            (void)w.engine->handle_packet(from, via_tcp, pkt.span(), now, w.out);
            break;
        }
        case 4:
            w.engine->tick(now, w.out);
            break;
        case 5:
            // The client's own session is not reset, so later operations can still send sealed
            // packets for a cid the engine was told to close.
            if (c.session) w.engine->close_session(c.session->cid, now, w.out);
            w.engine->close_tcp_peer(from, now, w.out);
            break;
        default:
            (void)w.engine->take_closed_cids();
            break;
        }
        check_output(w);
        if (w.engine->session_count() > options.max_clients) std::abort();
        // Clearing is done only after the checks, and mark is taken afresh for each operation, so
        // no index into the old contents survives.
        if (w.out.size() > 256) w.out.clear();
    }
    return 0;
}
