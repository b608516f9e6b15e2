// The engine's one door for outside bytes, handle_packet, driven by a script of operations:
// raw datagrams, honest handshakes (so that transport packets get past the cryptography),
// replays of captured inits from other addresses, sealed transport packets with chosen
// contents, ticks and TCP closes, at times that only move forward. Small limits make the
// capacity, per-address and cookie paths reachable. A small pool of identities also speaks the
// room protocol for real: signed JoinRequests, Commits signed by a chosen member with a chosen
// roster, revocations, epoch and transcript, the floor and room messages, and voice frames
// sent through each client's own voice link; the script chooses the fields, the signer and the
// order.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "proto/client.h"
#include "proto/control.h"
#include "proto/crypto.h"
#include "proto/room_client.h"
#include "proto/voice_link.h"
#include "server/engine.h"
#include "server/room.h"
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

constexpr std::size_t room_count = 2;

RoomId room_of(std::size_t pick) {
    RoomId id;
    id.fill(static_cast<std::uint8_t>(0xA0 + pick % room_count));
    return id;
}

struct FuzzClient {
    FuzzClient(std::uint8_t index, const crypto::Key32& server_public)
        : hs(key_of(index, 1), server_public),
          noise_key(crypto::x25519_public_key(key_of(index, 1))),
          sign_seed(key_of(index, 3)),
          signing_key(crypto::ed25519_public_key(sign_seed)) {}

    ClientHandshake hs;
    std::optional<ClientSession> session;
    std::optional<InitBytes> last_init;
    std::uint64_t timestamp = 1;
    std::uint8_t ephemeral_seed = 0;
    bool session_via_tcp = false;
    crypto::Key32 noise_key;
    crypto::SecretKey sign_seed;
    crypto::Key32 signing_key;
    ControlChannel channel;
    std::optional<VoiceLink> voice;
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
    for (std::size_t i = from; i < out.size(); ++i) {
        const auto bytes = out[i].bytes.span();
        if (bytes[0] == static_cast<std::uint8_t>(OuterType::HandshakeResponse)) {
            if (auto s = c.hs.read_response(bytes)) {
                c.session = std::move(*s);
                c.session_via_tcp = out[i].via_tcp;
                c.channel = ControlChannel{};
                c.voice.reset();
            }
        } else if (bytes[0] == static_cast<std::uint8_t>(OuterType::CookieReply)) {
            (void)c.hs.accept_cookie_reply(bytes);
        }
    }
}

// Seals one control message as the client would and hands every fragment to the engine.
void send_control(World& w, FuzzClient& c, const ControlMessage& message, const SocketAddress& from, bool via_tcp,
                  std::int64_t now) {
    auto packets = c.channel.seal(*c.session, message);
    if (!packets) return;
    for (const PacketBytes& p : *packets) (void)w.engine->handle_packet(from, via_tcp, p.span(), now, w.out);
}

// A commit by `by` for one room: the roster is the pool members the script picks (with their
// admin flags), the revocations the keys it picks; epoch and transcript are the room's unless
// the script bends them. Member signatures are the clients' business, so they stay empty.
Commit commit_of(FuzzedDataProvider& in, const World& w, const FuzzClient& by, const RoomId& room_id) {
    const Room* room = w.engine->find_room(room_id);
    CommitDraft d;
    d.room_id = room_id;
    d.epoch = (room ? room->epoch : 0) + in.ConsumeIntegralInRange<std::uint64_t>(0, 2);
    d.commit_dh_key = crypto::x25519_public_key(key_of(77, 4));
    if (room && room->transcript && in.ConsumeBool()) d.prev_transcript = *room->transcript;
    const auto in_roster = in.ConsumeIntegral<std::uint8_t>();
    const auto admins = in.ConsumeIntegral<std::uint8_t>();
    const auto revoked = in.ConsumeIntegral<std::uint8_t>();
    for (std::size_t i = 0; i < w.clients.size(); ++i) {
        const FuzzClient& m = *w.clients[i];
        if (in_roster & (1u << i)) {
            d.roster.push_back({static_cast<std::uint16_t>(i + 1), m.signing_key, m.noise_key,
                                static_cast<std::uint8_t>((admins >> i) & 1)});
            d.member_sigs.push_back({static_cast<std::uint16_t>(i + 1), {}, {}});
        }
        if (revoked & (1u << i)) d.revoked.push_back(m.signing_key);
    }
    d.profile_blob.assign(in.ConsumeIntegralInRange<std::size_t>(min_profile_blob - 1, min_profile_blob + 8), 0x0B);
    return make_commit(std::move(d), by.sign_seed);
}

