// What the engine's timers cost on a server that is mostly idle: 10,000 UDP sessions that have
// shaken hands and joined no room, plus one room of 10 in which member 0 holds the floor and
// talks. Measured:
//   - Tick/next_expiry: the runtime's question after every pass, when is the engine next due;
//   - Tick/nothing_due: a tick at the time of the previous one (no pair, no sweep, no floor
//     due);
//   - Tick/sweep_due: a tick 250 ms after the previous one, so the sweep runs; a voice frame of
//     the speaker reaches the engine before each (outside the timing), so the listeners' pairs
//     have their usual work too.
// The idle sessions stay silent; the runs stay well inside their 90 s of grace.
//
// The same three on a server full of rooms: 1,999 rooms of 2 members whose floors are idle
// (formed, committed, and left until their committer records expired), plus the talking room.
// Rooms/*: next_expiry, nothing_due, sweep_due as above.
#include <benchmark/benchmark.h>

#include <vector>

#include "proto/voice_link.h"
#include "testkit/bench_room.h"

namespace mirantel {
namespace {

using bench::Member;
using bench::RoomBench;

constexpr std::size_t idle_sessions = 10'000;
constexpr std::size_t room_members = 10;
constexpr std::int64_t sweep_step_us = 250'000;

// One 60-byte frame of member 0 at `now`, coded, sealed and handed to the engine.
void speak(RoomBench& b, VoiceLink& speaker, std::int64_t now) {
    std::vector<std::uint8_t> frame(60, 0x5A);
    (void)speaker.send_frame(frame, static_cast<std::uint64_t>(now));
    VoicePacket p;
    while (speaker.poll_packet(static_cast<std::uint64_t>(now), p)) {
        PacketBytes sealed;
        (void)b.people[0].session.seal(p.type, p.payload.span(), sealed);
        (void)b.engine->handle_packet(b.people[0].addr, false, sealed.span(), now, b.out);
    }
    b.out.clear();
}

// The talking room of both servers: member 0 takes the floor and speaks once.
struct TalkingRoom {
    RoomBench b;
    VoiceLink speaker = *VoiceLink::coded(1);
    std::int64_t now = bench::room_t0;

    void talk() { speak(b, speaker, now); }
    void start_turn() {
        b.send(b.people[0], FloorRequest{b.room, 0}, now);
        talk();
        b.engine->tick(now, b.out);
        b.out.clear();
    }
};

struct IdleServer : TalkingRoom {

