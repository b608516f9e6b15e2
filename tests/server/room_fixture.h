// tests/server/room_fixture.h -- clients that join rooms and commit rosters through the engine,
// built on the client library, with an inbox per client that opens what the engine sent it.
#pragma once

#include <memory>
#include <variant>

#include "proto/control.h"
#include "proto/room_client.h"
#include "proto/roster.h"
#include "server/room.h"
#include "tests/server/engine_fixture.h"

namespace mirantel::test {

inline constexpr std::int64_t second = 1'000'000;

// One client: its identity, its session and what it has received.
struct RoomClient {
    TestClient client;
    ClientSession session;
    ControlChannel channel;
    SocketAddress addr;
    bool via_tcp = false;   // made over the TLS fallback: every packet goes through handle_packet with via_tcp
    crypto::SecretKey sign_seed;
    crypto::Key32 signing_key;

    RoomClient(std::uint32_t seed, const crypto::Key32& server_public, const SocketAddress& from)
        : client(seed, server_public), addr(from), sign_seed(key_of(0x400000 + seed)),
          signing_key(crypto::ed25519_public_key(sign_seed)) {}

    std::uint32_t cid() const { return session.cid; }
    const crypto::Key32& noise_key() const { return client.public_key; }
    RosterEntry entry(std::uint16_t roster_id, bool admin = false) const {
        return {roster_id, signing_key, noise_key(), static_cast<std::uint8_t>(admin ? 1 : 0)};
    }
};

// What one client got from one engine call: control messages and the payloads of keepalives.
struct Inbox {
    std::vector<ControlMessage> messages;
    std::vector<std::vector<std::uint8_t>> keepalives;
    std::size_t control_packets = 0;

    template <class M>
    std::vector<M> all() const {
        std::vector<M> found;
        for (const auto& m : messages) {
            if (const auto* p = std::get_if<M>(&m)) found.push_back(*p);
        }
        return found;
    }
    bool probed() const {
        for (const auto& k : keepalives) {
            if (k == std::vector<std::uint8_t>{0x01}) return true;
        }
        return false;
    }
};

inline RoomId room_named(std::uint8_t v) {
    RoomId id;
    id.fill(v);
    return id;
}

class RoomFixture : public EngineFixture {
protected:
    // A connected client on its own IP address (10.x.y.z).
    RoomClient& add_client(std::int64_t now, std::optional<SocketAddress> from = std::nullopt, bool via_tcp = false) {
        const auto n = static_cast<std::uint32_t>(clients.size() + 1);
        auto c = std::make_unique<RoomClient>(
            n, server_public,
            from.value_or(udp_addr(10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                                   static_cast<std::uint8_t>(n), static_cast<std::uint16_t>(40000 + n % 1000))));
        c->via_tcp = via_tcp;
        c->session = connect(c->client, c->addr, now, via_tcp);
        clients.push_back(std::move(c));
        return *clients.back();
    }

    // Sends one control message (in as many packets as it takes) and returns everything queued.
    std::vector<OutgoingPacket> control(RoomClient& c, const ControlMessage& m, std::int64_t now) {
        auto packets = c.channel.seal(c.session, m);
        EXPECT_TRUE(packets) << (packets ? "" : to_string(packets.error()));
        std::vector<OutgoingPacket> out;
        if (!packets) return out;
        for (const auto& p : *packets) (void)engine->handle_packet(c.addr, c.via_tcp, p.span(), now, out);
        return out;
    }

    // One packet `c` received, opened.
    struct Opened {
        OuterType type;
        std::vector<std::uint8_t> payload;
        bool via_tcp;
    };

    // Opens every packet `out` holds for `c`, in order; each must open.
    std::vector<Opened> open_all(RoomClient& c, const std::vector<OutgoingPacket>& out) {
        std::vector<Opened> opened;
        std::array<std::uint8_t, mtu_cap> plain{};
        for (const auto& pkt : out) {
            if (pkt.cid != c.cid()) continue;
            const auto span = std::span(plain).first(pkt.bytes.size() - transport_overhead);
            const auto type = c.session.open(pkt.bytes.span(), span);
            EXPECT_TRUE(type);
            if (type) opened.push_back({*type, {span.begin(), span.end()}, pkt.via_tcp});
        }
        return opened;
    }

    // Opens what `out` holds for `c`.
    Inbox inbox(RoomClient& c, const std::vector<OutgoingPacket>& out, std::int64_t now) {
        Inbox in;
        for (const Opened& o : open_all(c, out)) {
            if (o.type == OuterType::Keepalive) in.keepalives.push_back(o.payload);
            if (o.type != OuterType::Control) continue;
            ++in.control_packets;
            auto m = c.channel.open(o.payload, now);
            EXPECT_TRUE(m) << (m ? "" : to_string(m.error()));
            if (m && *m) in.messages.push_back(std::move(**m));
        }
        return in;
    }

    JoinRequest join_of(RoomClient& c, const RoomId& room, std::uint8_t mode = 1) {
        crypto::Key32 join_key{};
        join_key[0] = 0x55;
        return make_join_request(room, mode, c.sign_seed, c.noise_key(), join_key);
    }

    std::vector<OutgoingPacket> join(RoomClient& c, const RoomId& room, std::int64_t now, std::uint8_t mode = 1) {
        return control(c, join_of(c, room, mode), now);
    }

    // A commit by `by` naming `roster` (roster ids as given), chained to the room's transcript.
    Commit commit_of(RoomClient& by, const RoomId& room, std::vector<RosterEntry> roster,
                     std::vector<crypto::Key32> revoked = {}) {
        const Room* r = engine->find_room(room);
        CommitDraft d;
        d.room_id = room;
        d.epoch = r ? r->epoch + 1 : 1;
        d.commit_dh_key = crypto::x25519_public_key(key_of(0x500000));
        d.prev_transcript = r && r->transcript ? *r->transcript : crypto::Digest32{};
        d.roster = std::move(roster);
        d.revoked = std::move(revoked);
        for (const auto& e : d.roster) d.member_sigs.push_back({e.roster_id, {}, {}});
        d.profile_blob.assign(48, 0x0B);
        return make_commit(std::move(d), by.sign_seed);
    }

    // Joins every client in `joiners` (pending), then has `admin` commit them all in.
    void admit(RoomClient& admin, const RoomId& room, const std::vector<RoomClient*>& joiners,
               std::vector<RosterEntry>& roster, std::int64_t now) {
        for (RoomClient* j : joiners) {
            join(*j, room, now);
            roster.push_back(j->entry(static_cast<std::uint16_t>(roster.size() + 1)));
        }
        const auto out = control(admin, commit_of(admin, room, roster), now);
        for (RoomClient* j : joiners) ASSERT_EQ(inbox(*j, out, now).all<Commit>().size(), 1u);
    }

    std::vector<std::unique_ptr<RoomClient>> clients;
};

}  // namespace mirantel::test
