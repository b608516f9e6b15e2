// linkcoding/repair_schedule.h -- repair packets planned for later: send time -> the frame's
// deadline, earliest first, entries of equal time in the order they were added. At most 65536
// entries. A binary heap over a vector that keeps its capacity, so steady use allocates
// nothing. One thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirantel::linkcoding {

inline constexpr std::size_t max_scheduled_repairs = 65536;

class RepairSchedule {
public:
    struct Entry {
        std::int64_t send_at = 0;
        std::int64_t deadline = 0;
        std::uint64_t order = 0;  // insertion order, for ties
    };

    // Removes the earliest entries until `incoming` more fit under the cap.
    void make_room(std::size_t incoming) noexcept;
    // Throws std::bad_alloc; the schedule is then unchanged.
    void add(std::int64_t send_at, std::int64_t deadline);

    bool empty() const noexcept { return heap_.empty(); }
    std::size_t size() const noexcept { return heap_.size(); }
    // The earliest entry; the schedule must not be empty.
    const Entry& earliest() const noexcept { return heap_.front(); }
    void pop_earliest() noexcept;
    // Every entry, in no particular order.
    const std::vector<Entry>& entries() const noexcept { return heap_; }

private:
    std::vector<Entry> heap_;
    std::uint64_t next_order_ = 0;
};

}  // namespace mirantel::linkcoding