    IdleServer() {
        ServerOptions options;
        options.max_clients = idle_sessions + room_members;
        options.handshake_load_threshold = 0;   // every handshake happens at one instant
        b = bench::form_room(room_members, options);
        const ServerIdentity id = test::identity_of(0xABCDEF);
        for (std::uint32_t i = 0; i < idle_sessions; ++i) {
            SocketAddress addr;
            addr.ip = IpAddress::v4(10, 2, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
            addr.port = 40000;
            ClientHandshake hs(test::key_of(0x100000 + i), id.x25519_public());
            (void)b.engine->handle_packet(addr, false, *hs.make_init(1, test::key_of(0x200000 + i)), now, b.out);
            b.out.clear();
        }
        start_turn();
    }

    bool whole() const { return b.engine->session_count() == idle_sessions + room_members; }
    static constexpr const char* incomplete = "not every session was admitted";
};

constexpr std::size_t idle_rooms = 1'999;
constexpr std::int64_t records_expired_us = 16'000'000;   // after the rooms' committer records

// Two members on addresses of their own: a handshake each, both join, the first commits both.
void add_pair_room(RoomBench& b, std::uint32_t n, std::int64_t now) {
    const ServerIdentity id = test::identity_of(0xABCDEF);
    RoomId room{};
    room[0] = static_cast<std::uint8_t>(n >> 8);
    room[1] = static_cast<std::uint8_t>(n);
    room[2] = 0xB0;
    Member pair[2];
    for (std::uint32_t k = 0; k < 2; ++k) {
        Member& m = pair[k];
        const std::uint32_t i = 2 * n + k;
        m.addr.ip = IpAddress::v4(10, 3, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
        m.addr.port = 40000;
        m.sign_seed = test::key_of(0x600000 + i);
        m.signing_key = crypto::ed25519_public_key(m.sign_seed);
        ClientHandshake hs(test::key_of(0x700000 + i), id.x25519_public());
        m.noise_key = crypto::x25519_public_key(test::key_of(0x700000 + i));
        (void)b.engine->handle_packet(m.addr, false, *hs.make_init(1, test::key_of(0x800000 + i)), now, b.out);
        m.session = std::move(*hs.read_response(b.out.at(0).bytes.span()));
        b.out.clear();
    }
    crypto::Key32 join_key{};
    join_key[0] = 0x55;
    for (Member& m : pair) b.send(m, make_join_request(room, 1, m.sign_seed, m.noise_key, join_key), now);
    CommitDraft d;
    d.room_id = room;
    d.epoch = 1;
    d.commit_dh_key = crypto::x25519_public_key(test::key_of(0x4000));
    d.roster = {{1, pair[0].signing_key, pair[0].noise_key, 1}, {2, pair[1].signing_key, pair[1].noise_key, 0}};
    for (const auto& e : d.roster) d.member_sigs.push_back({e.roster_id, {}, {}});
    d.profile_blob.assign(48, 0x0B);
    b.send(pair[0], make_commit(std::move(d), pair[0].sign_seed), now);
}

struct RoomServer : TalkingRoom {

    RoomServer() {
        ServerOptions options;
        options.handshake_load_threshold = 0;
        b = bench::form_room(room_members, options);
        for (std::uint32_t n = 0; n < idle_rooms; ++n) add_pair_room(b, n, now);
        // Every room's committer records go in the sweeps of the next 16 s; then the turn begins.
        for (const std::int64_t end = now + records_expired_us; now < end; now += sweep_step_us) {
            b.engine->tick(now, b.out);
            b.out.clear();
        }
        start_turn();
    }

    bool whole() const {
        return b.engine->session_count() == 2 * idle_rooms + room_members && b.engine->room_count() == idle_rooms + 1;
    }
    static constexpr const char* incomplete = "not every room was formed";
};

// The same three measures on either server; `Server::incomplete` says what went missing.
template <class Server>
void next_expiry(benchmark::State& state) {
    (void)crypto::crypto_init();
    Server s;
    if (!s.whole()) return state.SkipWithError(Server::incomplete);
    for (auto _ : state) benchmark::DoNotOptimize(s.b.engine->next_expiry(s.now));
}

template <class Server>
void tick_nothing_due(benchmark::State& state) {
    (void)crypto::crypto_init();
    Server s;
    if (!s.whole()) return state.SkipWithError(Server::incomplete);
    for (auto _ : state) {
        s.b.engine->tick(s.now, s.b.out);
        s.b.out.clear();
    }
}

template <class Server>
void tick_sweep_due(benchmark::State& state) {
    (void)crypto::crypto_init();
    Server s;
    if (!s.whole()) return state.SkipWithError(Server::incomplete);
    std::size_t out = 0;
    for (auto _ : state) {
        state.PauseTiming();
        s.now += sweep_step_us;
        s.talk();
        state.ResumeTiming();
        s.b.engine->tick(s.now, s.b.out);
        out += s.b.out.size();
        s.b.out.clear();
    }
    if (!s.whole()) state.SkipWithError("a session or room went during the run");
    if (s.b.engine->counters().voice_frames_relayed < static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("voice was not relayed");
    state.counters["out_per_tick"] = static_cast<double>(out) / static_cast<double>(state.iterations());
}

BENCHMARK(next_expiry<IdleServer>)->Name("Tick/next_expiry")->Repetitions(3)->Unit(benchmark::kNanosecond);
BENCHMARK(tick_nothing_due<IdleServer>)->Name("Tick/nothing_due")->Repetitions(3)->Unit(benchmark::kNanosecond);
// 200 sweeps are 50 s of engine time: inside the idle sessions' grace and the speaker's turn.
BENCHMARK(tick_sweep_due<IdleServer>)->Name("Tick/sweep_due")->Iterations(200)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(next_expiry<RoomServer>)->Name("Rooms/next_expiry")->Repetitions(3)->Unit(benchmark::kNanosecond);
BENCHMARK(tick_nothing_due<RoomServer>)->Name("Rooms/nothing_due")->Repetitions(3)->Unit(benchmark::kNanosecond);
// 200 sweeps are 50 s: with the 16 s of forming, inside the sessions' grace; inside the turn.
BENCHMARK(tick_sweep_due<RoomServer>)->Name("Rooms/sweep_due")->Iterations(200)->Repetitions(3)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mirantel
