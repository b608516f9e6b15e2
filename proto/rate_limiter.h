// proto/rate_limiter.h -- per-(domain, code) token buckets for the events of one engine, so a
// flood of one kind cannot drown the log. One thread at a time (the engine's lock); no clock of
// its own: every call is given `now` (monotonic microseconds).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "proto/diag.h"

namespace mirantel::diag {

class RateLimiter {
public:
    static constexpr std::size_t slot_count = 128;
    static constexpr std::size_t hashed_slots = 127;              // slots 0..126
    static constexpr std::size_t overflow_slot = 127;             // shared by every other key
    static constexpr std::uint32_t overflow_key = 0xFFFFFFFF;
    static constexpr std::uint32_t hash_multiplier = 0x9E3779B1;
    static constexpr std::uint64_t capacity = 16'000'000;         // token units: 16 events
    static constexpr std::uint64_t refill_per_us = 2;             // 2 events per second
    static constexpr std::uint64_t cost = 1'000'000;              // one event

    struct Slot {
        std::uint64_t last_us = 0;
        std::uint64_t tokens = 0;
        std::uint64_t suppressed = 0;
        std::uint32_t key = 0;   // (dom << 16) | code; 0 = empty
    };

    RateLimiter() = default;
    explicit RateLimiter(LoggerHandle logger) : logger_(std::move(logger)) {}

    void set_logger(LoggerHandle logger) { logger_ = std::move(logger); }
    const LoggerHandle& logger() const noexcept { return logger_; }

    // Emits the event when its (domain, code) bucket holds a token, first reporting with
    // LOG_SUPPRESSED (warn, same domain, a = code, b = count) how many of that key were
    // dropped since. Without a logger, or above max_level, nothing happens and no token is used.
    void offer(std::int64_t now, LogLevel level, Domain dom, EventCode code, std::uint32_t cid,
               std::uint64_t a, std::uint64_t b, std::string_view msg) noexcept;

    // The start index of a key in the hashed part.
    static std::size_t start_index(std::uint32_t key) noexcept;
    // Inspection for tests.
    const Slot& slot(std::size_t index) const noexcept { return slots_[index]; }

private:
    Slot& find_slot(std::uint32_t key, std::uint64_t now) noexcept;

    LoggerHandle logger_;
    std::array<Slot, slot_count> slots_{};
};

}  // namespace mirantel::diag
