// Voice relay through the engine, and what link pairs cost in memory.
//   - BM_RelayFrame: one speaker and 100 UDP listeners in a room of coding mode 1; each iteration
//     hands the engine one sealed 60-byte voice frame (sealed ahead of time) and runs the tick,
//     20 ms of engine time apart, so the tick's repair and feedback work of those 20 ms counts.
//     Every 50 s of engine time, outside the timing, the speaker asks for the floor again and
//     the listeners send a Keepalive (no feedback: what a sender does without it is included).
//     Figures: time per frame in; out_per_frame and out_packets_per_s for the sealed packets out.
//   - BM_IdleSessionMemory: live heap bytes per idle session after admission, UDP (with its
//     link pair) and TCP (without), and per bare link pair.
//   - BM_AdversarialSessionPeak: the most heap one hostile session makes the engine hold while it
//     holds the floor and streams repair-only and malformed coded packets, and while it listens
//     to a stream of the largest frames and never gives feedback.
// Heap bytes are counted by this program's own operator new/delete (usable size of each block).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "testkit/bench_room.h"
#include "proto/voice_link.h"
#include "proto/link_pair.h"

namespace {

std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void* counted(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    const auto now = live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                     static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return p;
}

void uncounted(void* p) noexcept {
    if (p == nullptr) return;
    live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
    std::free(p);
}

std::size_t aligned_size(std::size_t n, std::align_val_t a) {
    const auto al = static_cast<std::size_t>(a);
    return (n + al - 1) / al * al;
}

}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n == 0 ? 1 : n)); }
void* operator new(std::size_t n, std::align_val_t a) {
    return counted(std::aligned_alloc(static_cast<std::size_t>(a), aligned_size(n == 0 ? 1 : n, a)));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return counted(std::aligned_alloc(static_cast<std::size_t>(a), aligned_size(n == 0 ? 1 : n, a)));
}
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { uncounted(p); }

namespace mirantel {
namespace {

using test::key_of;
using bench::Member;
using bench::RoomBench;

constexpr std::int64_t t0 = bench::room_t0;
constexpr std::int64_t frame_step_us = 20'000;
constexpr std::size_t turn_frames = 2'500;   // 50 s of speech; the floor is asked again after that

// The speaker's frames, coded by its own voice link and sealed, one turn's worth at a time.
struct Speaker {
    Member& member;
    VoiceLink link = *VoiceLink::coded(1);
    std::vector<PacketBytes> packets;
    std::vector<std::int64_t> times;

    explicit Speaker(Member& m) : member(m) {}

