// proto/reassembly_budget.h -- one store for the control-message fragments that many sessions
// are putting back together. Each session may hold four partial messages, but ten thousand
// sessions doing so would pin gigabytes; the store caps them all together. When it is full, a
// new fragment first drops the oldest partial message of the session that holds the most, so a
// flood of partial messages costs the flooders their own partials, not the honest sessions
// theirs. Fragments live in fixed slots carved from page-mapped chunks: a freed slot is reused
// at once, and a chunk that empties goes back to the system, so memory returns after a flood.
// One thread only (the engine's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <utility>
#include <vector>

namespace mirantel {

class Reassembly;

inline constexpr std::size_t default_reassembly_budget_bytes = 16 * 1024 * 1024;

class ReassemblyBudget {
public:
    // A slot, as its partial message keeps it.
    struct Slot {
        std::uint32_t chunk = 0;
        std::uint16_t index = 0;
        bool operator==(const Slot&) const = default;
    };

    // Room for `budget_bytes` of fragment data, never less than one session's four largest
    // messages.
    explicit ReassemblyBudget(std::size_t budget_bytes = default_reassembly_budget_bytes);
    ~ReassemblyBudget();
    ReassemblyBudget(const ReassemblyBudget&) = delete;
    ReassemblyBudget& operator=(const ReassemblyBudget&) = delete;

    std::size_t capacity_slots() const noexcept { return capacity_; }
    std::size_t used_slots() const noexcept { return used_; }
    // Memory taken from the system for slots now.
    std::size_t mapped_bytes() const noexcept;
    // Partial messages dropped to make room for another session's fragment.
    std::uint64_t evictions() const noexcept { return evictions_; }

    // Drops every partial message 10 s old, of every holder. A reassembly drops its own old
    // messages when its next fragment comes; this frees the memory of those that went quiet.
    void expire(std::int64_t now);

private:
    friend class Reassembly;

    // A slot for `owner`, making room first when every slot is taken (`evicted` then says a
    // partial message was dropped). False when the system refuses memory.
    bool take(Reassembly& owner, Slot& slot, bool& evicted);
    void give_back(Reassembly& owner, Slot slot) noexcept;
    std::span<std::uint8_t> bytes(Slot slot) const noexcept;
    // `to` now holds what `from` held (a moved reassembly).
    void moved(Reassembly& from, Reassembly& to);

    struct Chunk {
        std::uint8_t* base = nullptr;
        std::vector<std::uint16_t> free;   // slot indexes, the lowest last
        std::size_t used = 0;
    };
    void recount(Reassembly& owner, std::size_t before, std::size_t after);
    bool map_chunk(std::size_t i);

    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::size_t chunk_bytes_ = 0;
    std::size_t slots_per_chunk_ = 0;
    std::uint64_t evictions_ = 0;
    std::vector<Chunk> chunks_;
    std::set<std::pair<std::size_t, Reassembly*>> holders_;   // by slots held, each holder once
};

}  // namespace mirantel
