// The running server over loopback UDP: keepalive round-trip latency with one session,
// handshakes per second with several client threads (and the I/O thread's CPU time per
// handshake), and the CPU the idle server uses (it sleeps until a socket has input or a
// deadline comes).
//
// CPU time of the server's threads is read from /proc/self/task/<tid>/schedstat (nanoseconds on
// the CPU), found by thread name, so client work in the same process is not counted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "server/runtime.h"
#include "testkit/udp_client.h"

namespace mirantel {
namespace {

const IpAddress localhost = IpAddress::v4(127, 0, 0, 1);

struct Server {
    ServerIdentity id;
    std::unique_ptr<Runtime> rt;
    Server() {
        id.ed25519_seed = test::random_key();
        id.x25519_private = test::random_key();
        ServerOptions o;
        o.name = "Bench Radio";
        o.udp_addr = SocketAddress{localhost, 0};
        o.advertise_lan = AdvertiseMode::off;
        auto r = Runtime::start(o, id, nullptr);
        if (r) rt = std::move(*r);
    }
};

// Nanoseconds on the CPU of the thread called `name` in this process (0 when not found).
std::uint64_t thread_cpu_ns(const std::string& name) {
    namespace fs = std::filesystem;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n != name) continue;
        std::ifstream stat(task.path() / "schedstat");
        std::uint64_t on_cpu = 0;
        stat >> on_cpu;
        return on_cpu;
    }
    return 0;
}

double percentile(std::vector<double>& v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Keepalive round trips of one session; `before_each` runs untimed before every request.
template <class BeforeEach>
void measure_round_trips(benchmark::State& state, BeforeEach before_each) {
    Server s;
    if (!s.rt) return state.SkipWithError("server did not start");
    test::UdpClient c(s.rt->udp_local(), s.id.x25519_public());
    if (!c.handshake()) return state.SkipWithError("handshake failed");
    std::vector<double> rtt_us;
    for (auto _ : state) {
        state.PauseTiming();
        before_each();
        state.ResumeTiming();
        std::int64_t t0 = platform::monotonic_us();
        if (!c.keepalive_round_trip()) return state.SkipWithError("keepalive lost");
        rtt_us.push_back(static_cast<double>(platform::monotonic_us() - t0));
    }
    state.counters["median_us"] = percentile(rtt_us, 0.5);
    state.counters["p99_us"] = percentile(rtt_us, 0.99);
    state.counters["max_us"] = percentile(rtt_us, 1.0);
}

void BM_KeepaliveRoundTrip(benchmark::State& state) {
    measure_round_trips(state, [] {});
}
BENCHMARK(BM_KeepaliveRoundTrip)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// Back-to-back round trips lock onto the loop's rhythm (the next request arrives just as the
// loop goes back to sleep). Real voice arrives at any phase; here each request waits a
// pseudo-random 0..4 ms first.
void BM_KeepaliveRoundTripAnyPhase(benchmark::State& state) {
    std::uint32_t lcg = 12345;
    measure_round_trips(state, [&lcg] {
        lcg = lcg * 1664525u + 1013904223u;
        std::this_thread::sleep_for(std::chrono::microseconds((lcg >> 8) % 4000));
    });
}
BENCHMARK(BM_KeepaliveRoundTripAnyPhase)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// One iteration: a fresh server, then `per_thread` handshakes on each of `threads` client
// threads. Under 256 sessions in total, so no cookie round trip; each client thread uses its own
// loopback addresses to stay under the 32 sessions per address.
void BM_Handshakes(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    const int per_thread = 60;
    double total_wall_s = 0, total_cpu_ns = 0;
    std::int64_t total = 0, failed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Server s;
        if (!s.rt) return state.SkipWithError("server did not start");
        std::atomic<int> fails{0};
        std::uint64_t cpu0 = thread_cpu_ns("mirantel-io");
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    auto src = IpAddress::v4(127, 1, static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(1 + i / 30));
                    test::UdpClient c(s.rt->udp_local(), s.id.x25519_public(), src);
                    if (!c.handshake()) ++fails;
                }
            });
        }
        for (auto& th : pool) th.join();
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        total_cpu_ns += static_cast<double>(thread_cpu_ns("mirantel-io") - cpu0);
        total_wall_s += wall;
        total += threads * per_thread;
        failed += fails.load();
        s.rt->shutdown();
        state.ResumeTiming();
    }
    state.counters["handshakes_per_s"] = static_cast<double>(total - failed) / total_wall_s;
    state.counters["server_cpu_us_per_hs"] = total_cpu_ns / 1000.0 / static_cast<double>(total - failed);
    state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_Handshakes)->Arg(1)->Arg(4)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The idle server: no session, no traffic. CPU of the I/O and health threads per second.
void BM_IdleServerCpu(benchmark::State& state) {
    ServerIdentity id;
    id.ed25519_seed = test::random_key();
    id.x25519_private = test::random_key();
    ServerOptions o;
    o.name = "Idle Radio";
    o.udp_addr = SocketAddress{localhost, 0};
    o.tcp_addr = SocketAddress{localhost, 0};
    o.health_addr = SocketAddress{localhost, 0};
    o.advertise_lan = AdvertiseMode::off;
    auto r = Runtime::start(o, id, nullptr);
    if (!r) return state.SkipWithError("server did not start");
    double io_ns = 0, health_ns = 0, seconds = 0;
    for (auto _ : state) {
        std::uint64_t io0 = thread_cpu_ns("mirantel-io"), h0 = thread_cpu_ns("mirantel-health");
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        io_ns += static_cast<double>(thread_cpu_ns("mirantel-io") - io0);
        health_ns += static_cast<double>(thread_cpu_ns("mirantel-health") - h0);
    }
    state.counters["io_cpu_us_per_s"] = io_ns / 1000.0 / seconds;
    state.counters["health_cpu_us_per_s"] = health_ns / 1000.0 / seconds;
    state.counters["cpu_percent"] = (io_ns + health_ns) / 1e9 / seconds * 100.0;
    (*r)->shutdown();
}
BENCHMARK(BM_IdleServerCpu)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace mirantel
