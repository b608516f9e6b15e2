// linkcoding/send_times.h -- send time of every packet, by 64-bit packet number, for RTT
// samples. Keeps at most the 16384 most recent packet numbers. Packet numbers are recorded in
// increasing order (each packet once, as the sender numbers them); a number older than the
// kept range is ignored. One thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace mirantel::linkcoding {

inline constexpr std::size_t max_send_times = 16384;

class SendTimes {
public:
    // Sets the entry for `packet_number` to `now` (now must be non-negative), dropping the
    // smallest numbers beyond 16384. Throws std::bad_alloc.
    void record(std::uint64_t packet_number, std::int64_t now);

    std::optional<std::int64_t> find(std::uint64_t packet_number) const noexcept;
    // Removes the entry and returns its time.
    std::optional<std::int64_t> take(std::uint64_t packet_number) noexcept;

    std::size_t size() const noexcept { return live_; }

private:
    static constexpr std::int64_t absent = INT64_MIN;
    std::size_t index(std::uint64_t packet_number) const noexcept {
        return static_cast<std::size_t>(packet_number) & (times_.size() - 1);
    }
    bool in_range(std::uint64_t packet_number) const noexcept {
        return packet_number >= first_ && packet_number - first_ < span_;
    }
    void drop_first() noexcept;
    void grow();

    std::vector<std::int64_t> times_;  // ring indexed by packet number, power-of-two size
    std::uint64_t first_ = 0;          // smallest packet number of the kept range
    std::size_t span_ = 0;             // numbers in the kept range
    std::size_t live_ = 0;             // entries present
};

}  // namespace mirantel::linkcoding
