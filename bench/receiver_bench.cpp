// The receiver's decoding throughput for a voice stream (60-byte frames, E = 112, W = 16, repair
// ratio 0.5, random loss), and the heap it holds: with the engine's configuration on a normal
// stream, and at its worst under an adversarial packet stream.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "linkcoding/encoder.h"
#include "linkcoding/packet.h"
#include "linkcoding/rlc.h"
#include "proto/link_pair.h"

// Every heap block of this program is counted while live, so the memory benchmarks can report
// what one receiver holds.
namespace {
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void note_alloc(void* p) noexcept {
    const std::int64_t now = live_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                             static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
}
void note_free(void* p) noexcept {
    if (p != nullptr) live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}
}  // namespace

__attribute__((noinline)) void* operator new(std::size_t n) {
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
__attribute__((noinline)) void* operator new(std::size_t n, std::align_val_t a) {
    const std::size_t align = static_cast<std::size_t>(a);
    void* p = std::aligned_alloc(align, (std::max<std::size_t>(n, 1) + align - 1) / align * align);
    if (p == nullptr) throw std::bad_alloc();
    note_alloc(p);
    return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    note_free(p);
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    note_free(p);
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::align_val_t) noexcept {
    note_free(p);
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    note_free(p);
    std::free(p);
}

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace mirantel::linkcoding;

// The packets that reach the receiver: 60-byte frames, one repair symbol after every second
// frame (0.5 repair symbols per source symbol) over the engine's 8-symbol sending window, and
// random loss with a fixed seed.
std::vector<Bytes> voice_stream(std::size_t frames, double loss, std::size_t& lost_frames) {
    EncodingWindow window;
    window.configure({112, 8, 8, 15, 0, 0});
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> chance(0, 1);
    std::vector<Bytes> out;
    Bytes frame(60), body;
    std::uint32_t number = 0;
    lost_frames = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
        (void)window.encode_frame(1, frame.data(), 60, 1 << 30, body);
        Bytes packet;
        build_coded_packet(PacketKind::source, 7, number++, body, packet);
        if (chance(rng) >= loss) out.push_back(packet);
        else ++lost_frames;
        if (i % 2 == 1) {
            (void)window.make_repair(1, body);
            build_coded_packet(PacketKind::repair, 7, number++, body, packet);
            if (chance(rng) >= loss) out.push_back(packet);
        }
    }
    return out;
}

struct Receiver {
    void* handle = nullptr;
    explicit Receiver(const RlcReceiverConfig& c) { (void)rlc_receiver_create(&c, &handle); }
    ~Receiver() { rlc_receiver_destroy(handle); }
};

// What the engine does per packet: input, collect every frame, ask for feedback.
std::size_t take_packet(void* handle, const Bytes& p, std::uint64_t now, std::uint8_t* buffer) {
    (void)rlc_receiver_input(handle, p.data(), static_cast<std::uint32_t>(p.size()), now);
    std::size_t frames = 0;
    RlcAduInfo info{};
    info.struct_size = 16;
    while (rlc_receiver_poll_adu(handle, &info, buffer, 512) == RLC_OK) ++frames;
    std::uint32_t length = 0;
    (void)rlc_receiver_poll_feedback(handle, now, buffer, 512, &length);
    return frames;
}