    void prepare(std::int64_t from, std::size_t frames, std::size_t frame_len) {
        packets.clear();
        times.clear();
        std::vector<std::uint8_t> frame(frame_len);
        for (std::size_t i = 0; i < frames; ++i) {
            const std::int64_t now = from + static_cast<std::int64_t>(i) * frame_step_us;
            frame[0] = static_cast<std::uint8_t>(i);
            (void)link.send_frame(frame, static_cast<std::uint64_t>(now));
            VoicePacket p;
            while (link.poll_packet(static_cast<std::uint64_t>(now), p)) {
                PacketBytes sealed;
                (void)member.session.seal(p.type, p.payload.span(), sealed);
                packets.push_back(sealed);
                times.push_back(now);
            }
        }
    }
};

void take_floor(RoomBench& b, Member& m, std::int64_t now) {
    b.send(m, FloorRelease{b.room}, now);
    b.send(m, FloorRequest{b.room, 0}, now);
}

// Every listener sends a Keepalive, as its client would while listening.
void keep_alive(RoomBench& b, std::int64_t now) {
    for (std::size_t i = 1; i < b.people.size(); ++i) {
        PacketBytes p;
        (void)b.people[i].session.seal(OuterType::Keepalive, {}, p);
        (void)b.engine->handle_packet(b.people[i].addr, false, p.span(), now, b.out);
    }
    b.out.clear();
}

void BM_RelayFrame(benchmark::State& state) {
    (void)crypto::crypto_init();
    const auto listeners = static_cast<std::size_t>(state.range(0));
    RoomBench b = bench::form_room(listeners + 1);
    Speaker speaker(b.people[0]);
    std::int64_t now = t0 + 1'000'000;
    std::size_t next = 0;
    std::uint64_t packets_out = 0;
    std::uint64_t frames_in = 0;
    for (auto _ : state) {
        if (next == speaker.packets.size()) {
            state.PauseTiming();
            take_floor(b, b.people[0], now);
            keep_alive(b, now);
            speaker.prepare(now + frame_step_us, turn_frames, 60);
            next = 0;
            state.ResumeTiming();
        }
        now = speaker.times[next];
        (void)b.engine->handle_packet(b.people[0].addr, false, speaker.packets[next++].span(), now, b.out);
        b.engine->tick(now, b.out);
        packets_out += b.out.size();
        b.out.clear();
        ++frames_in;
    }
    if (b.engine->counters().voice_frames_relayed != frames_in) state.SkipWithError("not every frame was relayed");
    state.counters["out_per_frame"] = static_cast<double>(packets_out) / static_cast<double>(frames_in);
    state.counters["out_packets_per_s"] = benchmark::Counter(static_cast<double>(packets_out), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RelayFrame)->Arg(100)->Iterations(20'000)->Repetitions(5)->Unit(benchmark::kMicrosecond);

// Bytes the heap holds per idle session: `count` sessions admitted into a fresh engine.
double bytes_per_session(std::size_t count, bool via_tcp) {
    ServerOptions options;
    options.max_clients = count;
    options.cookie_threshold = count + 1;
    options.handshake_load_threshold = 1'000'000'000;
    const ServerIdentity identity = test::identity_of(0xABCDEF);
    auto engine = std::move(*Engine::create(options, identity, nullptr));
    std::vector<OutgoingPacket> out;
    out.reserve(4);
    const std::int64_t before = live_bytes.load();
    for (std::size_t i = 0; i < count; ++i) {
        SocketAddress a;
        a.ip = IpAddress::v4(10, 2, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
        a.port = 5000;
        ClientHandshake hs(key_of(static_cast<std::uint32_t>(0x10000 + i)), identity.x25519_public());
        (void)engine->handle_packet(a, via_tcp, *hs.make_init(1, key_of(static_cast<std::uint32_t>(0x90000 + i))), t0,
                                    out);
        out.clear();
    }
    if (engine->session_count() != count) return -1;
    return static_cast<double>(live_bytes.load() - before) / static_cast<double>(count);
}

void BM_IdleSessionMemory(benchmark::State& state) {
    (void)crypto::crypto_init();
    const auto count = static_cast<std::size_t>(state.range(0));
    double udp = 0;
    double tcp = 0;
    double pair = 0;
    for (auto _ : state) {
        udp = bytes_per_session(count, false);
        tcp = bytes_per_session(count, true);
        std::vector<LinkPair> pairs;
        pairs.reserve(count);
        const std::int64_t before = live_bytes.load();
        for (std::size_t i = 0; i < count; ++i) pairs.push_back(*LinkPair::create(1));
        pair = static_cast<double>(live_bytes.load() - before) / static_cast<double>(count);
    }
    if (udp < 0 || tcp < 0) state.SkipWithError("not every session was admitted");
    state.counters["bytes_per_udp_session"] = udp;
    state.counters["bytes_per_tcp_session"] = tcp;
    state.counters["bytes_per_link_pair"] = pair;
}
BENCHMARK(BM_IdleSessionMemory)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// One packet of a prepared script: who sends it, when.
struct Step {
    Member* from;
    PacketBytes packet;
    std::int64_t now;
};

void script_floor(std::vector<Step>& script, Member& m, const RoomId& room, std::int64_t now) {
    for (const ControlMessage& message : {ControlMessage{FloorRelease{room}}, ControlMessage{FloorRequest{room, 0}}}) {
        const auto packets = m.channel.seal(m.session, message);   // held: the loop must not outlive it
        if (!packets) continue;
        for (const PacketBytes& p : *packets) script.push_back({&m, p, now});
    }
}

// The hostile session: first it holds the floor and sends coded packets that never complete a
// frame (the repair packets of the largest frames, their source packets withheld, and bytes
// that are no packet at all); then it listens, never answering, to a partner's stream of the
// largest frames (each side sends a Keepalive every 10 s meanwhile). The whole script is sealed before the measurement, so the heap above the
// level before is the engine's (its voice buffers and output list included).
std::vector<Step> hostile_script(Member& hostile, Member& partner, const RoomId& room, std::int64_t now) {
    std::vector<Step> script;
    VoiceLink coder = *VoiceLink::coded(1);
    std::vector<std::uint8_t> frame(coder.max_frame_len(), 0x5A);
    std::uint32_t noise = 0x12345678;
    auto seal = [&](Member& m, OuterType type, std::span<const std::uint8_t> payload) {
        PacketBytes sealed;
        (void)m.session.seal(type, payload, sealed);
        script.push_back({&m, sealed, now});
    };
    for (int turn = 0; turn < 4; ++turn) {
        script_floor(script, hostile, room, now);
        for (std::size_t i = 0; i < turn_frames; ++i) {
            now += frame_step_us;
            frame[0] = static_cast<std::uint8_t>(i);
            (void)coder.send_frame(frame, static_cast<std::uint64_t>(now));
            coder.tick(static_cast<std::uint64_t>(now + 100'000));   // its repairs, due at once
            VoicePacket p;
            std::size_t k = 0;
            while (coder.poll_packet(static_cast<std::uint64_t>(now + 100'000), p)) {
                if (k++ >= 8) seal(hostile, p.type, p.payload.span());   // the source packets are withheld
            }
            if (i % 500 == 0) seal(partner, OuterType::Keepalive, {});   // the listener stays alive
            std::vector<std::uint8_t> junk(40 + i % 900);
            for (auto& x : junk) x = static_cast<std::uint8_t>((noise = noise * 1103515245u + 12345u) >> 24);
            seal(hostile, OuterType::Voice, junk);
        }
    }
    VoiceLink speaker = *VoiceLink::coded(1);
    for (int turn = 0; turn < 4; ++turn) {
        script_floor(script, partner, room, now);
        for (std::size_t i = 0; i < turn_frames; ++i) {
            now += frame_step_us;
            frame[0] = static_cast<std::uint8_t>(i);
            (void)speaker.send_frame(frame, static_cast<std::uint64_t>(now));
            speaker.tick(static_cast<std::uint64_t>(now));
            if (i % 500 == 0) seal(hostile, OuterType::Keepalive, {});   // alive, but never feedback
            VoicePacket p;
            while (speaker.poll_packet(static_cast<std::uint64_t>(now), p)) seal(partner, p.type, p.payload.span());
        }
    }
    return script;
}

void BM_AdversarialSessionPeak(benchmark::State& state) {
    (void)crypto::crypto_init();
    std::int64_t peak_above = 0;
    std::int64_t held_after = 0;
    std::size_t relayed = 0;
    for (auto _ : state) {
        RoomBench b = bench::form_room(2);
        const std::vector<Step> script = hostile_script(b.people[0], b.people[1], b.room, t0 + 1'000'000);
        b.out.reserve(4096);
        const std::int64_t before = live_bytes.load();
        peak_bytes.store(before);
        for (const Step& step : script) {
            (void)b.engine->handle_packet(step.from->addr, false, step.packet.span(), step.now, b.out);
            b.engine->tick(step.now, b.out);
            b.out.clear();
        }
        peak_above = peak_bytes.load() - before;
        held_after = live_bytes.load() - before;
        relayed = b.engine->counters().voice_frames_relayed;
    }
    state.counters["peak_bytes_above_idle"] = static_cast<double>(peak_above);
    state.counters["held_bytes_after"] = static_cast<double>(held_after);
    state.counters["frames_relayed"] = static_cast<double>(relayed);
}
BENCHMARK(BM_AdversarialSessionPeak)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirantel
