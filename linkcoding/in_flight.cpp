#include "linkcoding/in_flight.h"

#include "linkcoding/time_math.h"

namespace mirantel::linkcoding {

namespace {

// The age sum wraps rather than overflows if the caller's clock ever jumps by centuries; with a
// sane clock every term is far inside the i64 range and the result is exact.
std::int64_t age_term(std::int64_t enqueued, std::int64_t ref) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(enqueued) - static_cast<std::uint64_t>(ref));
}
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

}  // namespace

InFlightFrames::InFlightFrames(std::uint32_t window_symbols)
    : ring_(std::size_t{window_symbols} + 1), window_symbols_(window_symbols) {}

void InFlightFrames::pop_front() noexcept {
    const Entry& e = ring_[head_];
    age_sum_ = wrapping_sub(age_sum_, age_term(e.enqueued_us, age_ref_us_));
    symbol_sum_ -= e.symbols;
    head_ = (head_ + 1) % ring_.size();
    --count_;
}

void InFlightFrames::add(std::int64_t now, std::int64_t deadline, std::uint32_t symbols,
                         std::int64_t expiry_limit) noexcept {
    while (count_ > 0 && (at(0).deadline <= expiry_limit || elapsed_us(now, at(0).enqueued_us) > max_in_flight_age_us)) {
        pop_front();
    }
    if (count_ == 0 || now < age_ref_us_ || now - age_ref_us_ > max_age_ref_drift_us) {
        age_ref_us_ = now;
        age_sum_ = 0;
        for (std::size_t i = 0; i < count_; ++i) {
            age_sum_ = wrapping_add(age_sum_, age_term(at(i).enqueued_us, age_ref_us_));
        }
    }
    // Every frame holds at least one symbol, so at most window_symbols entries remain after each
    // add and the ring always has room; the check only guards that invariant.
    if (count_ == ring_.size()) pop_front();
    ring_[(head_ + count_) % ring_.size()] = {now, deadline, symbols};
    ++count_;
    age_sum_ = wrapping_add(age_sum_, age_term(now, age_ref_us_));
    symbol_sum_ += symbols;
    while (count_ > 1 && symbol_sum_ > window_symbols_) pop_front();
}

void InFlightFrames::expire(std::int64_t expiry_limit) noexcept {
    while (count_ > 0 && at(0).deadline <= expiry_limit) pop_front();
    if (count_ == 0) {
        age_sum_ = 0;
        symbol_sum_ = 0;
    }
}

double InFlightFrames::mean_age(std::int64_t now) const noexcept {
    if (count_ == 0) return 0;
    const double since_ref = static_cast<double>(std::max<std::int64_t>(elapsed_us(now, age_ref_us_), 0));
    return since_ref - static_cast<double>(age_sum_) / static_cast<double>(count_);
}

}  // namespace mirantel::linkcoding
