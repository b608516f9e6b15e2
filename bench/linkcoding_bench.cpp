// Throughput of the GF(2^8) region operations in each form, and the cost of one repair packet.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "linkcoding/encoder.h"
#include "linkcoding/gf_region.h"
#include "linkcoding/rlc.h"
#include "linkcoding/lazy_handles.h"
#include "linkcoding/sender.h"
#include "proto/link_pair.h"

// Every heap allocation of this program is counted, so that the per-frame benchmark can show
// that the send path allocates nothing once its buffers are warm.
namespace {
std::atomic<std::uint64_t> heap_allocations{0};
}  // namespace

// Kept out of line: inlined into a call site, GCC pairs the free() below with the builtin new.
__attribute__((noinline)) void* operator new(std::size_t n) {
    heap_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using mirantel::linkcoding::EncodingWindow;
using mirantel::linkcoding::gf::form_supported;
using mirantel::linkcoding::gf::region_ops;
using mirantel::linkcoding::gf::RegionForm;

constexpr const char* form_names[] = {"bytewise", "ssse3", "avx2"};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>((i * 131 + seed * 17) ^ (i >> 3));
    return v;
}

bool pick_form(benchmark::State& state, RegionForm& form) {
    form = static_cast<RegionForm>(state.range(0));
    state.SetLabel(form_names[state.range(0)]);
    if (!form_supported(form)) {
        state.SkipWithError("form not supported by this processor");
        return false;
    }
    return true;
}

