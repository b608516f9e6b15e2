// The server's cost of one TLS handshake of the fallback, against the floor: a bare OpenSSL
// TLS 1.3 server with the same certificate, key, suites and groups and nothing else.
//
// The flood case: one recorded ClientHello replayed into a fresh server session each time, the
// way a ClientHello flood costs the server (key exchange, CertificateVerify signature, the
// server's flight). Per client key share: X25519 (what most clients send), P-256 and P-384.
// Back to back (warm), and spaced as a flood of 300 a second spaces them (cold caches, as in
// the server). The full case: a whole handshake with a real client, timing only the server's calls.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/tls_memory_client.h"
#include "server/tls.h"
#include "server/tls_internal.h"

namespace mirantel {
namespace {

using Bytes = std::vector<std::uint8_t>;

const std::shared_ptr<const TlsConfig>& config() {
    static const std::shared_ptr<const TlsConfig> c = [] {
        auto r = build_tls_config("Bench Radio");
        if (!r) std::abort();
        return *r;
    }();
    return c;
}

// The floor: OpenSSL's defaults, narrowed to what the fallback fixes (TLS 1.3 only, the same
// suites and groups, the same certificate and key).
SSL_CTX* bare_server_ctx() {
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        const TlsConfig::Impl& ours = config()->impl();
        if (!c || SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1 ||
            SSL_CTX_set_ciphersuites(c, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") != 1 ||
            SSL_CTX_set1_groups_list(c, "P-384:X25519:P-256") != 1 || SSL_CTX_use_certificate(c, ours.cert) != 1 ||
            SSL_CTX_use_PrivateKey(c, ours.key) != 1) {
            std::abort();
        }
        return c;
    }();
    return ctx;
}

const char* const share_groups[] = {"X25519:P-256:P-384", "P-256:X25519:P-384", "P-384:X25519:P-256"};

Bytes client_hello(int share) {
    test::MemoryClient c(share_groups[share]);
    c.step();
    return c.output();
}

void label(benchmark::State& state) {
    static const char* const names[] = {"x25519", "p256", "p384"};
    state.SetLabel(names[state.range(0)]);
}

// A fresh bare server session answering `hello` (the floor's unit of work).
bool floor_answer(const Bytes& hello) {
    SSL* ssl = SSL_new(bare_server_ctx());
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_accept_state(ssl);
    BIO_write(rbio, hello.data(), static_cast<int>(hello.size()));
    (void)SSL_do_handshake(ssl);
    const bool answered = BIO_ctrl_pending(wbio) > 0;
    SSL_free(ssl);
    ERR_clear_error();
    return answered;
}

bool our_answer(const Bytes& hello) {
    auto session = TlsSession::create(config());
    return session && (*session)->feed(hello) && !(*session)->pending_output().empty();
}

void BM_ClientHelloFloor(benchmark::State& state) {
    const Bytes hello = client_hello(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!floor_answer(hello)) {
            state.SkipWithError("no server flight");
            break;
        }
    }
    label(state);
}
BENCHMARK(BM_ClientHelloFloor)->Arg(0)->Arg(1)->Arg(2);

void BM_ClientHelloOurs(benchmark::State& state) {
    const Bytes hello = client_hello(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!our_answer(hello)) {
            state.SkipWithError("handshake refused");
            break;
        }
    }
    label(state);
}
BENCHMARK(BM_ClientHelloOurs)->Arg(0)->Arg(1)->Arg(2);

// As a flood reaches the server: one hello every 3.3 ms (300 a second) with the thread asleep in
// between, so caches and clocks are as cold as they are there; only the answer is timed.
template <bool (*Answer)(const Bytes&)>
void BM_ClientHelloSpaced(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const Bytes hello = client_hello(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::microseconds(3300));
        const auto t0 = Clock::now();
        if (!Answer(hello)) {
            state.SkipWithError("no server flight");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    label(state);
}
BENCHMARK(BM_ClientHelloSpaced<floor_answer>)->Name("BM_ClientHelloFloorSpaced")->Arg(0)->Arg(2)->UseManualTime()->Iterations(300);
BENCHMARK(BM_ClientHelloSpaced<our_answer>)->Name("BM_ClientHelloOursSpaced")->Arg(0)->Arg(2)->UseManualTime()->Iterations(300);

// A whole handshake with a client; only the server's calls are timed.
void BM_FullHandshakeOurs(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        test::MemoryClient client(share_groups[state.range(0)]);
        client.step();
        const Bytes hello = client.output();
        auto t0 = Clock::now();
        auto session = TlsSession::create(config());
        if (!session || !(*session)->feed(hello)) {
            state.SkipWithError("handshake refused");
            break;
        }
        Bytes flight((*session)->pending_output().begin(), (*session)->pending_output().end());
        (*session)->consume_output(flight.size());
        auto t1 = Clock::now();
        client.input(flight);
        client.step();
        const Bytes finished = client.output();
        auto t2 = Clock::now();
        if (!(*session)->feed(finished) || !(*session)->may_send_data()) {
            state.SkipWithError("handshake did not finish");
            break;
        }
        session->reset();
        auto t3 = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count());
    }
    label(state);
}
BENCHMARK(BM_FullHandshakeOurs)->Arg(0)->Arg(1)->Arg(2)->UseManualTime();

}  // namespace
}  // namespace mirantel
