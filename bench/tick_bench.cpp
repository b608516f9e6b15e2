// What the engine's timers cost on a server that is mostly idle: 10,000 UDP sessions that have
// shaken hands and joined no room, plus one room of 10 in which member 0 holds the floor and
// talks. Measured:
//   - Tick/next_expiry: the runtime's question after every pass, when is the engine next due;
//   - Tick/nothing_due: a tick at the time of the previous one (no pair, no sweep due; the
//     floors are looked at, as on every tick);
//   - Tick/sweep_due: a tick 250 ms after the previous one, so the sweep runs; a voice frame of
//     the speaker reaches the engine before each (outside the timing), so the listeners' pairs
//     have their usual work too.
// The idle sessions stay silent; the runs stay well inside their 90 s of grace.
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

struct IdleServer {
    RoomBench b;
    VoiceLink speaker = *VoiceLink::coded(1);
    std::int64_t now = bench::room_t0;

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
        b.send(b.people[0], FloorRequest{b.room, 0}, now);
        talk();
        b.engine->tick(now, b.out);
        b.out.clear();
    }

    // One 60-byte frame of the speaker at `now`, coded, sealed and handed to the engine.
    void talk() {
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

    bool whole() const { return b.engine->session_count() == idle_sessions + room_members; }
};

void BM_NextExpiry(benchmark::State& state) {
    (void)crypto::crypto_init();
    IdleServer s;
    if (!s.whole()) return state.SkipWithError("not every session was admitted");
    for (auto _ : state) benchmark::DoNotOptimize(s.b.engine->next_expiry(s.now));
}
BENCHMARK(BM_NextExpiry)->Name("Tick/next_expiry")->Repetitions(3)->Unit(benchmark::kNanosecond);

void BM_TickNothingDue(benchmark::State& state) {
    (void)crypto::crypto_init();
    IdleServer s;
    if (!s.whole()) return state.SkipWithError("not every session was admitted");
    for (auto _ : state) {
        s.b.engine->tick(s.now, s.b.out);
        s.b.out.clear();
    }
}
BENCHMARK(BM_TickNothingDue)->Name("Tick/nothing_due")->Repetitions(3)->Unit(benchmark::kNanosecond);

void BM_TickSweepDue(benchmark::State& state) {
    (void)crypto::crypto_init();
    IdleServer s;
    if (!s.whole()) return state.SkipWithError("not every session was admitted");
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
    if (!s.whole()) state.SkipWithError("a session was evicted during the run");
    if (s.b.engine->counters().voice_frames_relayed < static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("voice was not relayed");
    state.counters["out_per_tick"] = static_cast<double>(out) / static_cast<double>(state.iterations());
}
// 200 sweeps are 50 s of engine time: inside the idle sessions' grace and the speaker's turn.
BENCHMARK(BM_TickSweepDue)->Name("Tick/sweep_due")->Iterations(200)->Repetitions(3)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mirantel
