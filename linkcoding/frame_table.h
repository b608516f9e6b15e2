// linkcoding/frame_table.h -- the decoder's frames by start ESI and the starts it believes in
// but has not read yet. Node storage comes from a pool owned by the table, so a steady stream
// reuses freed nodes instead of allocating. One thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory_resource>

#include "linkcoding/symbol_window.h"

namespace mirantel::linkcoding {

struct FrameRecord {
    std::uint8_t flow = 0;
    std::uint16_t length = 0;   // L
    std::uint32_t symbols = 0;  // n = ceil((L + 3) / E)
    bool complete = false;
    bool from_source = false;
    bool abandoned = false;
    bool implies_next = false;  // a guessed frame holding a reference on the start after it
};

class FrameTable {
public:
    FrameTable();
    FrameTable(const FrameTable&) = delete;
    FrameTable& operator=(const FrameTable&) = delete;

    void clear() noexcept;

    FrameRecord* find(Esi s) noexcept;
    // Sets the record at s (replacing any). Throws std::bad_alloc.
    FrameRecord& put(Esi s, const FrameRecord& record);
    // The greatest start <= x among records and candidates, or no_esi.
    Esi greatest_start_at_or_below(Esi x) const noexcept;

    bool is_candidate(Esi s) const noexcept { return candidates_.count(s) != 0; }
    // A start noted from outside evidence (a source frame's end, a repair window's start, ESI 0);
    // it stays until it is removed or falls out of the window.
    void anchor(Esi s);
    // A guessed record at s now implies the start s + n.
    void imply_next(Esi s);
    // Removes the candidate at s whatever its references.
    void drop_candidate(Esi s) noexcept;
    // Gives up the guessed record at s: marks it abandoned and withdraws the start it implied.
    void abandon(Esi s) noexcept;
    // Removes candidates with a start in [from, to).
    void remove_candidates_in(Esi from, Esi to) noexcept;
    // Removes guessed records with a start in [from, to), withdrawing the starts they implied.
    void remove_guessed_in(Esi from, Esi to) noexcept;
    // Forgets records and candidates starting at or below y. Starts above y that they implied
    // stay: the chain they found still holds, only its first links aged out.
    void drop_through(Esi y) noexcept;

    std::size_t record_count() const noexcept { return records_.size(); }
    std::size_t candidate_count() const noexcept { return candidates_.size(); }

private:
    struct Candidate {
        std::uint32_t references = 0;  // guessed records implying this start
        bool anchored = false;
    };
    // Withdraws one implied reference on s; a start left without support goes, and with it a
    // pending guessed record there and the start that one implied.
    void withdraw(Esi s) noexcept;

    std::pmr::unsynchronized_pool_resource pool_;
    std::pmr::map<Esi, FrameRecord> records_;
    std::pmr::map<Esi, Candidate> candidates_;
};

}  // namespace mirantel::linkcoding