// Frames spoken through the client's own voice link (coded over UDP, plain over TCP), and every
// packet the link then has to send, sealed.
void speak(FuzzedDataProvider& in, World& w, FuzzClient& c, const SocketAddress& from, bool via_tcp,
           std::int64_t now) {
    if (!c.voice) {
        // Usually the mode of the client's room, which the server's pair for it follows.
        std::uint8_t mode = in.ConsumeIntegralInRange<std::uint8_t>(0, 4);
        const Session* s = w.engine->find_session(c.session->cid);
        if (const Room* room = s && s->room_id && in.ConsumeBool() ? w.engine->find_room(*s->room_id) : nullptr) {
            mode = room->link_mode;
        }
        c.voice = c.session_via_tcp ? std::optional<VoiceLink>(VoiceLink::plain()) : VoiceLink::coded(mode);
        if (!c.voice) return;
    }
    const auto t = static_cast<std::uint64_t>(now);
    const std::size_t frames = in.ConsumeIntegralInRange<std::size_t>(1, 4);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto frame = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(1, 200));
        (void)c.voice->send_frame(frame, t);
    }
    c.voice->tick(t);
    VoicePacket packet;
    for (int n = 0; n < 16 && c.voice->poll_packet(t, packet); ++n) {
        PacketBytes sealed;
        if (!c.session->seal(packet.type, packet.payload.span(), sealed)) break;
        (void)w.engine->handle_packet(from, via_tcp, sealed.span(), now, w.out);
    }
}

// The room messages without signatures.
ControlMessage room_message(FuzzedDataProvider& in, const RoomId& room_id) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return FloorRequest{room_id, static_cast<std::uint8_t>(in.ConsumeBool() ? 1 : 0)};
    case 1: return FloorRelease{room_id};
    case 2: return LeaveRoom{room_id};
    default: {
        ProfileUpdate update;
        update.room_id = room_id;
        update.field_a = in.ConsumeIntegral<std::uint64_t>();
        update.payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 300));
        return update;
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

    auto random = std::make_shared<test::ScriptedRandom>();
    auto created = Engine::create(options, identity, nullptr,
                                  [random](std::span<std::uint8_t> out) { return random->fill(out); });
    if (!created) std::abort();
    World w;
    w.engine = std::move(*created);
    for (std::size_t i = 0; i < client_count; ++i) {
        w.clients.push_back(std::make_unique<FuzzClient>(static_cast<std::uint8_t>(i), server_public));
    }

    std::int64_t now = in.ConsumeIntegral<std::int32_t>();
    for (std::size_t op = 0; op < max_operations && in.remaining_bytes() > 0; ++op) {
        // Steps at the pace of voice, of a conversation (a turn, a probe series), and far enough
        // for every timer, idle eviction included.
        constexpr std::int64_t steps[] = {40'000, 2'000'000, 200'000'000};
        now += in.ConsumeIntegralInRange<std::int64_t>(0, in.PickValueInArray(steps));
        const SocketAddress from = address_of(in.ConsumeIntegral<std::uint8_t>(), in.ConsumeIntegral<std::uint16_t>());
        const bool via_tcp = in.ConsumeBool();
        FuzzClient& c = *w.clients[in.ConsumeIntegralInRange<std::size_t>(0, client_count - 1)];
        const std::size_t mark = w.out.size();
        switch (in.ConsumeIntegralInRange<int>(0, 10)) {
        case 0: {   // anything at all
            const auto bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, mtu_cap));
            (void)w.engine->handle_packet(from, via_tcp, bytes, now, w.out);
            break;
        }
        case 1: {   // an honest init, its timestamp sometimes repeated
            if (in.ConsumeBool()) ++c.timestamp;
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
            if (c.session) w.engine->close_session(c.session->cid, now, w.out);
            w.engine->close_tcp_peer(from, now, w.out);
            break;
        case 6:
            (void)w.engine->take_closed_cids();
            break;
        case 7: {   // a signed JoinRequest, sometimes signed with another member's key
            if (!c.session) break;
            const FuzzClient& signer = *w.clients[in.ConsumeIntegralInRange<std::size_t>(0, client_count - 1)];
            const RoomId room_id = room_of(in.ConsumeIntegral<std::uint8_t>());
            const JoinRequest join = make_join_request(room_id, in.ConsumeIntegralInRange<std::uint8_t>(0, 4),
                                                       signer.sign_seed, c.noise_key, signer.signing_key);
            send_control(w, c, join, from, via_tcp, now);
            break;
        }
        case 8: {   // a Commit signed by a pool member
            if (!c.session) break;
            const FuzzClient& signer = *w.clients[in.ConsumeIntegralInRange<std::size_t>(0, client_count - 1)];
            const RoomId room_id = room_of(in.ConsumeIntegral<std::uint8_t>());
            send_control(w, c, commit_of(in, w, signer, room_id), from, via_tcp, now);
            break;
        }
        case 9:   // floor, leave and profile messages
            if (!c.session) break;
            send_control(w, c, room_message(in, room_of(in.ConsumeIntegral<std::uint8_t>())), from, via_tcp, now);
            break;
        default:   // voice through the client's link
            if (c.session) speak(in, w, c, from, via_tcp, now);
            break;
        }
        check_output(w);
        if (w.engine->session_count() > options.max_clients) std::abort();
        if (w.out.size() > 256) w.out.clear();
    }
    return 0;
}
