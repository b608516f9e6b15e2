// One FloorRequest in a room of 128 members with 16 waiting, through the engine, including the
// control messages it encodes and seals:
//   - the holder asking again: FloorGranted to all 128 members;
//   - a priority request into the full queue: its FloorQueued, the FloorDenied of the entry it
//     pushes out and FloorQueued to the 15 others (the queue is put back between iterations,
//     outside the timing).
#include <benchmark/benchmark.h>

#include <vector>

#include "testkit/bench_room.h"

namespace mirantel {
namespace {

using bench::form_room;
using bench::Member;
using bench::RoomBench;

constexpr std::size_t members = 128;
constexpr std::size_t waiting = 16;
constexpr std::int64_t t0 = bench::room_t0;
constexpr std::int64_t iterations = 20'000;

// Member 0 holds the floor (with priority if asked), members 1..16 wait in order.
RoomBench busy_room(bool priority_holder) {
    RoomBench b = form_room(members);
    b.send(b.people[0], FloorRequest{b.room, static_cast<std::uint8_t>(priority_holder ? 1 : 0)}, t0);
    for (std::size_t i = 1; i <= waiting; ++i) b.send(b.people[i], FloorRequest{b.room, 0}, t0);
    return b;
}

void BM_FloorRequestHolderAgain(benchmark::State& state) {
    (void)crypto::crypto_init();
    RoomBench b = busy_room(false);
    Member& holder = b.people[0];
    const auto packets = b.sealed(holder, std::vector<ControlMessage>(iterations, FloorRequest{b.room, 0}));
    std::size_t i = 0;
    std::size_t sent = 0;
    for (auto _ : state) {
        (void)b.engine->handle_packet(holder.addr, false, packets[i++].span(), t0 + 1'000'000, b.out);
        sent = b.out.size();
        b.out.clear();
    }
    if (sent != members) state.SkipWithError("expected one FloorGranted per member");
    state.counters["messages"] = static_cast<double>(sent);
}
BENCHMARK(BM_FloorRequestHolderAgain)->Iterations(iterations)->Repetitions(5)->Unit(benchmark::kMicrosecond);

void BM_FloorRequestPriorityIntoFullQueue(benchmark::State& state) {
    (void)crypto::crypto_init();
    RoomBench b = busy_room(true);
    Member& asker = b.people[waiting + 1];
    Member& last = b.people[waiting];
    std::vector<ControlMessage> asker_script;
    for (std::int64_t k = 0; k < iterations; ++k) {
        asker_script.push_back(FloorRequest{b.room, 1});
        asker_script.push_back(FloorRelease{b.room});
    }
    const auto asker_packets = b.sealed(asker, asker_script);
    const auto last_packets = b.sealed(last, std::vector<ControlMessage>(iterations, FloorRequest{b.room, 0}));
    const std::int64_t now = t0 + 1'000'000;
    std::size_t i = 0;
    std::size_t sent = 0;
    for (auto _ : state) {
        (void)b.engine->handle_packet(asker.addr, false, asker_packets[2 * i].span(), now, b.out);
        sent = b.out.size();
        state.PauseTiming();
        b.out.clear();
        (void)b.engine->handle_packet(asker.addr, false, asker_packets[2 * i + 1].span(), now, b.out);
        (void)b.engine->handle_packet(last.addr, false, last_packets[i].span(), now, b.out);
        b.out.clear();
        ++i;
        state.ResumeTiming();
    }
    if (sent != waiting + 1) state.SkipWithError("expected 17 messages");
    state.counters["messages"] = static_cast<double>(sent);
}
BENCHMARK(BM_FloorRequestPriorityIntoFullQueue)->Iterations(iterations)->Repetitions(5)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mirantel
