// Lookups at a session's first packet (the ghost check: other sessions of the same client) and
// at a TCP close (sessions of that peer), against the number of sessions in the table. Both
// should cost the same at 10 and at 10000 sessions.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "bench/bench_keys.h"
#include "proto/client.h"
#include "proto/crypto.h"
#include "server/engine.h"

namespace mirantel {
namespace {

using bench::bench_identity;
using bench::key_of;

constexpr std::int64_t now = 10'000'000;

SocketAddress filler_address(std::size_t i) {
    SocketAddress a;
    a.ip = IpAddress::v4(10, static_cast<std::uint8_t>(i / 32 >> 8), static_cast<std::uint8_t>(i / 32), 1);
    a.port = static_cast<std::uint16_t>(1000 + i % 32);
    return a;
}

// An engine holding `count` - 1 other sessions (over TCP: no cookie however many there are).
// Built once per size; filling 10000 sessions takes about a second.
Engine& engine_with(std::size_t count) {
    static std::map<std::size_t, std::unique_ptr<Engine>> engines;
    auto& slot = engines[count];
    if (!slot) {
        (void)crypto::crypto_init();
        const ServerIdentity id = bench_identity();
        slot = std::move(*Engine::create(ServerOptions{}, id, nullptr));
        std::vector<OutgoingPacket> out;
        for (std::size_t i = 0; i + 1 < count; ++i) {
            ClientHandshake hs(key_of(static_cast<std::uint32_t>(10 + i)), id.x25519_public());
            slot->handle_packet(filler_address(i), true,
                                *hs.make_init(1, key_of(static_cast<std::uint32_t>(600000 + i))), now, out);
            out.clear();
        }
    }
    return *slot;
}

// One measured client that connects again and again. Timestamps only grow, across every run
// of every benchmark, since the engines live on.
struct Reconnecting {
    explicit Reconnecting(std::uint32_t seed) : hs(key_of(seed), bench_identity().x25519_public()) {}
    ClientHandshake hs;
    inline static std::uint64_t timestamp = 1;
    inline static std::uint32_t ephemeral = 1;

    std::optional<ClientSession> connect(Engine& engine, const SocketAddress& from, std::int64_t t) {
        std::vector<OutgoingPacket> out;
        engine.handle_packet(from, true, *hs.make_init(timestamp++, key_of(800000 + ephemeral++)), t, out);
        if (out.size() != 1) return std::nullopt;
        auto s = hs.read_response(out[0].bytes.span());
        if (!s) return std::nullopt;
        return std::move(*s);
    }
};

// The first packet of a new session of a client that already has one: the older session is
// found and closed.
void BM_FirstPacketGhostCheck(benchmark::State& state) {
    Engine& engine = engine_with(static_cast<std::size_t>(state.range(0)));
    Reconnecting client(999999);
    SocketAddress from;
    from.ip = IpAddress::v4(192, 0, 2, 1);
    from.port = 4000;
    std::vector<OutgoingPacket> out;
    std::int64_t t = now;
    if (!client.connect(engine, from, t)) state.SkipWithError("no session");
    for (auto _ : state) {
        state.PauseTiming();
        auto session = client.connect(engine, from, ++t);
        PacketBytes keepalive;
        if (!session || !session->seal(OuterType::Keepalive, {}, keepalive)) state.SkipWithError("no session");
        (void)engine.take_closed_cids();
        out.clear();
        state.ResumeTiming();
        engine.handle_packet(from, true, keepalive.span(), t, out);
    }
    if (engine.session_count() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("ghost not removed");
}
// Each iteration needs a handshake outside the measured time: a fixed count keeps runs short.
BENCHMARK(BM_FirstPacketGhostCheck)->Arg(10)->Arg(1000)->Arg(10000)->Iterations(3000);

// A TCP connection closes: its session is found by the peer address and closed.
void BM_CloseTcpPeer(benchmark::State& state) {
    Engine& engine = engine_with(static_cast<std::size_t>(state.range(0)));
    Reconnecting client(999998);
    SocketAddress from;
    from.ip = IpAddress::v4(192, 0, 2, 2);
    from.port = 4001;
    std::vector<OutgoingPacket> out;
    std::int64_t t = now;
    for (auto _ : state) {
        state.PauseTiming();
        if (!client.connect(engine, from, ++t)) state.SkipWithError("no session");
        out.clear();
        state.ResumeTiming();
        engine.close_tcp_peer(from, t, out);
    }
}
BENCHMARK(BM_CloseTcpPeer)->Arg(10)->Arg(1000)->Arg(10000)->Iterations(3000);

}  // namespace
}  // namespace mirantel
