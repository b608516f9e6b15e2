// One FloorRequest in a room of 128 members with 16 waiting, through the engine, including the
// control messages it encodes and seals:
//   - the holder asking again: FloorGranted to all 128 members;
//   - a priority request into the full queue: its FloorQueued, the FloorDenied of the entry it
//     pushes out and FloorQueued to the 15 others (the queue is put back between iterations,
//     outside the timing).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "bench/bench_keys.h"
#include "proto/client.h"
#include "proto/control.h"
#include "proto/room_client.h"
#include "proto/roster.h"
#include "server/engine.h"

namespace mirantel {
namespace {

using bench::bench_identity;
using bench::key_of;

constexpr std::size_t members = 128;
constexpr std::size_t waiting = 16;
constexpr std::int64_t t0 = 1'000'000'000;
constexpr std::int64_t iterations = 20'000;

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

// 128 sessions, each on its own address, all members of one room; member 0 is the admin.
RoomBench form_room() {
    RoomBench b;
    ServerOptions options;
    options.cookie_threshold = 1'000'000;
    const ServerIdentity id = bench_identity();
    b.engine = std::move(*Engine::create(options, id, nullptr));
    b.room.fill(0x71);
    b.people.resize(members);
    for (std::uint32_t i = 0; i < members; ++i) {
        Member& m = b.people[i];
        m.addr.ip = IpAddress::v4(10, 1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
        m.addr.port = 40000;
        m.sign_seed = key_of(0x1000 + i);
        m.signing_key = crypto::ed25519_public_key(m.sign_seed);
        ClientHandshake hs(key_of(0x2000 + i), id.x25519_public());
        m.noise_key = crypto::x25519_public_key(key_of(0x2000 + i));
        (void)b.engine->handle_packet(m.addr, false, *hs.make_init(1, key_of(0x3000 + i)), t0, b.out);
        m.session = std::move(*hs.read_response(b.out.at(0).bytes.span()));
        b.out.clear();
    }
    crypto::Key32 join_key{};
    join_key[0] = 0x55;
    auto join = [&](Member& m) { b.send(m, make_join_request(b.room, 1, m.sign_seed, m.noise_key, join_key), t0); };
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
        d.commit_dh_key = crypto::x25519_public_key(key_of(0x4000));
        d.prev_transcript = transcript;
        d.roster = roster;
        for (const auto& e : roster) d.member_sigs.push_back({e.roster_id, {}, {}});
        d.profile_blob.assign(48, 0x0B);
        const Commit commit = make_commit(std::move(d), b.people[0].sign_seed);
        transcript = commit_transcript(commit);
        b.send(b.people[0], commit, t0);
    }
    return b;
}

// Member 0 holds the floor (with priority if asked), members 1..16 wait in order.
RoomBench busy_room(bool priority_holder) {
    RoomBench b = form_room();
    b.send(b.people[0], FloorRequest{b.room, static_cast<std::uint8_t>(priority_holder ? 1 : 0)}, t0);
    for (std::size_t i = 1; i <= waiting; ++i) b.send(b.people[i], FloorRequest{b.room, 0}, t0);
    return b;
}

void BM_FloorRequestHolderAgain(benchmark::State& state) {
    (void)crypto::crypto_init();
    RoomBench b = busy_room(false);
    Member& holder = b.people[0];
    const auto packets = b.sealed(holder, std::vector<ControlMessage>(iterations, FloorRequest{b.room, 0}));
    std::size_t i = 0;
    std::size_t sent = 0;
    for (auto _ : state) {
        (void)b.engine->handle_packet(holder.addr, false, packets[i++].span(), t0 + 1'000'000, b.out);
        sent = b.out.size();
        b.out.clear();
    }
    if (sent != members) state.SkipWithError("expected one FloorGranted per member");
    state.counters["messages"] = static_cast<double>(sent);
}
BENCHMARK(BM_FloorRequestHolderAgain)->Iterations(iterations)->Repetitions(5)->Unit(benchmark::kMicrosecond);

void BM_FloorRequestPriorityIntoFullQueue(benchmark::State& state) {
    (void)crypto::crypto_init();
    RoomBench b = busy_room(true);
    Member& asker = b.people[waiting + 1];
    Member& last = b.people[waiting];
    std::vector<ControlMessage> asker_script;
    for (std::int64_t k = 0; k < iterations; ++k) {
        asker_script.push_back(FloorRequest{b.room, 1});
        asker_script.push_back(FloorRelease{b.room});
    }
    const auto asker_packets = b.sealed(asker, asker_script);
    const auto last_packets = b.sealed(last, std::vector<ControlMessage>(iterations, FloorRequest{b.room, 0}));
    const std::int64_t now = t0 + 1'000'000;
    std::size_t i = 0;
    std::size_t sent = 0;
    for (auto _ : state) {
        (void)b.engine->handle_packet(asker.addr, false, asker_packets[2 * i].span(), now, b.out);
        sent = b.out.size();
        state.PauseTiming();
        b.out.clear();
        (void)b.engine->handle_packet(asker.addr, false, asker_packets[2 * i + 1].span(), now, b.out);
        (void)b.engine->handle_packet(last.addr, false, last_packets[i].span(), now, b.out);
        b.out.clear();
        ++i;
        state.ResumeTiming();
    }
    if (sent != waiting + 1) state.SkipWithError("expected 17 messages");
    state.counters["messages"] = static_cast<double>(sent);
}
BENCHMARK(BM_FloorRequestPriorityIntoFullQueue)->Iterations(iterations)->Repetitions(5)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mirantel
