// testkit/bench_room.h -- one engine with a room of N sessions, each on its own address, all of
// them members (member 0 is the admin), formed through real handshakes, joins and commits.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "proto/client.h"
#include "proto/control.h"
#include "proto/room_client.h"
#include "proto/roster.h"
#include "server/engine.h"
#include "testkit/keys.h"

namespace mirantel::bench {

inline constexpr std::int64_t room_t0 = 1'000'000'000;

struct Member {
    ClientSession session;
    ControlChannel channel;
    SocketAddress addr;
    crypto::SecretKey sign_seed;
    crypto::Key32 signing_key;
    crypto::Key32 noise_key;
};

struct RoomBench {
    std::unique_ptr<Engine> engine;
    std::vector<Member> people;
    RoomId room{};
    std::vector<OutgoingPacket> out;

    void send(Member& m, const ControlMessage& message, std::int64_t now) {
        // Held in a local: a range-for over *temporary would read the packets after it died.
        const auto packets = m.channel.seal(m.session, message);
        if (!packets) return;
        for (const auto& p : *packets) {
            (void)engine->handle_packet(m.addr, false, p.span(), now, out);
        }
        out.clear();
    }

    // Sealed ahead of time, so the timed loop only hands packets to the engine.
    std::vector<PacketBytes> sealed(Member& m, const std::vector<ControlMessage>& messages) {
        std::vector<PacketBytes> list;
        for (const auto& message : messages) list.push_back(m.channel.seal(m.session, message)->at(0));
        return list;
    }
};

// `members` UDP sessions, each on its own address, all members of one room in coding mode 1;
// member 0 is the admin. Everything happens at room_t0. `options` are the engine's, with the
// cookie threshold raised so that every handshake is answered at once.
inline RoomBench form_room(std::size_t members, ServerOptions options = {}) {
    RoomBench b;
    options.cookie_threshold = 1'000'000;
    const ServerIdentity id = test::identity_of(0xABCDEF);
    b.engine = std::move(*Engine::create(options, id, nullptr));
    b.room.fill(0x71);
    b.people.resize(members);
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(members); ++i) {
        Member& m = b.people[i];
        m.addr.ip = IpAddress::v4(10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
        m.addr.port = 40000;
        m.sign_seed = test::key_of(0x1000 + i);
        m.signing_key = crypto::ed25519_public_key(m.sign_seed);
        ClientHandshake hs(test::key_of(0x2000 + i), id.x25519_public());
        m.noise_key = crypto::x25519_public_key(test::key_of(0x2000 + i));
        (void)b.engine->handle_packet(m.addr, false, *hs.make_init(1, test::key_of(0x3000 + i)), room_t0, b.out);
        m.session = std::move(*hs.read_response(b.out.at(0).bytes.span()));
        b.out.clear();
    }
    crypto::Key32 join_key{};
    join_key[0] = 0x55;
    auto join = [&](Member& m) { b.send(m, make_join_request(b.room, 1, m.sign_seed, m.noise_key, join_key), room_t0); };
    join(b.people[0]);
    std::vector<RosterEntry> roster{{1, b.people[0].signing_key, b.people[0].noise_key, 1}};
    crypto::Digest32 transcript{};
    std::uint64_t epoch = 0;
    for (std::size_t first = 1; first < members; first += 15) {   // at most 16 joiners wait at once
        for (std::size_t i = first; i < std::min(members, first + 15); ++i) {
            join(b.people[i]);
            roster.push_back({static_cast<std::uint16_t>(i + 1), b.people[i].signing_key, b.people[i].noise_key, 0});
        }
        CommitDraft d;
        d.room_id = b.room;
        d.epoch = ++epoch;
        d.commit_dh_key = crypto::x25519_public_key(test::key_of(0x4000));
        d.prev_transcript = transcript;
        d.roster = roster;
        for (const auto& e : roster) d.member_sigs.push_back({e.roster_id, {}, {}});
        d.profile_blob.assign(48, 0x0B);
        const Commit commit = make_commit(std::move(d), b.people[0].sign_seed);
        transcript = commit_transcript(commit);
        b.send(b.people[0], commit, room_t0);
    }
    return b;
}

}  // namespace mirantel::bench
