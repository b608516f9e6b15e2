// bench/tls_load.h -- the TLS side of the relay load tool: a ClientHello flood from chosen
// loopback addresses at a chosen rate, and an honest TLS client that times its handshake now
// and then, each on its own thread so that neither delays the honest UDP room the tool drives.
//
// Bounded: both stop when told to, and the flood opens at most `flood_connection_cap`
// connections in one run. Loopback only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/address.h"

namespace mirantel::test {

inline constexpr std::size_t flood_connection_cap = 20000;

// A TLS 1.3 ClientHello as a client library writes it, whose only key share is for `group`
// ("X25519", "P-256" or "P-384"); empty when the library refuses.
std::vector<std::uint8_t> recorded_client_hello(const std::string& group);

// One recorded ClientHello, sent `rate` times a second over a new connection each time, from
// `sources` loopback addresses in turn. The last `hold` connections stay open, never read (0:
// each is closed right after its send).
class HelloFlood {
public:
    HelloFlood(SocketAddress server, std::vector<std::uint8_t> hello, std::size_t rate, std::size_t sources,
               std::size_t hold);
    ~HelloFlood();
    HelloFlood(const HelloFlood&) = delete;
    HelloFlood& operator=(const HelloFlood&) = delete;

    void stop();
    std::size_t sent() const noexcept { return sent_.load(); }
    std::size_t failed_connects() const noexcept { return failed_.load(); }

private:
    void run(SocketAddress server, std::vector<std::uint8_t> hello, std::size_t rate, std::size_t sources,
             std::size_t hold);
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
    std::atomic<std::size_t> failed_{0};
    std::thread thread_;
};

// Honest clients, each from its own loopback address (127.0.1.1 to 127.0.1.200 in turn, so an
// address comes back only after 200 periods, as a client that reconnects now and then): every
// `period_ms` a new connection and a full TLS handshake; the time from connect to a finished
// handshake, or a failure.
class HonestTlsProbe {
public:
    HonestTlsProbe(SocketAddress server, int period_ms);
    ~HonestTlsProbe();
    HonestTlsProbe(const HonestTlsProbe&) = delete;
    HonestTlsProbe& operator=(const HonestTlsProbe&) = delete;

    // Stops the thread and returns the handshake times in milliseconds.
    std::vector<double> finish();
    std::size_t failures() const noexcept { return failures_.load(); }

private:
    void run(SocketAddress server, int period_ms);
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> failures_{0};
    std::vector<double> times_ms_;   // written by the thread until it is joined
    std::thread thread_;
};

}  // namespace mirantel::test
