/*
 * Turns diagnostic calls from many threads into fixed-size records on a bounded queue, and maps
 * raw level, domain and code numbers to text. An event first passes the level filter, then its
 * text is cleaned and cut to fit, then it gets a sequence number and is pushed; a full queue costs
 * the event, not the caller's time. Emitters share the Logger's atomic counters and its queue. The
 * address digest stands apart from that path and uses only the Logger's salt.
 */
#include "proto/diag.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "proto/crypto.h"
#include "proto/diag_queue.h"
#include "proto/diag_utf8.h"

namespace mirantel::diag {
namespace {

constexpr std::string_view digest_label = "MIRANTEL-LOG-IP-V1";

struct CodeEntry {
    std::uint16_t code;
    std::string_view name;
};

// Searched linearly by code_name, so order is free, but a new EventCode needs a row here or it
// reads as "UNKNOWN".
constexpr CodeEntry code_table[] = {
    {1, "SERVER_START"}, {2, "SERVER_STOP"}, {3, "STATS_SNAPSHOT"}, {4, "LOG_SUPPRESSED"},
    {5, "LOG_DROPPED"}, {6, "CONFIG_LOADED"},
    {100, "HS_OK"}, {101, "HS_COOKIE_SENT"}, {102, "HS_AUTH_FAIL"}, {103, "HS_REPLAY_DROP"},
    {104, "PER_IP_LIMIT"}, {105, "OVERLOAD_DROP"}, {106, "TCP_CONN_OPEN"},
    {107, "TCP_CONN_CLOSE"}, {108, "UDP_ROAM_MIGRATE"}, {109, "GHOST_EVICTED"},
    {110, "IDLE_EVICTED"},
    {200, "ROOM_JOIN_REQ"}, {201, "ROOM_JOIN_COMMIT"}, {202, "ROOM_EPOCH_ADV"},
    {203, "ROOM_LEAVE"}, {204, "ROOM_COMMIT_REJECT"}, {205, "ROOM_COMMIT_FRAG_TIMEOUT"},
    {206, "ROOM_KICK_REVOKE"}, {207, "ROOM_CONVERGED"}, {208, "ZOMBIE_COMMITTER_EVICT"},
    {209, "ROOM_MEMBERS_UPDATED"},
    {300, "FLOOR_GRANTED"}, {301, "FLOOR_DENIED"}, {302, "FLOOR_PREEMPT"},
    {303, "FLOOR_DEAD_SPEAKER"}, {304, "FLOOR_IDLE"}, {305, "RLC_RECOVERED"},
    {306, "RLC_UNRECOVERABLE"}, {307, "FLOOR_TAKEN"}, {308, "FLOOR_QUEUED"},
    {400, "TARS_STATE_CHANGE"}, {401, "TARS_PROBE_FAIL"}, {402, "TARS_MBB_UPGRADE_OK"},
    {403, "TARS_MBB_UPGRADE_FAIL"}, {404, "TARS_NET_CHANGE"}, {405, "TARS_DOZE_CHANGE"},
    {500, "DISC_BEACON_RX"}, {501, "DISC_REJECT_SIG"},
};

// These arrays are indexed by value minus one, so their order must follow the numbering of
// LogLevel and Domain.
constexpr std::string_view level_names[] = {"error", "warn", "info", "debug", "trace"};
constexpr char level_letters[] = {'E', 'W', 'I', 'D', 'T'};
constexpr std::string_view domain_names[] = {"srv", "net", "gkr", "floor", "rlc", "disc",
                                             "tars", "audio_ctl", "audio_tx", "audio_rx",
                                             "ui", "svc"};

bool valid_level(std::uint8_t level) noexcept { return level >= 1 && level <= 5; }

// White space as Unicode's White_Space property lists it.
bool is_white_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// One forward pass: begin is set at the first character that is not white space, and end moves
// past each later one, so inner spaces survive. For " a b " begin is 1 and end is 4, giving "a b".
// The result is a view into the argument.
std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const utf8::Char c = utf8::read(text, pos);
        // A malformed byte counts as text, so it is kept rather than trimmed.
        if (!c.valid || !is_white_space(c.cp)) {
            if (!seen) begin = pos;
            seen = true;
            end = pos + c.len;
        }
        pos += c.len;
    }
    return seen ? text.substr(begin, end - begin) : std::string_view{};
}

std::uint64_t clamp_time(std::int64_t ts_us) noexcept {
    return ts_us < 0 ? 0 : static_cast<std::uint64_t>(ts_us);
}

}  // namespace

std::string_view DiagEvent::message() const noexcept {
    // The cap keeps the view inside msg even when msg_len was filled from outside make_event.
    return {msg, std::min<std::size_t>(msg_len, msg_capacity)};
}

std::string_view level_name(std::uint8_t level) noexcept {
    // The range test comes first because level 0 would index before the array.
    return valid_level(level) ? level_names[level - 1] : level_names[2];
}

char level_letter(std::uint8_t level) noexcept {
    return valid_level(level) ? level_letters[level - 1] : 'I';
}

std::string_view domain_name(std::uint8_t dom) noexcept {
    return (dom >= 1 && dom <= 12) ? domain_names[dom - 1] : domain_names[0];
}

