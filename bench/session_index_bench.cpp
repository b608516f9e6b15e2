// Lookups at a session's first packet (the ghost check: other sessions of the same client) and
// at a TCP close (sessions of that peer), against the number of sessions in the table. Both
// should cost the same at 10 and at 10000 sessions. Handshakes happen outside the measured
// time, a batch at a time; the figure is items_per_second (one item = one packet or close).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "proto/client.h"
#include "proto/crypto.h"
#include "server/engine.h"
#include "testkit/keys.h"

namespace mirantel {
namespace {

using test::key_of;

constexpr std::int64_t now = 10'000'000;
constexpr std::size_t batch = 256;

SocketAddress address(std::uint8_t net, std::size_t i) {
    SocketAddress a;
    a.ip = IpAddress::v4(net, static_cast<std::uint8_t>(i / 32 >> 8), static_cast<std::uint8_t>(i / 32), 1);
    a.port = static_cast<std::uint16_t>(1000 + i % 32);
    return a;
}

// An engine holding `count` sessions of other clients (over TCP: no cookie however many there
// are), with room for the measured ones. Built once per size; 10000 take about two seconds.
Engine& engine_with(std::size_t count) {
    static std::map<std::size_t, std::unique_ptr<Engine>> engines;
    auto& slot = engines[count];
    if (!slot) {
        (void)crypto::crypto_init();
        ServerOptions options;
        options.max_clients = count + 16 * batch;   // measured clients, their ghosts, every repetition
        slot = std::move(*Engine::create(options, test::identity_of(0xABCDEF), nullptr));
        std::vector<OutgoingPacket> out;
        for (std::size_t i = 0; i < count; ++i) {
            ClientHandshake hs(key_of(static_cast<std::uint32_t>(10 + i)), test::identity_of(0xABCDEF).x25519_public());
            const auto init = hs.make_init(1, key_of(static_cast<std::uint32_t>(600000 + i)));
            (void)slot->handle_packet(address(10, i), true, *init, now, out);
            out.clear();
        }
    }
    return *slot;
}

// Measured clients that connect again and again. Timestamps only grow, across every run of
// every benchmark, since the engines live on.
struct Reconnecting {
    explicit Reconnecting(std::uint32_t seed) : hs(key_of(seed), test::identity_of(0xABCDEF).x25519_public()) {}
    ClientHandshake hs;
    inline static std::uint64_t timestamp = 1;
    inline static std::uint32_t ephemeral = 1;

    std::optional<ClientSession> connect(Engine& engine, const SocketAddress& from) {
        std::vector<OutgoingPacket> out;
        (void)engine.handle_packet(from, true, *hs.make_init(timestamp++, key_of(800000 + ephemeral++)), now, out);
        if (out.size() != 1) return std::nullopt;
        auto s = hs.read_response(out[0].bytes.span());
        if (!s) return std::nullopt;
        return std::move(*s);
    }
};

// One measured client per IP address, so a new session beside the old never meets the limit.
SocketAddress measured_address(std::uint8_t net, std::size_t i) {
    SocketAddress a;
    a.ip = IpAddress::v4(net, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 1);
    a.port = 4000;
    return a;
}

std::vector<Reconnecting> measured_clients(std::uint32_t first_seed) {
    std::vector<Reconnecting> clients;
    for (std::size_t i = 0; i < batch; ++i) clients.emplace_back(first_seed + static_cast<std::uint32_t>(i));
    return clients;
}

// The first packet of a new session of a client that already has one: the older session is
// found and closed.
void BM_FirstPacketGhostCheck(benchmark::State& state) {
    Engine& engine = engine_with(static_cast<std::size_t>(state.range(0)));
    auto clients = measured_clients(2'000'000);
    std::vector<PacketBytes> keepalives(batch);
    std::vector<OutgoingPacket> out;
    for (std::size_t i = 0; i < batch; ++i) (void)clients[i].connect(engine, measured_address(192, i));
    for (auto _ : state) {
        state.PauseTiming();
        bool ok = true;
        for (std::size_t i = 0; i < batch; ++i) {
            auto session = clients[i].connect(engine, measured_address(192, i));
            ok = ok && session && session->seal(OuterType::Keepalive, {}, keepalives[i]);
        }
        (void)engine.take_closed_cids();
        out.clear();
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("no session");
            break;
        }
        for (std::size_t i = 0; i < batch; ++i) {
            (void)engine.handle_packet(measured_address(192, i), true, keepalives[i].span(), now, out);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_FirstPacketGhostCheck)->Arg(10)->Arg(1000)->Arg(10000)->Iterations(20);

// A TCP connection closes: its session is found by the peer address and closed.
void BM_CloseTcpPeer(benchmark::State& state) {
    Engine& engine = engine_with(static_cast<std::size_t>(state.range(0)));
    auto clients = measured_clients(3'000'000);
    std::vector<OutgoingPacket> out;
    for (auto _ : state) {
        state.PauseTiming();
        bool ok = true;
        for (std::size_t i = 0; i < batch; ++i) ok = ok && clients[i].connect(engine, measured_address(193, i));
        out.clear();
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("no session");
            break;
        }
        for (std::size_t i = 0; i < batch; ++i) engine.close_tcp_peer(measured_address(193, i), now, out);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_CloseTcpPeer)->Arg(10)->Arg(1000)->Arg(10000)->Iterations(20);

}  // namespace
}  // namespace mirantel
