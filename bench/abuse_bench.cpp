// What two abuses get out of the engine, each played through handle_packet at chosen instants
// (no sockets; the engine's own clock), bounded in count:
//   - BM_ForgedSourceReflection: a member of a two-member room sends one Keepalive with a forged
//     source address (the victim's) while the other member talks for 5 s (200 frames a second of
//     800 bytes, coding mode 1). Reports the bytes that went to the victim and their ratio to the
//     forged bytes (victim_bytes, ratio);
//   - BM_JoinFlood/layout:0 and :1: 64 sessions (two IPv4 addresses with 32 each; sixteen IPv6
//     /64 networks with four addresses each) ask to join one room every 9 ms (about 7,100 requests a
//     second) for 8 s while an honest client from a fresh address asks every 1.5 s, as the
//     client does; the committer answers nothing but keeps its session alive. Reports the engine
//     time from the honest client's first request until its request reached the committer
//     (honest_wait_s; 9 means never within the 8 s), the JoinRequests the committer got a second
//     (forwards_per_s) and the CPU per flood request (the benchmark's CPU time divided by the
//     requests: us_per_request, printed with the unit "s" but in microseconds).
#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "testkit/bench_room.h"
#include "proto/voice_link.h"

namespace mirantel::bench {
namespace {

constexpr std::int64_t ms = 1000;
constexpr std::int64_t sec = 1'000'000;

// A session for a client with keys from `n`, at `addr`, on `b`'s engine.
Member connect(RoomBench& b, std::uint32_t n, const SocketAddress& addr) {
    const ServerIdentity id = test::identity_of(0xABCDEF);
    Member m;
    m.addr = addr;
    m.sign_seed = test::key_of(0x7000 + n);
    m.signing_key = crypto::ed25519_public_key(m.sign_seed);
    ClientHandshake hs(test::key_of(0x8000 + n), id.x25519_public());
    m.noise_key = crypto::x25519_public_key(test::key_of(0x8000 + n));
    (void)b.engine->handle_packet(m.addr, false, *hs.make_init(1, test::key_of(0x9000 + n)), room_t0, b.out);
    m.session = std::move(*hs.read_response(b.out.at(0).bytes.span()));
    b.out.clear();
    return m;
}

std::uint64_t bytes_to(const std::vector<OutgoingPacket>& out, const SocketAddress& to) {
    std::uint64_t n = 0;
    for (const auto& p : out) {
        if (p.destination == to) n += p.bytes.size();
    }
    return n;
}

void BM_ForgedSourceReflection(benchmark::State& state) {
    std::uint64_t victim_bytes = 0;
    std::uint64_t forged_bytes = 0;
    for (auto _ : state) {
        RoomBench b = form_room(2);
        Member& speaker = b.people[0];
        Member& forger = b.people[1];
        b.send(speaker, FloorRequest{b.room, 0}, room_t0);
        auto link = *VoiceLink::coded(1);
        SocketAddress victim;
        victim.ip = IpAddress::v4(198, 51, 100, 99);
        victim.port = 9;

        PacketBytes forged;
        (void)forger.session.seal(OuterType::Keepalive, {}, forged);
        forged_bytes += forged.size();
        (void)b.engine->handle_packet(victim, false, forged.span(), room_t0 + 1 * ms, b.out);
        victim_bytes += bytes_to(b.out, victim);
        b.out.clear();

        const std::vector<std::uint8_t> frame(std::min<std::size_t>(800, link.max_frame_len()), 0x5A);
        for (std::int64_t t = room_t0 + 5 * ms; t < room_t0 + 5 * sec; t += 5 * ms) {
            (void)link.send_frame(frame, static_cast<std::uint64_t>(t));
            VoicePacket p;
            while (link.poll_packet(static_cast<std::uint64_t>(t), p)) {
                PacketBytes sealed;
                (void)speaker.session.seal(p.type, p.payload.span(), sealed);
                (void)b.engine->handle_packet(speaker.addr, false, sealed.span(), t, b.out);
            }
            b.engine->tick(t, b.out);
            victim_bytes += bytes_to(b.out, victim);
            b.out.clear();
        }
    }
    state.counters["victim_bytes"] = static_cast<double>(victim_bytes) / static_cast<double>(state.iterations());
    state.counters["ratio"] = static_cast<double>(victim_bytes) / static_cast<double>(forged_bytes);
}
BENCHMARK(BM_ForgedSourceReflection)->Iterations(3)->Unit(benchmark::kMillisecond);

SocketAddress flood_address(int layout, int i) {
    SocketAddress a;
    if (layout == 0) {   // two IPv4 addresses, 32 sessions each
        a.ip = IpAddress::v4(192, 0, 2, static_cast<std::uint8_t>(1 + i % 2));
        a.port = static_cast<std::uint16_t>(20000 + i);
        return a;
    }
    // sixteen IPv6 /64 networks, four addresses each
    a.ip.family = AddressFamily::ipv6;
    a.ip.bytes = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, static_cast<std::uint8_t>(i % 16), 0, 0, 0, 0, 0, 0, 0,
                  static_cast<std::uint8_t>(1 + i / 16)};
    a.port = 40000;
    return a;
}

// True when a JoinRequest of `joiner` is among what `out` holds for `committer`; `forwards` counts
// every JoinRequest the committer got.
bool forwarded(Member& committer, const std::vector<OutgoingPacket>& out, const Member& joiner, std::int64_t now,
               std::uint64_t& forwards) {
    bool found = false;
    std::array<std::uint8_t, mtu_cap> plain{};
    for (const auto& p : out) {
        if (p.cid != committer.session.cid) continue;
        const auto span = std::span(plain).first(p.bytes.size() - transport_overhead);
        const auto type = committer.session.open(p.bytes.span(), span);
        if (!type || *type != OuterType::Control) continue;
        auto m = committer.channel.open(span, now);
        if (!m || !*m) continue;
        const auto* j = std::get_if<JoinRequest>(&**m);
        if (j == nullptr) continue;
        ++forwards;
        if (j->signing_key == joiner.signing_key) found = true;
    }
    return found;
}

void BM_JoinFlood(benchmark::State& state) {
    const int layout = static_cast<int>(state.range(0));
    double wait_total = 0;
    std::uint64_t requests = 0;
    std::uint64_t forwards = 0;
    for (auto _ : state) {
        state.PauseTiming();
        RoomBench b = form_room(1);
        Member& committer = b.people[0];
        std::vector<Member> flood;
        std::vector<std::vector<PacketBytes>> flood_packets;
        crypto::Key32 join_key{};
        join_key[0] = 0x55;
        for (int i = 0; i < 64; ++i) flood.push_back(connect(b, static_cast<std::uint32_t>(i), flood_address(layout, i)));
        SocketAddress fresh;
        fresh.ip = IpAddress::v4(203, 0, 113, 5);
        fresh.port = 50000;
        Member honest = connect(b, 1000, fresh);
        // Sealed ahead: 900 requests per session, enough for 8 s.
        for (Member& m : flood) {
            const JoinRequest j = make_join_request(b.room, 1, m.sign_seed, m.noise_key, join_key);
            std::vector<PacketBytes> packets;
            for (int k = 0; k < 900; ++k) packets.push_back(m.channel.seal(m.session, j)->at(0));
            flood_packets.push_back(std::move(packets));
        }
        const JoinRequest honest_join = make_join_request(b.room, 1, honest.sign_seed, honest.noise_key, join_key);
        state.ResumeTiming();

        const std::int64_t start = room_t0 + sec;
        std::int64_t honest_next = start + sec;
        std::optional<std::int64_t> honest_first;
        std::optional<std::int64_t> reached;
        int step = 0;
        for (std::int64_t t = start; t < start + 8 * sec; t += 9 * ms, ++step) {
            for (std::size_t i = 0; i < flood.size(); ++i) {
                (void)b.engine->handle_packet(flood[i].addr, false, flood_packets[i][static_cast<std::size_t>(step)].span(),
                                              t, b.out);
                ++requests;
            }
            if (t >= honest_next) {
                if (!honest_first) honest_first = t;
                const auto packets = honest.channel.seal(honest.session, honest_join);
                if (packets) {
                    for (const auto& p : *packets) (void)b.engine->handle_packet(honest.addr, false, p.span(), t, b.out);
                }
                honest_next = t + 1500 * ms;
            }
            if (step % 111 == 0) {
                PacketBytes k;
                (void)committer.session.seal(OuterType::Keepalive, {}, k);
                (void)b.engine->handle_packet(committer.addr, false, k.span(), t, b.out);
            }
            b.engine->tick(t, b.out);
            if (forwarded(committer, b.out, honest, t, forwards) && !reached) reached = t;
            b.out.clear();
        }
        wait_total += reached && honest_first ? static_cast<double>(*reached - *honest_first) / 1e6 : 9.0;
    }
    state.counters["honest_wait_s"] = wait_total / static_cast<double>(state.iterations());
    state.counters["requests"] = static_cast<double>(requests) / static_cast<double>(state.iterations());
    state.counters["forwards_per_s"] = static_cast<double>(forwards) / 8.0 / static_cast<double>(state.iterations());
    state.counters["us_per_request"] =
        benchmark::Counter(static_cast<double>(requests) / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_JoinFlood)->ArgName("layout")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirantel::bench