void BM_DecodeVoice(benchmark::State& state) {
    const double loss = static_cast<double>(state.range(0)) / 100.0;
    std::size_t lost = 0;
    const std::vector<Bytes> packets = voice_stream(200000, loss, lost);
    std::uint8_t buffer[512];
    auto receiver = std::make_unique<Receiver>(mirantel::voice_receiver_config(mirantel::default_link_mode));
    std::size_t next = 0, frames = 0;
    std::uint64_t now = 1;
    for (auto _ : state) {
        if (next == packets.size()) {
            state.PauseTiming();
            receiver = std::make_unique<Receiver>(mirantel::voice_receiver_config(mirantel::default_link_mode));
            next = 0;
            state.ResumeTiming();
        }
        frames += take_packet(receiver->handle, packets[next++], now, buffer);
        now += 10000;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["ns_per_packet"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeVoice)->Arg(5)->Arg(20)->ArgName("loss_pct");

// Heap held by one receiver with the engine's configuration after a steady stream.
void BM_MemoryEngineStream(benchmark::State& state) {
    std::size_t lost = 0;
    const std::vector<Bytes> packets = voice_stream(20000, 0.05, lost);
    std::uint8_t buffer[512];
    std::int64_t held = 0, peak = 0;
    for (auto _ : state) {
        const std::int64_t base = live_bytes.load();
        peak_bytes.store(base);
        {
            Receiver r(mirantel::voice_receiver_config(mirantel::default_link_mode));
            std::uint64_t now = 1;
            for (const Bytes& p : packets) take_packet(r.handle, p, now += 10000, buffer);
            held = live_bytes.load() - base;
        }
        peak = peak_bytes.load() - base;
    }
    state.counters["bytes_held"] = static_cast<double>(held);
    state.counters["bytes_peak"] = static_cast<double>(peak);
}
BENCHMARK(BM_MemoryEngineStream)->Iterations(1);

// The worst heap a sender can make a receiver hold: the caller never collects frames, frames
// are as long as the window allows, repair packets are random (every one a new equation and a
// new repeated-repair key), and new streams keep being confirmed.
void BM_MemoryAdversarial(benchmark::State& state) {
    RlcReceiverConfig c = mirantel::voice_receiver_config(mirantel::default_link_mode);
    c.window_symbols = static_cast<std::uint32_t>(state.range(0));
    c.memory_limit_bytes = static_cast<std::uint64_t>(state.range(1));
    const std::uint32_t e = c.symbol_size, w = c.window_symbols;
    std::int64_t peak = 0;
    for (auto _ : state) {
        const std::int64_t base = live_bytes.load();
        peak_bytes.store(base);
        {
            Receiver r(c);
            std::mt19937 rng(99);
            Bytes packet, body;
            std::uint32_t number = 0, esi = 0;
            for (int i = 0; i < 200000; ++i) {
                const std::uint32_t stream = 1 + static_cast<std::uint32_t>(i / 50000);
                if (i % 3 == 0) {
                    // A source frame filling a quarter of the window; nothing polls it.
                    const std::uint32_t symbols = std::max<std::uint32_t>(1, w / 4);
                    body.assign(std::size_t{symbols} * e - 3 + 4, 0xAB);
                    put_u32(body.data() + body.size() - 4, esi);
                    esi += symbols;
                    build_coded_packet(PacketKind::source, stream, number++, body, packet);
                } else {
                    // A random repair of up to 64 symbols over the whole window below.
                    const std::uint32_t k = 1 + rng() % 64;
                    body.assign(repair_payload_id_len + std::size_t{k} * e, 0);
                    for (std::size_t b = repair_payload_id_len; b < body.size(); ++b) body[b] = static_cast<std::uint8_t>(rng());
                    const std::uint32_t nss = std::min(w, esi + 1);
                    write_repair_payload_id(body.data(), {static_cast<std::uint16_t>(rng()), 15,
                                                          static_cast<std::uint16_t>(std::min<std::uint32_t>(nss, 4095)),
                                                          esi + 1 - nss});
                    build_coded_packet(PacketKind::repair, stream, number++, body, packet);
                }
                (void)rlc_receiver_input(r.handle, packet.data(), static_cast<std::uint32_t>(packet.size()), 1000u * i);
            }
        }
        peak = peak_bytes.load() - base;
    }
    state.counters["bytes_peak"] = static_cast<double>(peak);
    state.counters["memory_limit"] = static_cast<double>(c.memory_limit_bytes);
}
BENCHMARK(BM_MemoryAdversarial)->Args({16, 65536})->Args({1024, 1 << 20})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
