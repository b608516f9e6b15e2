// linkcoding/in_flight.h -- the frames whose symbols are in the encoding window, with their
// mean age, which tells how much of a new frame's time budget is already used up. A ring
// sized once for window_symbols + 1 entries (every frame holds at least one symbol). One
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirantel::linkcoding {

inline constexpr std::int64_t max_in_flight_age_us = std::int64_t{1} << 50;
inline constexpr std::int64_t max_age_ref_drift_us = 1000000000000;  // 10^12

class InFlightFrames {
public:
    struct Entry {
        std::int64_t enqueued_us = 0;
        std::int64_t deadline = 0;
        std::uint32_t symbols = 0;
    };

    // Throws std::bad_alloc.
    explicit InFlightFrames(std::uint32_t window_symbols);

    // A frame of `symbols` symbols sent at `now`: drops the frames that are done (deadline at
    // or before `expiry_limit`, or absurdly old), re-bases the age sum when needed, appends,
    // then drops the oldest frames while more symbols are listed than the window holds.
    void add(std::int64_t now, std::int64_t deadline, std::uint32_t symbols, std::int64_t expiry_limit) noexcept;
    // Drops the frames whose deadline is at or before `expiry_limit`; both sums are cleared
    // once the list is empty.
    void expire(std::int64_t expiry_limit) noexcept;
    // Mean age at `now`: max(now - age_ref, 0) - age_sum / size. 0 when empty.
    double mean_age(std::int64_t now) const noexcept;

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    std::int64_t age_ref_us() const noexcept { return age_ref_us_; }
    std::int64_t age_sum() const noexcept { return age_sum_; }
    std::uint64_t symbol_sum() const noexcept { return symbol_sum_; }
    const Entry& at(std::size_t i) const noexcept { return ring_[(head_ + i) % ring_.size()]; }

private:
    void pop_front() noexcept;

    std::vector<Entry> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::uint32_t window_symbols_;
    std::int64_t age_ref_us_ = 0;
    std::int64_t age_sum_ = 0;     // sum of (enqueued_us - age_ref_us)
    std::uint64_t symbol_sum_ = 0;
};

}  // namespace mirantel::linkcoding
