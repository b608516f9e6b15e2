// server/health.h -- the localhost health probe: a tiny HTTP/1.1 responder on its own thread
// that answers "/livez" and "/readyz" from the I/O thread's heartbeat. It never touches the
// engine, so a stuck engine cannot keep it from answering.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "platform/socket_wait.h"

namespace mirantel {

inline constexpr std::int64_t health_stall_us = 5'000'000;        // heartbeat age that means "stalled"
inline constexpr std::int64_t health_socket_timeout_us = 25'000;  // SO_RCVTIMEO / SO_SNDTIMEO
inline constexpr std::int64_t health_read_deadline_us = 30'000;   // whole request read
// The wait for a connection ends when one arrives or the runtime stops; this long at most.
inline constexpr std::int64_t health_longest_wait_us = 1'000'000;
inline constexpr std::int64_t health_accept_error_wait_us = 50'000;
inline constexpr std::size_t health_request_max = 512;

enum class HealthResponse : std::uint8_t { not_found, ready, draining, stalled, ok };

// The exact bytes sent for a response (status line, two headers, empty line, body).
std::string_view health_response_bytes(HealthResponse r) noexcept;

// The request line of the bytes read: up to the first LF, without it and then without one CR.
// Bytes that are not valid UTF-8 give the empty line.
std::string health_request_line(std::span<const std::uint8_t> held);

// The answer for a request line, given whether the I/O thread is stalled and the runtime stops.
HealthResponse choose_health_response(std::string_view line, bool stalled, bool stopping) noexcept;

// age = now - heartbeat, saturating; stalled from 5 s on.
bool heartbeat_stalled(std::int64_t now, std::uint64_t heartbeat) noexcept;

struct HealthContext {
    platform::TcpListener listener;                     // bound, listening, non-blocking
    std::shared_ptr<std::atomic<std::uint64_t>> heartbeat;
    std::shared_ptr<std::atomic<bool>> stop;
    std::function<std::int64_t()> clock;                // monotonic_us unless a test shifts time
    // What the thread sleeps on until a connection arrives; the runtime wakes it to stop. Made
    // by the thread when absent.
    std::shared_ptr<platform::ReadinessWait> waiter = nullptr;
};

// The body of "mirantel-health": serves one connection at a time until `stop` is seen, then
// closes the listener.
void health_thread_main(HealthContext ctx);

}  // namespace mirantel
