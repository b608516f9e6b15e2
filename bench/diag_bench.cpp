// Cost of raising an event (one producer, two producers, filtered) and the writer's throughput
// (formatting plus appending JSON lines, roll-over included; and the whole pipeline).
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "proto/diag.h"
#include "proto/diag_format.h"
#include "proto/diag_queue.h"
#include "server/log_file.h"
#include "server/logging.h"

namespace {

using namespace mirantel;
using diag::Domain;
using diag::EventCode;

constexpr int batch = 256;

// A fresh folder under the system temp dir, removed afterwards.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() / ("diag_bench_" + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~ScratchDir() { std::filesystem::remove_all(path); }
};

void emit_one(const diag::LoggerHandle& logger, std::int64_t i) {
    diag::emit(logger, i, LogLevel::info, Domain::net, EventCode::HS_OK, 77, static_cast<std::uint64_t>(i), 3,
               "unknown_cid");
}

// One producer into a queue with room (the queue is emptied between timed batches).
void BM_EmitUncontended(benchmark::State& state) {
    auto logger = diag::make_logger(LogLevel::info, diag::DigestSalt{});
    diag::DiagEvent sink;
    std::int64_t i = 0;
    for (auto _ : state) {
        for (int k = 0; k < batch; ++k) emit_one(logger, ++i);
        state.PauseTiming();
        while (logger->queue->try_pop(sink)) {}
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.counters["ns_per_event"] = benchmark::Counter(
        static_cast<double>(state.iterations() * batch), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["dropped"] = static_cast<double>(logger->dropped.load());
}
BENCHMARK(BM_EmitUncontended)->Repetitions(9)->ReportAggregatesOnly(true);

// Two producers at once on one logger; thread 0 is also the consumer and empties the queue
// after each event it raises, so the queue rarely fills and both threads contend on it.
diag::LoggerHandle shared_logger;
void BM_EmitTwoThreads(benchmark::State& state) {
    if (state.thread_index() == 0) shared_logger = diag::make_logger(LogLevel::info, diag::DigestSalt{});
    diag::DiagEvent sink;
    std::int64_t i = 0;
    const bool consumer = state.thread_index() == 0;
    for (auto _ : state) {
        emit_one(shared_logger, ++i);
        if (consumer) {
            while (shared_logger->queue->try_pop(sink)) {}
        }
    }
    state.SetItemsProcessed(state.iterations());
    if (consumer) state.counters["dropped"] = static_cast<double>(shared_logger->dropped.load());
}
BENCHMARK(BM_EmitTwoThreads)->Threads(2)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true);

// An event above max_level: the cost every disabled debug event pays.
void BM_EmitFiltered(benchmark::State& state) {
    auto logger = diag::make_logger(LogLevel::info, diag::DigestSalt{});
    std::int64_t i = 0;
    for (auto _ : state) {
        diag::emit(logger, ++i, LogLevel::debug, Domain::net, EventCode::HS_COOKIE_SENT, 0, 0, 0, "cookie");
    }
}
BENCHMARK(BM_EmitFiltered)->Repetitions(5)->ReportAggregatesOnly(true);

// The writer's work per event: read the wall clock, format the JSON line, append it to the
// rolling file (2 MiB roll-overs included).
void BM_WriterJsonToFile(benchmark::State& state) {
    ScratchDir dir;
    auto opened = logging::FileSink::open(dir.path.string());
    if (!opened) {
        state.SkipWithError(opened.error().text.c_str());
        return;
    }
    logging::FileSink file = std::move(*opened);
    const logging::WarningSink warn;
    std::string json;
    json.reserve(diag::json_buffer_initial);
    diag::DiagEvent ev = diag::make_event(123456789, LogLevel::info, Domain::net, EventCode::HS_OK, 77, 1, 3,
                                          "unknown_cid");
    for (auto _ : state) {
        ++ev.seq;
        diag::format_json_line(ev, platform::wall_clock_us(), json);
        file.write_line(json, warn);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriterJsonToFile)->Repetitions(5)->ReportAggregatesOnly(true);

// The whole pipeline: emit bursts of 500 events and wait until the writer thread has written
// them to the file (console lines are counted, not printed).
void BM_WriterPipeline(benchmark::State& state) {
    ScratchDir dir;
    std::atomic<std::uint64_t> written{0};
    logging::WriterHooks hooks;
    hooks.console = [&written](const std::string&) { written.fetch_add(1, std::memory_order_release); };
    auto started = logging::start_logger(LogLevel::info, LogFormat::json, (dir.path / "logs").string(),
                                         diag::DigestSalt{}, std::move(hooks));
    if (!started) {
        state.SkipWithError(started.error().text.c_str());
        return;
    }
    constexpr int burst = 500;
    std::uint64_t total = 0;
    std::int64_t i = 0;
    for (auto _ : state) {
        for (int k = 0; k < burst; ++k) emit_one(started->logger, ++i);
        total += burst;
        while (written.load(std::memory_order_acquire) < total) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * burst);
    state.counters["dropped"] = static_cast<double>(started->logger->dropped.load());
    logging::stop_logger(*started->writer);
}
BENCHMARK(BM_WriterPipeline)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
