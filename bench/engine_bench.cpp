// The per-packet path of an established session, and the engine's memory per session.
//   - receive: classification + open_transport + session refresh of a 100-byte Voice packet;
//   - seal: seal_transport of a 100-byte reply;
//   - both, against bare ChaCha20-Poly1305 open + seal of the same sizes.
// Memory is counted with a replaced global operator new (live heap bytes).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "proto/client.h"
#include "proto/crypto.h"
#include "proto/transport.h"
#include "server/engine.h"
#include "server/session.h"
#include "testkit/keys.h"

namespace {

// Counts the bytes requested and not yet freed across the program. Atomic because allocations may
// come from more than one thread. BM_MemoryPerSession works with differences between two loads, so
// whatever was live earlier cancels out.
std::atomic<std::int64_t> live_bytes{0};
constexpr std::size_t header = 16;   // keeps the payload 16-byte aligned

// Stores n at the start of the block and returns the address header bytes further on, so
// counted_free can find the size again. Only n is counted: n = 100 calls malloc(116) and adds 100
// to live_bytes.
void* counted_alloc(std::size_t n) {
    void* p = std::malloc(n + header);
    if (p == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(p) = n;
    live_bytes += static_cast<std::int64_t>(n);
    return static_cast<char*>(p) + header;
}

// Steps back over the header to the address malloc gave and subtracts the size stored there, so it
// must only get pointers from counted_alloc. Null has no header and returns first, since deleting
// a null pointer is allowed.
void counted_free(void* p) noexcept {
    if (p == nullptr) return;
    char* base = static_cast<char*>(p) - header;
    live_bytes -= static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(base));
    std::free(base);
}

}  // namespace

