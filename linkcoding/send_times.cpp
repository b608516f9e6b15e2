/*
 * Records send times by packet number in a ring that covers the span_ numbers from first_ on, with
 * absent marking numbers that have no time. record() extends the range upwards, growing the ring
 * or dropping old numbers; take() hands out a time once and trims the front. live_ counts the
 * times present.
 */
#include "linkcoding/send_times.h"

#include <algorithm>

namespace mirantel::linkcoding {

namespace {
constexpr std::size_t first_capacity = 64;
}  // namespace

void SendTimes::grow() {
    const std::size_t size = std::min(std::max(first_capacity, times_.size() * 2), max_send_times);
    std::vector<std::int64_t> times(size, absent);
    for (std::size_t i = 0; i < span_; ++i) {
        const std::uint64_t pn = first_ + i;
        // The slot depends on the table size, so times are placed anew: packet 70 goes to slot 6
        // of 64 but slot 70 of 128. The mask needs a power of two.
        times[static_cast<std::size_t>(pn) & (size - 1)] = times_[index(pn)];
    }
    times_ = std::move(times);
}

void SendTimes::drop_first() noexcept {
    std::int64_t& t = times_[index(first_)];
    if (t != absent) --live_;
    t = absent;
    ++first_;
    --span_;
}

void SendTimes::record(std::uint64_t packet_number, std::int64_t now) {
    if (times_.empty()) grow();
    if (span_ == 0) {
        first_ = packet_number;
    } else if (packet_number < first_) {
        return;
    }
    // Keep only the last max_send_times numbers up to packet_number.
    while (span_ > 0 && packet_number - first_ >= max_send_times) drop_first();
    if (span_ == 0) first_ = packet_number;
    const std::size_t needed = static_cast<std::size_t>(packet_number - first_) + 1;
    if (needed > span_) {
        while (needed > times_.size()) grow();
        // Skipped numbers read as absent: when the range ends at 9, recording 12 marks 10, 11 and
        // 12, and the last is then counted and set below.
        for (std::uint64_t pn = first_ + span_; pn <= packet_number; ++pn) times_[index(pn)] = absent;
        span_ = needed;
    }
    std::int64_t& t = times_[index(packet_number)];
    if (t == absent) ++live_;
    t = now;
}

std::optional<std::int64_t> SendTimes::find(std::uint64_t packet_number) const noexcept {
    if (!in_range(packet_number)) return std::nullopt;
    const std::int64_t t = times_[index(packet_number)];
    if (t == absent) return std::nullopt;
    return t;
}

std::optional<std::int64_t> SendTimes::take(std::uint64_t packet_number) noexcept {
    if (!in_range(packet_number)) return std::nullopt;
    std::int64_t& t = times_[index(packet_number)];
    if (t == absent) return std::nullopt;
    const std::int64_t found = t;
    t = absent;
    --live_;
    // If 6 was taken before, taking 5 from the range 5 to 7 moves first_ to 7; record() then
    // ignores lower numbers.
    while (span_ > 0 && times_[index(first_)] == absent) {
        ++first_;
        --span_;
    }
    return found;
}

}  // namespace mirantel::linkcoding
