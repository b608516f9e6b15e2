/*
 * Tracks which packet numbers have arrived, in a bitmap used as a ring, for building
 * acknowledgement feedback. extend widens a 32-bit number to 64 bits and judges whether it is
 * plausible; record then enters the value, passing on the reset flag; feedback_written starts the
 * next feedback period. next_expected_, one above the highest number recorded, is the edge that
 * the window and the widening are measured from.
 */
#include "linkcoding/ack_state.h"

#include <algorithm>

namespace mirantel::linkcoding {

void AckState::clear() noexcept { *this = AckState{}; }

void AckState::set_bit(std::int64_t x, bool on) noexcept {
    const auto i = static_cast<std::uint64_t>(x) % ack_span;
    const std::uint64_t mask = std::uint64_t{1} << (i % 64);
    if (on) bits_[i / 64] |= mask;
    else bits_[i / 64] &= ~mask;
}

bool AckState::received(std::int64_t x) const noexcept {
    if (!started_ || x >= next_expected_ || x + static_cast<std::int64_t>(ack_span) < next_expected_) return false;
    const auto i = static_cast<std::uint64_t>(x) % ack_span;
    return (bits_[i / 64] >> (i % 64)) & 1u;
}

// Numbers that fall more than 1024 below the new next_expected leave the set.
void AckState::advance_to(std::int64_t next) noexcept {
    const std::int64_t span = static_cast<std::int64_t>(ack_span);
    if (next - next_expected_ >= span) {
        bits_.fill(0);
    } else {
        // The numbers leaving the window share slots with those entering it. With a span of 1024,
        // moving from 2000 to 2003 clears 976 to 978, the slots of 2000 to 2002, so old bits are
        // not taken for new arrivals.
        for (std::int64_t x = next_expected_ - span; x < next - span; ++x) set_bit(x, false);
    }
    next_expected_ = next;
}

ExtendedNumber AckState::extend(std::uint32_t number) noexcept {
    ExtendedNumber out;
    out.value = std::int64_t{number} + packet_number_offset;
    if (!started_) return out;
    // The signed 32-bit difference carries across wrap-around: if the low half of next_expected_
    // is 0xFFFFFFFE and number is 1, diff is 3 and the value continues upwards.
    const auto diff = static_cast<std::int32_t>(number - static_cast<std::uint32_t>(next_expected_));
    if (diff <= static_cast<std::int32_t>(packet_jump_limit)) {
        out.value = next_expected_ + diff;
        jump_count_ = 0;
        out.invalid = out.value < 0;
        return out;
    }
    // A far jump ahead is believed only after enough different numbers arrive close to one
    // another. Repeats do not count, and a number within the normal range clears the run.
    const auto from_last = static_cast<std::int32_t>(number - jump_last_);
    const bool same_run = jump_count_ > 0 && from_last <= static_cast<std::int32_t>(packet_jump_limit) &&
                          from_last >= -static_cast<std::int32_t>(packet_jump_limit);
    if (!same_run) {
        jump_count_ = 1;
        jump_seen_[0] = number;
    } else {
        const auto seen_end = jump_seen_.begin() + std::min<std::size_t>(jump_count_, packet_jump_remembered);
        if (std::find(jump_seen_.begin(), seen_end, number) == seen_end) {
            if (jump_count_ < packet_jump_remembered) jump_seen_[jump_count_] = number;
            ++jump_count_;
        }
    }
    jump_last_ = number;
    if (jump_count_ < packet_jump_confirmations) {
        out.recordable = false;
    } else {
        jump_count_ = 0;
        out.reset = true;
    }
    return out;
}

void AckState::record(std::int64_t x, std::int64_t now, bool reset) noexcept {
    if (reset) {
        bits_.fill(0);
        started_ = false;
        next_expected_ = 0;
        max_gap_ = 0;
    }
    bool newest = false;
    if (!started_) {
        bits_.fill(0);
        next_expected_ = x + 1;
        newest = true;
    } else if (x >= next_expected_) {
        // Expecting 10 and receiving 13 gives a gap of 3, for 10, 11 and 12.
        max_gap_ = std::max<std::uint64_t>(max_gap_, static_cast<std::uint64_t>(x - next_expected_));
        advance_to(x + 1);
        newest = true;
    }
    started_ = true;
    // Duplicates and numbers below the window leave the bitmap and the count alone, but still make
    // feedback due below.
    if (x + static_cast<std::int64_t>(ack_span) >= next_expected_ && !received(x)) {
        set_bit(x, true);
        ++received_count_;
    }
    if (newest) {
        largest_ = x;
        largest_time_ = now;
        has_largest_ = true;
    }
    ++packets_since_feedback_;
    due_ = true;
}

void AckState::feedback_written(std::int64_t now, bool more) noexcept {
    packets_since_feedback_ = 0;
    max_gap_ = 0;
    // Feedback stays due when the caller reports that more remains to be sent.
    due_ = more;
    feedback_sent_ = true;
    last_feedback_ = now;
}

}  // namespace mirantel::linkcoding