// These forms have to be replaced together: malloc's block starts 16 bytes before the pointer
// handed out, so a plain free of that pointer would be invalid. The sized deletes ignore their
// size and use the stored one.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace mirantel {
namespace {

constexpr std::size_t payload_len = 100;
// Also the fixed iteration count of both receive benchmarks, which read list[i++] with no bound
// check; more iterations than this would run past the end.
constexpr std::int64_t packets = 200'000;

using test::key_of;

SocketAddress addr_of(std::uint32_t i) {
    SocketAddress a;
    a.ip = IpAddress::v4(10, static_cast<std::uint8_t>(i >> 13), static_cast<std::uint8_t>(i >> 5), 1);
    a.port = static_cast<std::uint16_t>(1000 + (i & 31));
    return a;
}

struct Established {
    std::unique_ptr<Engine> engine;
    ClientSession client;
    SocketAddress from = addr_of(0);
};

// Plays one handshake in memory at engine time 1'000'000. The engine's answer lands in out and
// read_response turns it into the client's session; out.at(0) throws if there was no answer.
Established establish() {
    Established e;
    e.engine = std::move(*Engine::create(ServerOptions{}, test::identity_of(0xABCDEF), nullptr));
    ClientHandshake hs(key_of(1), test::identity_of(0xABCDEF).x25519_public());
    std::vector<OutgoingPacket> out;
    (void)e.engine->handle_packet(e.from, false, *hs.make_init(1, key_of(2)), 1'000'000, out);
    e.client = std::move(*hs.read_response(out.at(0).bytes.span()));
    return e;
}

// Sealed Voice packets with consecutive counters, made before the timed loop.
std::vector<std::array<std::uint8_t, payload_len + transport_overhead>> voice_packets(ClientSession& client) {
    std::vector<std::array<std::uint8_t, payload_len + transport_overhead>> list(packets);
    std::vector<std::uint8_t> payload(payload_len, 0x42);
    PacketBytes pkt;
    for (auto& p : list) {
        (void)client.seal(OuterType::Voice, payload, pkt);
        std::copy(pkt.begin(), pkt.end(), p.begin());
    }
    return list;
}

void BM_ReceiveVoice100(benchmark::State& state) {
    (void)crypto::crypto_init();
    auto e = establish();
    const auto list = voice_packets(e.client);
    std::vector<OutgoingPacket> out;
    std::size_t i = 0;
    for (auto _ : state) {
        (void)e.engine->handle_packet(e.from, false, list[i++], 2'000'000, out);
    }
    // A refused packet may leave the path early and flatter the result, so one rejection marks the
    // run as failed.
    if (e.engine->counters().rejected_packets != 0) state.SkipWithError("packets were rejected");
}
BENCHMARK(BM_ReceiveVoice100)->Iterations(packets);

void BM_Seal100(benchmark::State& state) {
    (void)crypto::crypto_init();
    SessionKeys keys;
    keys.send_key = key_of(5);
    keys.cid = 77;
    std::vector<std::uint8_t> payload(payload_len, 0x42);
    PacketBytes pkt;
    for (auto _ : state) benchmark::DoNotOptimize(seal_transport(keys, OuterType::Voice, payload, pkt));
}
BENCHMARK(BM_Seal100);

void BM_ReceiveAndSeal100(benchmark::State& state) {
    (void)crypto::crypto_init();
    auto e = establish();
    const auto list = voice_packets(e.client);
    // Unrelated to the session in e: only the cost of sealing matters here, and nothing opens the
    // result.
    SessionKeys reply;
    reply.send_key = key_of(5);
    std::vector<std::uint8_t> payload(payload_len, 0x42);
    PacketBytes pkt;
    std::vector<OutgoingPacket> out;
    std::size_t i = 0;
    for (auto _ : state) {
        (void)e.engine->handle_packet(e.from, false, list[i++], 2'000'000, out);
        benchmark::DoNotOptimize(seal_transport(reply, OuterType::Voice, payload, pkt));
    }
}
BENCHMARK(BM_ReceiveAndSeal100)->Iterations(packets);

// The ciphertext opened in the loop is sealed once beforehand with the same key, nonce and ad;
// otherwise the tag check would fail and the loop would not time a successful open.
void BM_BareAeadOpenSeal100(benchmark::State& state) {
    (void)crypto::crypto_init();
    const crypto::SecretKey key = key_of(5);
    std::array<std::uint8_t, 12> nonce{};
    std::array<std::uint8_t, 10> ad{};
    std::array<std::uint8_t, payload_len> plain{};
    std::array<std::uint8_t, payload_len + 16> sealed{};
    (void)crypto::aead_seal(sealed, key, nonce, ad, plain);
    std::array<std::uint8_t, payload_len> opened{};
    std::array<std::uint8_t, payload_len + 16> resealed{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(crypto::aead_open(opened, key, nonce, ad, sealed));
        benchmark::DoNotOptimize(crypto::aead_seal(resealed, key, nonce, ad, plain));
    }
}
BENCHMARK(BM_BareAeadOpenSeal100);

// Live heap bytes of an engine holding n idle sessions (over TCP, so no cookies are needed).
void BM_MemoryPerSession(benchmark::State& state) {
    (void)crypto::crypto_init();
    const auto n = static_cast<std::uint32_t>(state.range(0));
    const ServerIdentity id = test::identity_of(0xABCDEF);
    // Made before live_bytes is first read, so these buffers stay out of the engine's figure.
    std::vector<InitBytes> inits;
    for (std::uint32_t i = 0; i < n; ++i) {
        ClientHandshake hs(key_of(1000 + i), id.x25519_public());
        inits.push_back(*hs.make_init(1, key_of(500000 + i)));
    }
    std::int64_t total = 0;
    std::int64_t empty = 0;
    for (auto _ : state) {
        const std::int64_t before = live_bytes.load();
        auto engine = std::move(*Engine::create(ServerOptions{}, id, nullptr));
        empty = live_bytes.load() - before;
        std::vector<OutgoingPacket> out;
        out.reserve(1);
        for (std::uint32_t i = 0; i < n; ++i) {
            (void)engine->handle_packet(addr_of(i), true, inits[i], 1'000'000, out);
            out.clear();
        }
        // The buffer of out was allocated after the first reading, so it is taken off again.
        // clear() keeps the capacity, so capacity() still tells its size.
        total = live_bytes.load() - before - static_cast<std::int64_t>(out.capacity() * sizeof(OutgoingPacket));
        // bytes_per_session divides by n, which holds only if each init became a session.
        if (engine->session_count() != n) state.SkipWithError("not every handshake was admitted");
    }
    state.counters["engine_bytes"] = static_cast<double>(total);
    state.counters["empty_engine_bytes"] = static_cast<double>(empty);
    state.counters["bytes_per_session"] = static_cast<double>(total - empty) / n;
    state.counters["sizeof_Session"] = sizeof(Session);
}
BENCHMARK(BM_MemoryPerSession)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mirantel
