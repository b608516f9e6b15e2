// linkcoding/stream_tracker.h -- which sender stream a receiver follows: adopting the first one,
// believing a new stream identifier only after several distinct packets, remembering retired
// streams so that their late packets stay stale, and the highest last ESI of the current stream.
// One thread only.
#pragma once

#include <cstdint>
#include <vector>

namespace mirantel::linkcoding {

inline constexpr std::uint32_t stream_confirmations = 3;
inline constexpr std::size_t candidate_pairs_remembered = 16;
inline constexpr std::size_t retired_streams_kept = 4;

// Serial-number order of 32-bit ESIs: a is later than b.
constexpr bool esi_after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

enum class StreamVerdict : std::uint8_t {
    current,  // a packet of the stream being followed
    adopted,  // this packet made a new stream current: everything about the old one starts afresh
    stale,    // held back (unconfirmed new stream) or a late packet of a retired stream
};

class StreamTracker {
public:
    // Reserves the candidate pairs and retired entries, so nothing allocates later. Throws
    // std::bad_alloc.
    StreamTracker() {
        candidate_pairs_.reserve(candidate_pairs_remembered);
        retired_.reserve(retired_streams_kept);
    }

    // The stream check for a packet of `stream` with packet number `number` and first ESI
    // `first_esi`.
    StreamVerdict check(std::uint32_t stream, std::uint32_t number, std::uint32_t first_esi) noexcept;

    bool known() const noexcept { return known_; }
    std::uint32_t current() const noexcept { return current_; }

    // The highest last ESI of the current stream.
    bool highest_esi_set() const noexcept { return highest_set_; }
    std::uint32_t highest_esi() const noexcept { return highest_; }
    void note_last_esi(std::uint32_t last) noexcept;

    // The guard of a re-adopted stream: its ESIs up to the remembered last one stay stale.
    bool guard_armed() const noexcept { return guard_armed_; }
    std::uint32_t guard_esi() const noexcept { return guard_esi_; }
    void disarm_guard() noexcept { guard_armed_ = false; }

    struct Retired {
        std::uint32_t stream;
        std::uint32_t last_esi;
    };
    const std::vector<Retired>& retired() const noexcept { return retired_; }

private:
    struct Pair {
        std::uint32_t number;
        std::uint32_t first_esi;
        bool operator==(const Pair&) const = default;
    };
    const Retired* find_retired(std::uint32_t stream) const noexcept;
    void adopt(std::uint32_t stream) noexcept;
    void retire(std::uint32_t stream, std::uint32_t last_esi) noexcept;

    bool known_ = false;
    std::uint32_t current_ = 0;
    bool highest_set_ = false;
    std::uint32_t highest_ = 0;
    std::uint32_t candidate_ = 0;
    std::uint32_t candidate_count_ = 0;
    std::vector<Pair> candidate_pairs_;
    std::vector<Retired> retired_;  // oldest first, at most 4
    bool guard_armed_ = false;
    std::uint32_t guard_esi_ = 0;
};

}  // namespace mirantel::linkcoding