std::string_view code_name(std::uint16_t code) noexcept {
    for (const CodeEntry& e : code_table) {
        if (e.code == code) return e.name;
    }
    return "UNKNOWN";
}

platform::Result<LogLevel> parse_level(std::string_view text) {
    std::string key(trim_white_space(text));
    for (char& ch : key) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    struct Alias {
        std::string_view text;
        LogLevel level;
    };
    static constexpr Alias aliases[] = {
        {"error", LogLevel::error}, {"err", LogLevel::error}, {"e", LogLevel::error},
        {"warn", LogLevel::warn}, {"warning", LogLevel::warn}, {"w", LogLevel::warn},
        {"info", LogLevel::info}, {"i", LogLevel::info},
        {"debug", LogLevel::debug}, {"dbg", LogLevel::debug}, {"d", LogLevel::debug},
        {"trace", LogLevel::trace}, {"t", LogLevel::trace},
    };
    for (const Alias& a : aliases) {
        if (a.text == key) return a.level;
    }
    return platform::Error{0, "invalid log level \"" + key +
                                  "\" (expected error|warn|info|debug|trace)"};
}

// Output can be longer than input, since one malformed sequence becomes a three-byte replacement,
// so the room check uses the output length. The result is not null-terminated and bytes past the
// returned count are left untouched.
std::size_t sanitize_message(std::string_view text, char (&out)[msg_capacity]) noexcept {
    std::size_t used = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const utf8::Char c = utf8::read(text, pos);
        const char* bytes = text.data() + pos;
        std::size_t len = c.len;
        if (!c.valid) {
            bytes = utf8::replacement_bytes;
            len = 3;
        } else if (utf8::is_line_breaking(c.cp)) {
            bytes = " ";
            len = 1;
        }
        // Stops at the first character that does not fit instead of trying shorter ones after it.
        // With 26 bytes used, a two-byte character would reach 28, so the copy ends at 26 and no
        // character is split.
        if (used + len > msg_capacity) break;
        std::memcpy(out + used, bytes, len);
        used += len;
        // Advances by the source length, which differs from the written length when a character
        // was replaced.
        pos += c.len;
    }
    return used;
}

DiagEvent make_event(std::int64_t ts_us, LogLevel level, Domain dom, EventCode code,
                     std::uint32_t cid, std::uint64_t a, std::uint64_t b,
                     std::string_view msg) noexcept {
    DiagEvent ev;
    ev.ts_us = clamp_time(ts_us);
    ev.a = a;
    ev.b = b;
    ev.cid = cid;
    ev.code = static_cast<std::uint16_t>(code);
    ev.dom = static_cast<std::uint8_t>(dom);
    ev.lvl = static_cast<std::uint8_t>(level);
    // The count is at most 27, so the narrowing loses nothing; the rest of msg stays zero from the
    // initializer.
    ev.msg_len = static_cast<std::uint8_t>(sanitize_message(msg, ev.msg));
    return ev;
}

Logger::~Logger() { crypto::wipe(digest_salt); }

LoggerHandle make_logger(LogLevel max_level, const DigestSalt& digest_salt) {
    auto logger = std::make_shared<Logger>();
    logger->queue = std::make_shared<EventQueue>();
    logger->digest_salt = digest_salt;
    // max_level is a plain field that emitters read without synchronization, so it is set before
    // the handle can reach another thread.
    logger->max_level = max_level;
    return logger;
}

// Stops at the first failed pop, so events pushed by running emitters after that stay queued. A
// missing queue gives an empty vector.
std::vector<DiagEvent> drain_events(Logger& logger) {
    std::vector<DiagEvent> out;
    DiagEvent ev;
    while (logger.queue && logger.queue->try_pop(ev)) out.push_back(ev);
    return out;
}

void emit(Logger* logger, std::int64_t ts_us, LogLevel level, Domain dom, EventCode code,
          std::uint32_t cid, std::uint64_t a, std::uint64_t b, std::string_view msg) noexcept {
    if (!would_emit(logger, level)) return;
    DiagEvent ev = make_event(ts_us, level, dom, code, cid, a, b, msg);
    // fetch_add returns the old value, hence the +1. The number is taken before the push, so a
    // dropped event leaves a gap in the sequence, and two threads may queue their events in a
    // different order than their numbers.
    ev.seq = logger->seq_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!logger->queue) return;
    if (logger->queue->try_push(ev) == PushResult::full) {
        logger->dropped.fetch_add(1, std::memory_order_relaxed);
    }
}

// The label and salt have fixed lengths and the family byte precedes the address, so IPv4 and IPv6
// inputs cannot run into each other. The same address gives the same value only under the same
// salt.
std::uint32_t addr_digest(const Logger* logger, const IpAddress& ip) noexcept {
    if (logger == nullptr) return 0;
    const std::uint8_t family = ip.family == AddressFamily::ipv4 ? 4 : 6;
    const crypto::Digest32 h = crypto::blake2s_256({
        crypto::as_bytes(digest_label),
        crypto::Bytes(logger->digest_salt),
        crypto::Bytes(&family, 1),
        crypto::Bytes(ip.bytes.data(), ip.length()),
    });
    // Each byte is widened before shifting to keep the arithmetic unsigned; bytes 12 34 56 78 in
    // hex give 0x12345678.
    return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
           (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
}

}  // namespace mirantel::diag
