// Responder handshakes through the engine (MAC1, Noise, replay cache, response) against the
// X25519 work a responder cannot avoid: four shared secrets and one ephemeral public key.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "proto/client.h"
#include "proto/cookie.h"
#include "proto/crypto.h"
#include "proto/handshake.h"
#include "server/engine.h"
#include "testkit/keys.h"

namespace mirantel {
namespace {

using test::key_of;

// One iteration covers all five X25519 operations, so its time compares directly with one
// handshake in BM_ResponderHandshake or BM_ResponderNoiseOnly.
void BM_X25519ResponderWork(benchmark::State& state) {
    (void)crypto::crypto_init();
    const crypto::SecretKey priv = key_of(1);
    const crypto::Key32 peer = crypto::x25519_public_key(key_of(2));
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i) benchmark::DoNotOptimize(crypto::x25519_shared(priv, peer));
        benchmark::DoNotOptimize(crypto::x25519_public_key(priv));
    }
}
BENCHMARK(BM_X25519ResponderWork);

void BM_X25519Shared(benchmark::State& state) {
    (void)crypto::crypto_init();
    const crypto::SecretKey priv = key_of(1);
    const crypto::Key32 peer = crypto::x25519_public_key(key_of(2));
    for (auto _ : state) benchmark::DoNotOptimize(crypto::x25519_shared(priv, peer));
}
BENCHMARK(BM_X25519Shared);

// Distinct clients from distinct addresses, over TCP so that no cookie is demanded however
// many sessions exist.
void BM_ResponderHandshake(benchmark::State& state) {
    (void)crypto::crypto_init();
    const ServerIdentity id = test::identity_of(0xABCDEF);
    constexpr std::size_t batch = 2000;
    // Prepared ahead so that the clients' own key work stays out of the timing. The two key
    // ranges, 1000 to 2999 and 500000 to 501999, do not overlap.
    std::vector<InitBytes> inits;
    inits.reserve(batch);
    for (std::uint32_t i = 0; i < batch; ++i) {
        ClientHandshake hs(key_of(1000 + i), id.x25519_public());
        inits.push_back(*hs.make_init(1, key_of(500000 + i)));
    }
    // Each new engine gets the same identity, because the prepared inits were made for that public
    // key and are used again after a change of engine.
    auto make = [&] { return std::move(*Engine::create(ServerOptions{}, id, nullptr)); };
    std::unique_ptr<Engine> engine = make();
    std::vector<OutgoingPacket> out;
    out.reserve(4);
    std::size_t next = 0;
    for (auto _ : state) {
        // The engine remembers recent inits and would refuse a second round, so a fresh one takes
        // over after 2000 handshakes. Tearing down the old engine and building the new one is not
        // timed.
        if (next == batch) {
            state.PauseTiming();
            engine = make();
            next = 0;
            state.ResumeTiming();
        }
        SocketAddress from;
        // Gives each client in the batch its own IP address: next = 1999 has 7 in the high byte
        // and 207 in the low one, so 10.7.207.1.
        from.ip = IpAddress::v4(10, static_cast<std::uint8_t>(next >> 8), static_cast<std::uint8_t>(next), 1);
        from.port = 4000;
        (void)engine->handle_packet(from, true, inits[next++], 1'000'000, out);
        out.clear();
    }
    state.counters["handshakes_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                            benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResponderHandshake);

// The Noise part alone (both messages, keys split), without the engine around it.
void BM_ResponderNoiseOnly(benchmark::State& state) {
    (void)crypto::crypto_init();
    const ServerIdentity id = test::identity_of(0xABCDEF);
    ClientHandshake hs(key_of(1000), id.x25519_public());
    const InitBytes init = *hs.make_init(1, key_of(500000));
    // This state and the MAC key depend only on the server's public key, so they are computed
    // once, outside the loop.
    const auto initial = handshake_initial_state(id.x25519_public());
    const auto mac_key = mac1_key(id.x25519_public());
    // A fixed key keeps the cost of drawing a random one out of the result.
    const crypto::SecretKey eph = key_of(77);
    for (auto _ : state) {
        // The same init can be read on every pass because these functions are called directly,
        // without the engine's memory of recent inits.
        auto reading = read_handshake_init(initial, id.x25519_private, init);
        ResponseBytes response{};
        SessionKeys keys;
        benchmark::DoNotOptimize(
            write_handshake_response(reading->responder, eph, {1, 1, 1}, mac_key, response, keys));
    }
}
BENCHMARK(BM_ResponderNoiseOnly);

void BM_NoiseHkdf(benchmark::State& state) {
    (void)crypto::crypto_init();
    crypto::Secret<64> ck, out1, out2;
    const crypto::SecretKey ikm = key_of(3);
    for (auto _ : state) {
        // ck is never replaced by an output, so every pass derives from the same inputs.
        crypto::noise_hkdf2(ck.span(), ikm.span(), out1, out2);
        benchmark::DoNotOptimize(out2.data());
    }
}
BENCHMARK(BM_NoiseHkdf);

// The same packet refused at MAC1: what a flood without the server key costs.
void BM_Mac1Reject(benchmark::State& state) {
    (void)crypto::crypto_init();
    const ServerIdentity id = test::identity_of(0xABCDEF);
    auto engine = std::move(*Engine::create(ServerOptions{}, id, nullptr));
    // Zero after the first byte and made without the server's public key, so it carries no valid
    // MAC1.
    InitBytes junk{};
    junk[0] = 1;
    std::vector<OutgoingPacket> out;
    SocketAddress from;
    from.ip = IpAddress::v4(10, 0, 0, 1);
    for (auto _ : state) {
        (void)engine->handle_packet(from, false, junk, 1'000'000, out);
        out.clear();
    }
}
BENCHMARK(BM_Mac1Reject);

// A captured init replayed from ever new addresses after it was admitted: refused from the
// memory of recent inits, before any Diffie-Hellman work.
void BM_ReplayedInit(benchmark::State& state) {
    (void)crypto::crypto_init();
    const ServerIdentity id = test::identity_of(0xABCDEF);
    auto engine = std::move(*Engine::create(ServerOptions{}, id, nullptr));
    ClientHandshake hs(key_of(1000), id.x25519_public());
    const InitBytes init = *hs.make_init(1, key_of(500000));
    std::vector<OutgoingPacket> out;
    SocketAddress from;
    from.ip = IpAddress::v4(10, 0, 0, 1);
    (void)engine->handle_packet(from, false, init, 1'000'000, out);
    // The replays are refused only because this first copy was admitted; without that, the loop
    // would time something else.
    if (out.size() != 1) state.SkipWithError("the first init was not admitted");
    std::uint32_t n = 0;
    for (auto _ : state) {
        // Cleared before the call rather than after it, so the outcome of the last replay is still
        // in out for the check below the loop.
        out.clear();
        ++n;
        from.ip = IpAddress::v4(172, static_cast<std::uint8_t>(16 + (n >> 16 & 15)), static_cast<std::uint8_t>(n >> 8),
                                static_cast<std::uint8_t>(n));
        (void)engine->handle_packet(from, false, init, 2'000'000, out);
    }
    if (!out.empty()) state.SkipWithError("a replay was answered");
}
BENCHMARK(BM_ReplayedInit);

}  // namespace
}  // namespace mirantel
