// linkcoding/repaired_set.h -- ESIs of frames the receiver reported rebuilt, the 4096 most
// recently reported. An ordered set (no hash the peer could flood) whose nodes are recycled
// once full, plus a FIFO of the same values. One thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace mirantel::linkcoding {

inline constexpr std::size_t max_repaired_esis = 4096;

class RepairedSet {
public:
    // Adds an ESI not yet present, forgetting the oldest when 4096 are held. Throws
    // std::bad_alloc (only while the set is still growing; it is then unchanged).
    void add(std::uint32_t esi);
    bool contains(std::uint32_t esi) const noexcept { return set_.count(esi) != 0; }
    std::size_t size() const noexcept { return set_.size(); }

private:
    std::set<std::uint32_t> set_;
    std::vector<std::uint32_t> fifo_;  // ring once it holds max_repaired_esis values
    std::size_t oldest_ = 0;
};

}  // namespace mirantel::linkcoding
