/*
 * Answers HTTP probes one connection at a time: it reads until the first CR LF, reduces the bytes
 * to a request line, and picks one of five fixed responses from that line, the heartbeat's age and
 * the stop flag. The heartbeat and the flag are shared atomics that this code reads and never
 * writes. Parsing and choosing work on their arguments alone; sockets and clock are left to the
 * accept loop and the helpers it calls. An unreadable or incomplete request still gets an answer,
 * the 404.
 */
#include "server/health.h"

#include <array>

#include <limits>

#include "platform/clock.h"

namespace mirantel {
namespace {

constexpr std::string_view not_found_bytes =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found";
constexpr std::string_view ready_bytes =
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nready";
constexpr std::string_view draining_bytes =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 8\r\nConnection: close\r\n\r\ndraining";
constexpr std::string_view stalled_bytes =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 7\r\nConnection: close\r\n\r\nstalled";
constexpr std::string_view ok_bytes =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// Each Content-Length is typed by hand, so a new body text means updating it as well as the total
// here: the 404 has 64 bytes of headers plus 9 of body, 73.
static_assert(not_found_bytes.size() == 73 && ready_bytes.size() == 62 && draining_bytes.size() == 82 &&
              stalled_bytes.size() == 81 && ok_bytes.size() == 59);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint8_t b = s[i];
        if (b < 0x80) { ++i; continue; }
        std::size_t len;
        std::uint32_t cp, min;
        if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; min = 0x80; }
        else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; min = 0x800; }
        else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; min = 0x10000; }
        else return false;
        // Keeps the loop below inside the span. A character cut off by the end of the buffer makes
        // the whole input invalid.
        if (s.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // `min` is the smallest code point that needs `len` bytes: C0 AF decodes to 0x2F, below
        // 0x80, and is refused as overlong.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// "GET /livez" followed by a space or by nothing.
bool matches_path(std::string_view line, std::string_view prefix) noexcept {
    if (!line.starts_with(prefix)) return false;
    // The size test must come first, as it guards the index. "GET /livezz" and "GET /livez?x" do
    // not match.
    return line.size() == prefix.size() || line[prefix.size()] == ' ';
}

std::size_t read_request(platform::TcpStream& s, std::uint8_t (&buf)[health_request_max],
                         const std::function<std::int64_t()>& clock) {
    // Checked only between receives, so one that starts just before the 30 ms are up can add its
    // own 25 ms time-out.
    std::int64_t deadline = clock() + health_read_deadline_us;
    std::size_t held = 0;
    while (held < health_request_max && clock() < deadline) {
        auto r = s.receive({buf + held, health_request_max - held});
        if (r.status == platform::IoStatus::interrupted) continue;
        if (r.status != platform::IoStatus::ok) break;   // closed, time-out or error
        std::size_t before = held;
        held += r.bytes;
        // A CR LF may straddle two receives: look one byte back.
        std::size_t from = before > 0 ? before - 1 : 0;
        bool crlf = false;
        for (std::size_t i = from; i + 1 < held; ++i) {
            if (buf[i] == '\r' && buf[i + 1] == '\n') { crlf = true; break; }
        }
        // A bare LF does not end the read, though health_request_line accepts it: such a request
        // is answered once the client closes, a limit is reached or a receive times out.
        if (crlf) break;
    }
    return held;
}

void send_all(platform::TcpStream& s, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        auto r = s.send({reinterpret_cast<const std::uint8_t*>(bytes.data()) + sent, bytes.size() - sent});
        if (r.status == platform::IoStatus::interrupted) continue;
        // Zero bytes accepted also ends the send, or the loop could spin without progress.
        if (r.status != platform::IoStatus::ok || r.bytes == 0) return;   // errors are ignored
        sent += r.bytes;
    }
}

void serve(platform::TcpStream stream, const HealthContext& ctx) {
    // The time-outs bound blocking calls only, hence the mode change; they keep a slow client from
    // holding up this single thread.
    if (!stream.set_nonblocking(false) ||
        !stream.set_timeouts(health_socket_timeout_us, health_socket_timeout_us)) {
        return;
    }
    std::uint8_t buf[health_request_max];
    std::size_t held = read_request(stream, buf, ctx.clock);
    std::string line = health_request_line({buf, held});
    // Sampled after the read, so the answer reflects the state now, not when the client connected.
    bool stalled = heartbeat_stalled(ctx.clock(), ctx.heartbeat->load());
    bool stopping = ctx.stop->load();
    send_all(stream, health_response_bytes(choose_health_response(line, stalled, stopping)));
}

}  // namespace

std::string_view health_response_bytes(HealthResponse r) noexcept {
    switch (r) {
    case HealthResponse::ready: return ready_bytes;
    case HealthResponse::draining: return draining_bytes;
    case HealthResponse::stalled: return stalled_bytes;
    case HealthResponse::ok: return ok_bytes;
    case HealthResponse::not_found: break;
    }
    return not_found_bytes;
}

std::string health_request_line(std::span<const std::uint8_t> held) {
    // Checks everything read, not just the first line: a bad byte in a header that came along also
    // leads to the 404.
    if (!valid_utf8(held)) return {};
    std::string_view text(reinterpret_cast<const char*>(held.data()), held.size());
    std::size_t lf = text.find('\n');
    if (lf != std::string_view::npos) text = text.substr(0, lf);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return std::string(text);
}

HealthResponse choose_health_response(std::string_view line, bool stalled, bool stopping) noexcept {
    // Stopping does not affect liveness: a draining server still answers ok here while /readyz
    // turns to 503.
    if (matches_path(line, "GET /livez")) return stalled ? HealthResponse::stalled : HealthResponse::ok;
    if (matches_path(line, "GET /readyz")) {
        return (stalled || stopping) ? HealthResponse::draining : HealthResponse::ready;
    }
    return HealthResponse::not_found;
}

bool heartbeat_stalled(std::int64_t now, std::uint64_t heartbeat) noexcept {
    // A heartbeat ahead of now (it cannot be, the clock is monotonic) counts as age 0.
    std::uint64_t n = now < 0 ? 0 : static_cast<std::uint64_t>(now);
    // A plain subtraction would wrap to a huge age and report a stall. With now at 7,000,000 and a
    // heartbeat of 2,000,000 the age is exactly 5 s, which already counts as stalled.
    std::uint64_t age = n > heartbeat ? n - heartbeat : 0;
    return age >= static_cast<std::uint64_t>(health_stall_us);
}

void health_thread_main(HealthContext ctx) {
    if (!ctx.clock) ctx.clock = platform::monotonic_us;
    if (!ctx.waiter) ctx.waiter = std::make_shared<platform::ReadinessWait>();
    const std::array<platform::NativeSocket, 1> listener{ctx.listener.native()};
    while (!ctx.stop->load()) {
        platform::AcceptedStream accepted;
        auto r = ctx.listener.accept(accepted);
        if (r.status == platform::IoStatus::would_block) {
            // Probes come seldom: the thread sleeps until one does instead of looking again
            // and again.
            (void)ctx.waiter->wait(listener, health_longest_wait_us);
            continue;
        }
        if (r.status != platform::IoStatus::ok) {
            // Keeps a lasting accept error from turning the loop into a busy spin.
            platform::sleep_us(health_accept_error_wait_us);
            continue;
        }
        serve(std::move(accepted.stream), ctx);
    }
    ctx.listener.close();
}

}  // namespace mirantel
