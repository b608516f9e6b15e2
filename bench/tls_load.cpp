#include "bench/tls_load.h"

#include <chrono>
#include <deque>
#include <memory>

#include "bench/tls_memory_client.h"
#include "platform/socket.h"

namespace mirantel::test {
namespace {

using Clock = std::chrono::steady_clock;

bool send_all(platform::TcpStream& s, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const auto r = s.send(bytes);
        if (r.status != platform::IoStatus::ok || r.bytes == 0) return false;
        bytes = bytes.subspan(r.bytes);
    }
    return true;
}

// A whole TLS handshake over `s` within `timeout_us`.
bool handshake(platform::TcpStream& s, std::int64_t timeout_us) {
    MemoryClient c(nullptr);
    if (!s.set_timeouts(timeout_us, timeout_us)) return false;
    const auto deadline = Clock::now() + std::chrono::microseconds(timeout_us);
    std::uint8_t buf[16384];
    while (Clock::now() < deadline) {
        if (!c.step() || !send_all(s, c.output())) return false;
        if (c.done()) return true;
        const auto r = s.receive(buf);
        if (r.status != platform::IoStatus::ok) return false;
        c.input({buf, r.bytes});
    }
    return false;
}

}  // namespace

std::vector<std::uint8_t> recorded_client_hello(const std::string& group) {
    MemoryClient c(group.c_str());
    if (!c.step()) return {};
    return c.output();
}

// ---- HelloFlood ------------------------------------------------------------------------------

HelloFlood::HelloFlood(SocketAddress server, std::vector<std::uint8_t> hello, std::size_t rate, std::size_t sources,
                       std::size_t hold)
    : thread_([this, server, h = std::move(hello), rate, sources, hold]() mutable {
          run(server, std::move(h), rate, sources, hold);
      }) {}

HelloFlood::~HelloFlood() { stop(); }

void HelloFlood::stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

void HelloFlood::run(SocketAddress server, std::vector<std::uint8_t> hello, std::size_t rate, std::size_t sources,
                     std::size_t hold) {
    if (rate == 0) return;
    std::deque<platform::TcpStream> held;
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto next = Clock::now();
    for (std::size_t i = 0; i < flood_connection_cap && !stop_.load(); ++i) {
        std::this_thread::sleep_until(next);
        next += interval;
        // Flooding addresses are 127.0.2.1 and up; the honest clients use others.
        const std::size_t k = i % std::max<std::size_t>(sources, 1);
        const IpAddress from = IpAddress::v4(127, 0, static_cast<std::uint8_t>(2 + k / 250),
                                             static_cast<std::uint8_t>(k % 250 + 1));
        auto s = platform::TcpStream::connect_from(SocketAddress{from, 0}, server);
        if (!s) {
            failed_.fetch_add(1);
            continue;
        }
        (void)s->set_nodelay(true);
        if (send_all(*s, hello)) sent_.fetch_add(1);
        // The server's flight, if any, is never read.
        if (hold == 0) continue;
        held.push_back(std::move(*s));
        if (held.size() > hold) held.pop_front();
    }
}

// ---- HonestTlsProbe --------------------------------------------------------------------------

HonestTlsProbe::HonestTlsProbe(SocketAddress server, int period_ms)
    : thread_([this, server, period_ms] { run(server, period_ms); }) {}

HonestTlsProbe::~HonestTlsProbe() { (void)finish(); }

std::vector<double> HonestTlsProbe::finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return times_ms_;
}

void HonestTlsProbe::run(SocketAddress server, int period_ms) {
    auto next = Clock::now();
    for (std::uint8_t turn = 0; !stop_.load(); turn = static_cast<std::uint8_t>((turn + 1) % 200)) {
        const IpAddress source = IpAddress::v4(127, 0, 1, static_cast<std::uint8_t>(1 + turn));
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(period_ms);
        const auto t0 = Clock::now();
        auto s = platform::TcpStream::connect_from(SocketAddress{source, 0}, server);
        if (s && handshake(*s, 3'000'000)) {
            times_ms_.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        } else {
            failures_.fetch_add(1);
        }
    }
}

}  // namespace mirantel::test
