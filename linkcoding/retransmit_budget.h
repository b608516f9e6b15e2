// linkcoding/retransmit_budget.h -- how many bytes a sender may retransmit: never more, over
// the last second, than the source bytes it sent in that second. Whatever feedback claims, a
// receiver then draws at most as much again as the stream itself, so feedback cannot turn the
// sender into an amplifier. Counted in tenths of a second in a fixed ring, no allocation: the
// source bytes of the ten tenths within the last second against the retransmitted bytes of the
// eleven that reach into it, so the rule holds for every second, not just whole tenths.
// One thread only.
#pragma once

#include <array>
#include <cstdint>

namespace mirantel::linkcoding {

inline constexpr std::int64_t retransmit_budget_span_us = 1'000'000;
inline constexpr std::int64_t retransmit_budget_slot_us = 100'000;

class RetransmitBudget {
public:
    // A source packet of `bytes` went out at `now`.
    void note_source(std::uint32_t bytes, std::int64_t now) noexcept;
    // Takes `bytes` for a retransmission at `now` when the last second's source bytes cover
    // them with what was already retransmitted; false (and nothing taken) otherwise.
    [[nodiscard]] bool take(std::uint32_t bytes, std::int64_t now) noexcept;

private:
    static constexpr std::size_t source_slots = retransmit_budget_span_us / retransmit_budget_slot_us;
    static constexpr std::size_t ring_slots = source_slots + 1;
    struct Slot {
        std::uint64_t source = 0;
        std::uint64_t resent = 0;
    };
    static std::size_t ring_index(std::int64_t slot) noexcept;
    // Moves the ring so that its newest slot holds `now`, clearing what fell out.
    Slot& slot_at(std::int64_t now) noexcept;

    std::array<Slot, ring_slots> ring_{};
    std::int64_t newest_ = 0;   // slot number (now / slot length, rounded down) of the newest slot
    bool started_ = false;
};

}  // namespace mirantel::linkcoding
