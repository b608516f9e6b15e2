/*
 * Limits diagnostics with a token bucket for each pair of domain and event code, kept in a fixed
 * hash table with one shared overflow slot. An offered event finds its slot, refills it by elapsed
 * time, then either pays and is emitted or is counted as suppressed. The next event that passes
 * reports that count first.
 */
#include "proto/rate_limiter.h"

namespace mirantel::diag {
namespace {

void claim(RateLimiter::Slot& slot, std::uint32_t key, std::uint64_t now) noexcept {
    slot.key = key;
    slot.last_us = now;
    slot.tokens = RateLimiter::capacity;
    slot.suppressed = 0;
}

void refill(RateLimiter::Slot& slot, std::uint64_t now) noexcept {
    // A clock that stands still or steps back adds nothing and keeps the later timestamp.
    if (now <= slot.last_us) return;
    const std::uint64_t elapsed = now - slot.last_us;
    const std::uint64_t room = RateLimiter::capacity - slot.tokens;
    // elapsed * refill_per_us may overflow; compare against the room instead.
    if (elapsed > room / RateLimiter::refill_per_us) {
        slot.tokens = RateLimiter::capacity;
    } else {
        slot.tokens += elapsed * RateLimiter::refill_per_us;
    }
    slot.last_us = now;
}

}  // namespace

std::size_t RateLimiter::start_index(std::uint32_t key) noexcept {
    const std::uint32_t mixed = key * hash_multiplier;   // modulo 2^32
    const std::size_t i = mixed >> 25;
    // The top seven bits give 0 to 127; the overflow slot's index is redirected so that no hash
    // starts there.
    return i == overflow_slot ? 0 : i;
}

RateLimiter::Slot& RateLimiter::find_slot(std::uint32_t key, std::uint64_t now) noexcept {
    // Key 0 would read as an empty slot and never be limited; it shares the overflow slot.
    if (key != 0) {
        std::size_t i = start_index(key);
        for (std::size_t probes = 0; probes < hashed_slots; ++probes) {
            Slot& slot = slots_[i];
            if (slot.key == key) return slot;
            // Stopping at the first empty slot is right as long as claimed slots keep their key.
            if (slot.key == 0) {
                claim(slot, key, now);
                return slot;
            }
            i = (i + 1) % hashed_slots;
        }
    }
    Slot& shared = slots_[overflow_slot];
    if (shared.key == 0) claim(shared, overflow_key, now);
    return shared;
}

void RateLimiter::offer(std::int64_t now, LogLevel level, Domain dom, EventCode code,
                        std::uint32_t cid, std::uint64_t a, std::uint64_t b,
                        std::string_view msg) noexcept {
    // Filtered levels return before they can use up tokens or slots.
    if (!would_emit(logger_, level)) return;
    const std::uint64_t t = now < 0 ? 0 : static_cast<std::uint64_t>(now);
    // Domain 2 with code 5 gives key 0x00020005.
    const std::uint32_t key = (std::uint32_t{static_cast<std::uint8_t>(dom)} << 16) |
                              static_cast<std::uint16_t>(code);
    Slot& slot = find_slot(key, t);
    refill(slot, t);
    if (slot.tokens < cost) {
        // Stops at the maximum instead of wrapping to 0.
        if (slot.suppressed != UINT64_MAX) ++slot.suppressed;
        return;
    }
    slot.tokens -= cost;
    if (slot.suppressed > 0) {
        // The summary bypasses the bucket and costs no token.
        emit(logger_, now, LogLevel::warn, dom, EventCode::LOG_SUPPRESSED, 0,
             static_cast<std::uint16_t>(code), slot.suppressed, {});
        slot.suppressed = 0;
    }
    emit(logger_, now, level, dom, code, cid, a, b, msg);
}

}  // namespace mirantel::diag
