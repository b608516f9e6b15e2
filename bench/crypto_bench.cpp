// Costs of the primitives on the handshake and relay paths (warm: all data in cache).
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "proto/crypto.h"

namespace mirantel::crypto {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// Repeatable filler: byte i is seed + 37 * i modulo 256, so pattern(32, 1) starts 1, 38, 75.
// Different seeds give different inputs, and each run measures the same bytes.
ByteVec pattern(std::size_t n, std::uint8_t seed) {
    ByteVec v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 37);
    return v;
}

// Runs during static initialisation, so the benchmarks below need no setup call of their own; a
// failed crypto_init ends the process before anything is timed.
const bool ready = [] {
    if (!crypto_init()) std::abort();
    return true;
}();

void BM_X25519Shared(benchmark::State& state) {
    const SecretKey mine(pattern(32, 1));
    // Both keys are derived before the loop, so only the shared-secret computation is timed.
    const Key32 peer = x25519_public_key(SecretKey(pattern(32, 2)));
    for (auto _ : state) {
        auto shared = x25519_shared(mine, peer);
        benchmark::DoNotOptimize(shared);
    }
}
BENCHMARK(BM_X25519Shared);

// Signatures in the protocol cover a 32-byte digest.
void BM_Ed25519Verify(benchmark::State& state) {
    const SecretKey seed(pattern(32, 3));
    const Key32 pub = ed25519_public_key(seed);
    const ByteVec digest = pattern(32, 4);
    // A genuine signature over this digest, so the loop times a verification that succeeds, not a
    // refusal.
    const Signature sig = ed25519_sign(seed, digest);
    for (auto _ : state) {
        bool ok = ed25519_verify(pub, sig, digest);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_Ed25519Verify);

// The key check alone (part of every verify, and run on each roster key).
void BM_Ed25519PointOk(benchmark::State& state) {
    const Key32 pub = ed25519_public_key(SecretKey(pattern(32, 5)));
    for (auto _ : state) {
        bool ok = ed25519_point_ok(pub);
        benchmark::DoNotOptimize(ok);
    }
}
BENCHMARK(BM_Ed25519PointOk);

void BM_AeadSeal(benchmark::State& state) {
    const SecretKey key(pattern(32, 6));
    const ByteVec nonce = pattern(12, 7), ad = pattern(16, 8);
    const ByteVec plain = pattern(static_cast<std::size_t>(state.range(0)), 9);
    // The sealed form is the plaintext plus the tag, so the buffer must have room for both.
    ByteVec out(plain.size() + aead_tag_len);
    for (auto _ : state) {
        bool ok = aead_seal(out, key, nonce, ad, plain);
        benchmark::DoNotOptimize(ok);
        // The result is in out, which nothing reads; the clobber makes the compiler treat those
        // writes as visible, so it cannot drop them.
        benchmark::ClobberMemory();
    }
    // Throughput counts plaintext bytes only: the tag and the 16 bytes of associated data add time
    // but no bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadSeal)->Arg(100)->Arg(1254);

void BM_AeadOpen(benchmark::State& state) {
    const SecretKey key(pattern(32, 6));
    const ByteVec nonce = pattern(12, 7), ad = pattern(16, 8);
    const ByteVec plain = pattern(static_cast<std::size_t>(state.range(0)), 9);
    ByteVec sealed(plain.size() + aead_tag_len), out(plain.size());
    // Without a valid ciphertext the loop would time failed opens, so a failed seal aborts. One
    // seal is enough, because aead_open writes to a separate buffer and sealed stays intact.
    if (!aead_seal(sealed, key, nonce, ad, plain)) std::abort();
    for (auto _ : state) {
        bool ok = aead_open(out, key, nonce, ad, sealed);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AeadOpen)->Arg(100)->Arg(1254);

void BM_Blake2b256Of64(benchmark::State& state) {
    const ByteVec in = pattern(64, 10);
    Digest32 out{};
    for (auto _ : state) {
        bool ok = blake2b(out, in);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Blake2b256Of64);

// The address digest of a log event: about 40 bytes (salt, address, port).
void BM_Blake2s256Of40(benchmark::State& state) {
    const ByteVec in = pattern(40, 11);
    for (auto _ : state) {
        Digest32 out = blake2s_256(in);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Blake2s256Of40);

// Five run per handshake: es, ss, ee, se and the split.
void BM_NoiseHkdf2(benchmark::State& state) {
    const ByteVec ck = pattern(64, 12), ikm = pattern(32, 13);
    Secret<64> out1, out2;
    for (auto _ : state) {
        // The outputs are not fed back into ck, so each iteration derives from the same inputs.
        noise_hkdf2(ck, ikm, out1, out2);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_NoiseHkdf2);

}  // namespace
}  // namespace mirantel::crypto
