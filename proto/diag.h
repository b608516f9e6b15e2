// proto/diag.h -- diagnostic events: the fixed-size record, the level, domain and code tables,
// the shared Logger handle, emit and the address digest.
//
// Threading: emit, level_enabled and addr_digest may be called from any thread at once; they
// never block and never allocate. Without a logger (nullptr) they do nothing / return 0.
//
// Capturing events in a test: make_logger() builds a Logger whose queue nobody reads; the test
// drains it with drain_events() (or logger->queue->try_pop) and asserts on the records.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/address.h"
#include "platform/result.h"
#include "proto/log_level.h"

namespace mirantel::diag {

class EventQueue;   // proto/diag_queue.h

inline constexpr std::size_t msg_capacity = 27;      // bytes of UTF-8 text in one event
inline constexpr std::size_t queue_capacity = 512;   // events between the emitters and the writer
inline constexpr std::size_t digest_salt_len = 16;

using DigestSalt = std::array<std::uint8_t, digest_salt_len>;

enum class Domain : std::uint8_t {
    srv = 1, net = 2, gkr = 3, floor = 4, rlc = 5, disc = 6,
    tars = 7, audio_ctl = 8, audio_tx = 9, audio_rx = 10, ui = 11, svc = 12,
};

enum class EventCode : std::uint16_t {
    SERVER_START = 1, SERVER_STOP = 2, STATS_SNAPSHOT = 3, LOG_SUPPRESSED = 4, LOG_DROPPED = 5,
    CONFIG_LOADED = 6,
    HS_OK = 100, HS_COOKIE_SENT = 101, HS_AUTH_FAIL = 102, HS_REPLAY_DROP = 103,
    PER_IP_LIMIT = 104, OVERLOAD_DROP = 105, TCP_CONN_OPEN = 106, TCP_CONN_CLOSE = 107,
    UDP_ROAM_MIGRATE = 108, GHOST_EVICTED = 109, IDLE_EVICTED = 110,
    ROOM_JOIN_REQ = 200, ROOM_JOIN_COMMIT = 201, ROOM_EPOCH_ADV = 202, ROOM_LEAVE = 203,
    ROOM_COMMIT_REJECT = 204, ROOM_COMMIT_FRAG_TIMEOUT = 205, ROOM_KICK_REVOKE = 206,
    ROOM_CONVERGED = 207, ZOMBIE_COMMITTER_EVICT = 208, ROOM_MEMBERS_UPDATED = 209,
    FLOOR_GRANTED = 300, FLOOR_DENIED = 301, FLOOR_PREEMPT = 302, FLOOR_DEAD_SPEAKER = 303,
    FLOOR_IDLE = 304, RLC_RECOVERED = 305, RLC_UNRECOVERABLE = 306, FLOOR_TAKEN = 307,
    FLOOR_QUEUED = 308,
    TARS_STATE_CHANGE = 400, TARS_PROBE_FAIL = 401, TARS_MBB_UPGRADE_OK = 402,
    TARS_MBB_UPGRADE_FAIL = 403, TARS_NET_CHANGE = 404, TARS_DOZE_CHANGE = 405,
    DISC_BEACON_RX = 500, DISC_REJECT_SIG = 501,
};

// One diagnostic event: 64 bytes, copied by value through the queue. The level, domain and code
// are kept as raw numbers so that any value read back can still be shown (with the fallbacks).
struct DiagEvent {
    std::uint64_t ts_us = 0;   // monotonic_us at emit time
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint32_t seq = 0;
    std::uint32_t cid = 0;     // 0 = no session
    std::uint16_t code = 0;    // EventCode
    std::uint8_t dom = 0;      // Domain
    std::uint8_t lvl = 0;      // LogLevel
    std::uint8_t msg_len = 0;  // 0..27
    char msg[msg_capacity] = {};