// dst ^= c * src over n bytes; regions stay in cache (warm) unless n is larger than L3.
void BM_MulAddRegion(benchmark::State& state) {
    RegionForm form;
    if (!pick_form(state, form)) return;
    const std::size_t n = static_cast<std::size_t>(state.range(1));
    auto src = pattern(n, 1);
    auto dst = pattern(n, 2);
    const auto& ops = region_ops(form);
    for (auto _ : state) {
        ops.mul_add_region(dst.data(), src.data(), 0xA7, n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}

// dst ^= sum of 8 coefficient * source products; bytes counted are the 8 sources read.
void BM_LincombRegion(benchmark::State& state) {
    RegionForm form;
    if (!pick_form(state, form)) return;
    constexpr std::size_t k = 8;
    const std::size_t n = static_cast<std::size_t>(state.range(1));
    std::vector<std::vector<std::uint8_t>> sources;
    std::vector<const std::uint8_t*> ptrs;
    for (std::size_t j = 0; j < k; ++j) sources.push_back(pattern(n, static_cast<std::uint32_t>(j + 3)));
    for (auto& s : sources) ptrs.push_back(s.data());
    const std::uint8_t coefs[k] = {0x53, 0xCA, 0x02, 0x8E, 0x1D, 0xFF, 0x77, 0x3C};
    auto dst = pattern(n, 99);
    const auto& ops = region_ops(form);
    for (auto _ : state) {
        ops.lincomb_region(dst.data(), ptrs.data(), coefs, k, n);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n * k));
}

void region_args(benchmark::internal::Benchmark* b) {
    for (int form = 0; form < 3; ++form) {
        for (int n : {112, 4096}) b->Args({form, n});
    }
}

void cold_args(benchmark::internal::Benchmark* b) {
    for (int form = 0; form < 3; ++form) b->Args({form, 64 << 20});
}

BENCHMARK(BM_MulAddRegion)->Apply(region_args);
BENCHMARK(BM_LincombRegion)->Apply(region_args);
BENCHMARK(BM_MulAddRegion)->Name("BM_MulAddRegion_cold")->Apply(cold_args);

// One repair packet (k = 1) over a full window of 8 symbols of 112 bytes in GF(2^8), with the
// coefficient generation included; range(0) repair symbols per call.
void BM_MakeRepairFullWindow(benchmark::State& state) {
    EncodingWindow window;
    window.configure({112, 8, 8, 15, 0, 0});
    std::vector<std::uint8_t> body;
    const auto frame = pattern(109, 5);
    for (int f = 0; f < 8; ++f) {
        if (window.encode_frame(1, frame.data(), 109, 1000, body) != 0) state.SkipWithError("encode failed");
    }
    const auto k = static_cast<std::uint32_t>(state.range(0));
    std::vector<std::uint8_t> out;
    out.reserve(8 + 112 * k);
    for (auto _ : state) {
        if (window.make_repair(k, out) != 0) state.SkipWithError("repair failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MakeRepairFullWindow)->Arg(1)->Arg(4);

// The per-frame send path with the engine's settings (E 112, W 8, GF(2^8), retransmit): encode
// a 60-byte voice frame, queue and retain its source packet, make and queue one repair packet,
// and drain both through the flat interface. Reports heap allocations per frame once warm.
void BM_SourceAndRepairPerFrame(benchmark::State& state) {
    const RlcSenderConfig config = mirantel::voice_sender_config(mirantel::default_link_mode);
    void* handle = nullptr;
    if (rlc_sender_create(&config, &handle) != RLC_OK) {
        state.SkipWithError("create failed");
        return;
    }
    auto& sender = mirantel::linkcoding::from_handle<mirantel::linkcoding::SenderHandle>(handle)->object();
    const auto frame = pattern(60, 7);
    std::vector<std::uint8_t> packet(2048);
    std::int64_t now = 1'000'000;
    std::uint32_t length = 0;
    auto one_frame = [&] {
        auto& body = sender.body_buffer();
        const std::int64_t deadline = now + 240'000;
        if (sender.window().encode_frame(1, frame.data(), 60, deadline, body) != 0) return false;
        const std::uint64_t pn = sender.send_packet(mirantel::linkcoding::PacketKind::source, body, now);
        sender.retain(pn, body, deadline, now);
        if (sender.window().make_repair(1, body) != 0) return false;
        sender.send_packet(mirantel::linkcoding::PacketKind::repair, body, now);
        while (rlc_sender_poll_packet(handle, packet.data(), 2048, &length) == RLC_OK) {
            benchmark::DoNotOptimize(packet.data());
        }
        now += 20'000;
        return true;
    };
    // Past the send-time ring's full size, so the measured frames run in steady state.
    for (int i = 0; i < 20000; ++i) one_frame();
    const std::uint64_t allocations_before = heap_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        if (!one_frame()) state.SkipWithError("encode failed");
    }
    const std::uint64_t allocations = heap_allocations.load(std::memory_order_relaxed) - allocations_before;
    state.counters["allocs_per_frame"] =
        static_cast<double>(allocations) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    rlc_sender_destroy(handle);
}
BENCHMARK(BM_SourceAndRepairPerFrame);

}  // namespace

namespace {

// The engine's sender records with a ratio the benchmark fixes (no adaptation) and a known stream.
RlcSenderConfig fixed_ratio_sender_config(double repair_ratio, double repair_spread, std::uint32_t retained) {
    RlcSenderConfig config = mirantel::voice_sender_config(mirantel::default_link_mode);
    config.flags = RLC_FLAG_RETRANSMIT;
    config.stream_id = 0x5EED0001;
    config.retained_packets = retained;
    config.repair_ratio = repair_ratio;
    config.repair_spread = repair_spread;
    return config;
}

// rlc_sender_send_adu of a 60-byte voice frame at ratio 0.5 (mode 1: E 112, W 8, GF(2^8)) and
// draining everything it queued: one source packet per frame and a repair packet every second
// frame. range(0) = 0: repairs sent at once; 1: spread (0.5), sent by rlc_sender_tick, which is
// then called once per frame as the engine does. Nanoseconds per frame, repairs included.
void BM_SendAduAndDrain(benchmark::State& state) {
    const bool spread = state.range(0) != 0;
    const RlcSenderConfig config = fixed_ratio_sender_config(0.5, spread ? 0.5 : 0.0, 256);
    void* handle = nullptr;
    if (rlc_sender_create(&config, &handle) != RLC_OK || rlc_sender_set_max_ratio(handle, 0.5) != RLC_OK) {
        state.SkipWithError("create failed");
        return;
    }
    const auto frame = pattern(60, 7);
    std::vector<std::uint8_t> packet(2048);
    std::uint32_t length = 0;
    std::uint64_t now = 1'000'000;
    std::uint64_t packets = 0;
    auto one_frame = [&] {
        const std::int32_t status = rlc_sender_send_adu(handle, frame.data(), 60, now + 240'000, now);
        if (spread) rlc_sender_tick(handle, now);
        while (rlc_sender_poll_packet(handle, packet.data(), 2048, &length) == RLC_OK) {
            benchmark::DoNotOptimize(packet.data());
            ++packets;
        }
        now += 20'000;
        return status == RLC_OK;
    };
    for (int i = 0; i < 20000; ++i) one_frame();  // past the send-time ring's full size
    packets = 0;
    const std::uint64_t allocations_before = heap_allocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        if (!one_frame()) state.SkipWithError("send failed");
    }
    const std::uint64_t allocations = heap_allocations.load(std::memory_order_relaxed) - allocations_before;
    const double frames = static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / frames;
    state.counters["packets_per_frame"] = static_cast<double>(packets) / frames;
    state.SetLabel(spread ? "spread, tick per frame" : "repairs at once");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    rlc_sender_destroy(handle);
}
BENCHMARK(BM_SendAduAndDrain)->Arg(0)->Arg(1);

// rlc_sender_input_feedback with 32 acknowledgement ranges of 2 packets each, against a sender
// with thousands of retained packets: RTT sample, 64 acknowledged packets released, loss
// estimate, fast-retransmission walk. range(0) = 1 leaves one packet lost between ranges, so
// each feedback also resends 31 packets (queued, not drained inside the timing).
void BM_InputFeedback32Ranges(benchmark::State& state) {
    const bool losses = state.range(0) != 0;
    constexpr std::uint32_t ranges = 32;
    const std::uint32_t stride = losses ? 3 : 2;
    const std::uint32_t per_feedback = ranges * stride;
    constexpr std::uint32_t feedbacks_per_fill = 120;  // packets stay within the send-time ring
    const std::uint32_t sent = per_feedback * feedbacks_per_fill;
    const RlcSenderConfig config = fixed_ratio_sender_config(0, 0, sent + 64);
    const auto frame = pattern(60, 9);
    std::vector<std::uint8_t> packet(2048);
    std::uint32_t length = 0;
    std::vector<std::vector<std::uint8_t>> feedback(feedbacks_per_fill);
    void* handle = nullptr;
    std::uint64_t now = 1'000'000;
    std::uint32_t next = feedbacks_per_fill;
    std::uint64_t resent = 0;

    auto refill = [&] {
        rlc_sender_destroy(handle);
        handle = nullptr;
        if (rlc_sender_create(&config, &handle) != RLC_OK) return false;
        now += 1'000'000;
        for (std::uint32_t i = 0; i < sent; ++i) {
            if (rlc_sender_send_adu(handle, frame.data(), 60, now + 10'000'000, now) != RLC_OK) return false;
        }
        while (rlc_sender_poll_packet(handle, packet.data(), 2048, &length) == RLC_OK) {
        }
        const auto stream = mirantel::linkcoding::from_handle<mirantel::linkcoding::SenderHandle>(handle)->stream_id();
        std::uint32_t received = 0;
        for (std::uint32_t f = 0; f < feedbacks_per_fill; ++f) {
            mirantel::linkcoding::Feedback fb{};
            const std::uint32_t first = f * per_feedback;
            fb.stream_id = stream;
            fb.largest_received = first + per_feedback - 1 - (stride - 2);
            fb.ack_delay_us = 200;
            received += 2 * ranges;
            fb.received_count = received;
            fb.next_expected = fb.largest_received + 1;
            fb.max_gap = losses ? 1 : 0;
            fb.range_count = ranges;
            for (std::uint32_t r = 0; r < ranges; ++r) {
                fb.ranges[r] = {first + (ranges - 1 - r) * stride, 2};  // highest first
            }
            feedback[f].resize(mirantel::linkcoding::feedback_length(ranges, 0));
            mirantel::linkcoding::write_feedback(fb, feedback[f].data());
        }
        next = 0;
        return true;
    };

    for (auto _ : state) {
        if (next == feedbacks_per_fill) {
            state.PauseTiming();
            const bool ok = refill();
            state.ResumeTiming();
            if (!ok) {
                state.SkipWithError("refill failed");
                break;
            }
        }
        const auto& fb = feedback[next++];
        now += 1000;
        if (rlc_sender_input_feedback(handle, fb.data(), static_cast<std::uint32_t>(fb.size()), now) != RLC_OK) {
            state.SkipWithError("feedback refused");
            break;
        }
    }
    if (handle != nullptr) {
        resent = mirantel::linkcoding::from_handle<mirantel::linkcoding::SenderHandle>(handle)->object().queue().size();
    }
    state.counters["resent_last_fill"] = static_cast<double>(resent);
    state.SetLabel(losses ? "31 lost packets resent per feedback" : "no loss");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    rlc_sender_destroy(handle);
}
BENCHMARK(BM_InputFeedback32Ranges)->Arg(0)->Arg(1);

}  // namespace
