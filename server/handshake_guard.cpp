#include "server/handshake_guard.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/time_math.h"

namespace mirantel {

namespace {

constexpr std::int64_t us_per_s = 1'000'000;
// The rate is clamped so that credit arithmetic stays far inside 64 bits.
constexpr std::int64_t max_rate = 1'000'000'000;

}  // namespace

RecentInitFilter::RecentInitFilter(std::uint64_t seed) : seed_(seed), slots_(bucket_count * ways) {}

// The seed changes which MACs share a bucket.
std::size_t RecentInitFilter::bucket_of(const Mac& mac1) const noexcept {
    std::uint64_t a, b;
    std::memcpy(&a, mac1.data(), 8);
    std::memcpy(&b, mac1.data() + 8, 8);
    std::uint64_t h = (a ^ seed_) * 0xBF58476D1CE4E5B9ull;
    h ^= (h >> 31) ^ b;
    h *= 0x94D049BB133111EBull;
    h ^= h >> 32;
    return static_cast<std::size_t>(h % bucket_count);
}

bool RecentInitFilter::live(const Slot& s, std::int64_t now) const noexcept {
    return s.used && elapsed_us(now, s.at) < memory_us;
}

bool RecentInitFilter::seen(const Mac& mac1, std::int64_t now) const noexcept {
    const Slot* bucket = slots_.data() + bucket_of(mac1) * ways;
    for (std::size_t i = 0; i < ways; ++i) {
        if (live(bucket[i], now) && bucket[i].mac1 == mac1) return true;
    }
    return false;
}

void RecentInitFilter::record(const Mac& mac1, std::int64_t now) noexcept {
    Slot* bucket = slots_.data() + bucket_of(mac1) * ways;
    Slot* victim = bucket;
    for (std::size_t i = 0; i < ways; ++i) {
        Slot& s = bucket[i];
        // The first slot that is expired, unused or already holds this MAC wins. Otherwise the
        // oldest goes: with ages 10, 40, 25 and 5 s, the second.
        if (!live(s, now) || s.mac1 == mac1) {
            victim = &s;
            break;
        }
        if (s.at < victim->at) victim = &s;
    }
    victim->mac1 = mac1;
    victim->used = true;
    victim->at = now;
}

HandshakeLoadMeter::HandshakeLoadMeter(std::uint64_t per_second) noexcept
    : per_second_(static_cast<std::int64_t>(std::min<std::uint64_t>(per_second, max_rate))),
      credit_(per_second_ * us_per_s) {}

void HandshakeLoadMeter::refill(std::int64_t now) noexcept {
    // Credit starts full, so the first call only sets the clock.
    if (!started_) {
        started_ = true;
        last_ = now;
        return;
    }
    // A full bucket refills within a second; a clock that steps back refills nothing.
    const std::int64_t dt = std::clamp<std::int64_t>(elapsed_us(now, last_), 0, us_per_s);
    if (dt > 0) last_ = now;
    // At 10 per second, 100,000 µs add 1,000,000 credit: one handshake.
    credit_ = std::min(credit_ + dt * per_second_, per_second_ * us_per_s);
}

bool HandshakeLoadMeter::under_load(std::int64_t now) noexcept {
    if (per_second_ == 0) return false;
    refill(now);
    if (credit_ < us_per_s) {
        // The hold runs from the latest trip, also when the clock stepped back since.
        tripped_at_ = tripped_ ? std::max(tripped_at_, now) : now;
        tripped_ = true;
        return true;
    }
    // A clock that steps back before the trip still counts as within the hold.
    return tripped_ && elapsed_us(now, tripped_at_) < hold_us;
}

void HandshakeLoadMeter::note_init(std::int64_t now) noexcept {
    if (per_second_ == 0) return;
    refill(now);
    credit_ = std::max<std::int64_t>(credit_ - us_per_s, 0);
}

}  // namespace mirantel
