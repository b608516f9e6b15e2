// linkcoding/ack_state.h -- what a receiver acknowledges: 64-bit packet numbers extended from
// the 32-bit wire values (a jump of more than 1024 is believed only after several packets), the
// set of numbers received within 1024 below the next expected one, and the counters that
// feedback reports. One thread only; no allocation.
#pragma once

#include <array>
#include <cstdint>

namespace mirantel::linkcoding {

inline constexpr std::uint64_t ack_span = 1024;          // numbers kept below next_expected
inline constexpr std::uint32_t packet_jump_limit = 1024;  // a larger step forward is a jump
inline constexpr std::uint32_t packet_jump_confirmations = 3;
inline constexpr std::size_t packet_jump_remembered = 16;
inline constexpr std::int64_t packet_number_offset = std::int64_t{1} << 32;

struct ExtendedNumber {
    std::int64_t value = 0;  // X
    bool recordable = true;  // false while a jump is unconfirmed
    bool reset = false;      // the jump was just confirmed: acknowledgement starts afresh
    bool invalid = false;    // X would be negative
};

class AckState {
public:
    // Back to nothing received (a new stream); the jump state is cleared as well.
    void clear() noexcept;
    void clear_jump() noexcept { jump_count_ = 0; }

    // Extends a wire packet number against next_expected.
    ExtendedNumber extend(std::uint32_t number) noexcept;
    // Records packet X received at `now`; `reset` clears the set first.
    void record(std::int64_t x, std::int64_t now, bool reset) noexcept;

    bool started() const noexcept { return started_; }
    bool received(std::int64_t x) const noexcept;
    std::int64_t next_expected() const noexcept { return next_expected_; }
    std::uint64_t received_count() const noexcept { return received_count_; }
    std::uint64_t max_gap() const noexcept { return max_gap_; }
    bool has_largest() const noexcept { return has_largest_; }
    std::int64_t largest() const noexcept { return largest_; }
    std::int64_t largest_time() const noexcept { return largest_time_; }
    std::uint64_t packets_since_feedback() const noexcept { return packets_since_feedback_; }
    bool due() const noexcept { return due_; }
    bool feedback_sent() const noexcept { return feedback_sent_; }
    std::int64_t last_feedback() const noexcept { return last_feedback_; }

    // After a feedback packet went out at `now`; `more` keeps it due (repaired ESIs remain).
    void feedback_written(std::int64_t now, bool more) noexcept;

private:
    void set_bit(std::int64_t x, bool on) noexcept;
    void advance_to(std::int64_t next) noexcept;

    bool started_ = false;
    std::int64_t next_expected_ = 0;
    std::array<std::uint64_t, ack_span / 64> bits_{};  // X mod 1024, for X in [next - 1024, next)
    std::uint64_t received_count_ = 0;
    std::uint64_t packets_since_feedback_ = 0;
    std::uint64_t max_gap_ = 0;
    std::int64_t largest_ = 0;
    std::int64_t largest_time_ = 0;
    bool has_largest_ = false;
    bool due_ = false;
    bool feedback_sent_ = false;
    std::int64_t last_feedback_ = 0;

    std::uint32_t jump_count_ = 0;
    std::uint32_t jump_last_ = 0;
    std::array<std::uint32_t, packet_jump_remembered> jump_seen_{};
};

}  // namespace mirantel::linkcoding