    // The used part of msg (a length above 27 read from elsewhere is cut to 27).
    std::string_view message() const noexcept;
    EventCode event_code() const noexcept { return static_cast<EventCode>(code); }
    Domain domain() const noexcept { return static_cast<Domain>(dom); }
    LogLevel level() const noexcept { return static_cast<LogLevel>(lvl); }
};

static_assert(sizeof(DiagEvent) == 64);
static_assert(offsetof(DiagEvent, ts_us) == 0 && offsetof(DiagEvent, a) == 8 &&
              offsetof(DiagEvent, b) == 16 && offsetof(DiagEvent, seq) == 24 &&
              offsetof(DiagEvent, cid) == 28 && offsetof(DiagEvent, code) == 32 &&
              offsetof(DiagEvent, dom) == 34 && offsetof(DiagEvent, lvl) == 35 &&
              offsetof(DiagEvent, msg_len) == 36 && offsetof(DiagEvent, msg) == 37);

// ---- tables ----------------------------------------------------------------------------------
// Fallbacks: a level outside 1..5 reads as info ("I"), a domain outside 1..12 as "srv", an
// unknown code as "UNKNOWN".
std::string_view level_name(std::uint8_t level) noexcept;     // "error" ... "trace"
char level_letter(std::uint8_t level) noexcept;                // 'E' 'W' 'I' 'D' 'T'
std::string_view domain_name(std::uint8_t dom) noexcept;
std::string_view code_name(std::uint16_t code) noexcept;
inline std::string_view level_name(LogLevel l) noexcept { return level_name(static_cast<std::uint8_t>(l)); }
inline char level_letter(LogLevel l) noexcept { return level_letter(static_cast<std::uint8_t>(l)); }
inline std::string_view domain_name(Domain d) noexcept { return domain_name(static_cast<std::uint8_t>(d)); }
inline std::string_view code_name(EventCode c) noexcept { return code_name(static_cast<std::uint16_t>(c)); }

// Trims white space, lower-cases ASCII letters and accepts the level names with their aliases
// (err, e, warning, w, i, dbg, d, t). Otherwise the error text is
// `invalid log level "<text>" (expected error|warn|info|debug|trace)` with the trimmed,
// lower-cased text.
platform::Result<LogLevel> parse_level(std::string_view text);

// ---- the Logger handle -----------------------------------------------------------------------
// Shared by every thread that emits. Held through LoggerHandle; a null handle means "no logger".
struct Logger {
    std::shared_ptr<EventQueue> queue;          // sending end of the bounded queue
    std::atomic<std::uint32_t> seq_counter{0};  // last sequence number given out
    std::atomic<std::uint64_t> dropped{0};      // events lost because the queue was full
    DigestSalt digest_salt{};                   // random per process start
    LogLevel max_level = LogLevel::info;        // events above it are not emitted

    Logger() = default;
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    // The salt is what keeps digests from being reversed by trying every IPv4 address.
    ~Logger();
};
using LoggerHandle = std::shared_ptr<Logger>;

// A logger with a fresh, empty queue of queue_capacity events and nobody reading it (the log
// writer of server/logging.h takes the reading side; a test can drain it itself).
LoggerHandle make_logger(LogLevel max_level, const DigestSalt& digest_salt);

// Takes every event currently queued (tests and tools; the writer has its own loop).
std::vector<DiagEvent> drain_events(Logger& logger);

// Raises one event. Never blocks, never allocates:
//  - level above max_level: nothing happens and no sequence number is used;
//  - seq is the next value of seq_counter (the first event gets 1);
//  - msg is copied character by character, control characters (U+0000..U+001F,
//    U+007F..U+009F) and U+2028/U+2029 becoming spaces, a malformed UTF-8 byte becoming U+FFFD,
//    and copying stops before the first character that would pass 27 bytes;
//  - a full queue counts the event in `dropped`; a queue whose reader has gone forgets it.
// ts_us is monotonic_us (a negative value is stored as 0).
void emit(Logger* logger, std::int64_t ts_us, LogLevel level, Domain dom, EventCode code,
          std::uint32_t cid, std::uint64_t a, std::uint64_t b, std::string_view msg) noexcept;
inline void emit(const LoggerHandle& logger, std::int64_t ts_us, LogLevel level, Domain dom,
                 EventCode code, std::uint32_t cid, std::uint64_t a, std::uint64_t b,
                 std::string_view msg) noexcept {
    emit(logger.get(), ts_us, level, dom, code, cid, a, b, msg);
}

// Builds the record emit would queue, without a sequence number or a queue (the formatter's
// tests and the writer's own LOG_DROPPED line use it).
DiagEvent make_event(std::int64_t ts_us, LogLevel level, Domain dom, EventCode code,
                     std::uint32_t cid, std::uint64_t a, std::uint64_t b,
                     std::string_view msg) noexcept;

// Copies `text` into `out` under emit's rules; returns the number of bytes written (<= 27).
std::size_t sanitize_message(std::string_view text, char (&out)[msg_capacity]) noexcept;

// The configured max_level, for emitters that want to skip building an expensive message.
inline LogLevel level_enabled(const Logger& logger) noexcept { return logger.max_level; }
// True when a logger is present and would emit an event of `level`.
inline bool would_emit(const Logger* logger, LogLevel level) noexcept {
    return logger != nullptr &&
           static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(logger->max_level);
}
inline bool would_emit(const LoggerHandle& logger, LogLevel level) noexcept {
    return would_emit(logger.get(), level);
}

// The per-run keyed digest of a client address: the first 4 bytes, big-endian, of
// BLAKE2s-256("MIRANTEL-LOG-IP-V1" || digest_salt || family byte 4|6 || address bytes).
// 0 without a logger. Ports are not part of it.
std::uint32_t addr_digest(const Logger* logger, const IpAddress& ip) noexcept;
inline std::uint32_t addr_digest(const LoggerHandle& logger, const IpAddress& ip) noexcept {
    return addr_digest(logger.get(), ip);
}

}  // namespace mirantel::diag
