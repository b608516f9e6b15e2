#include "linkcoding/repaired_set.h"

namespace mirantel::linkcoding {

void RepairedSet::add(std::uint32_t esi) {
    if (set_.count(esi) != 0) return;
    if (fifo_.size() < max_repaired_esis) {
        fifo_.push_back(esi);
        try {
            set_.insert(esi);
        } catch (...) {
            fifo_.pop_back();
            throw;
        }
        return;
    }
    // Full: the oldest value's node and FIFO slot take the new one.
    auto node = set_.extract(fifo_[oldest_]);
    node.value() = esi;
    set_.insert(std::move(node));
    fifo_[oldest_] = esi;
    oldest_ = (oldest_ + 1) % max_repaired_esis;
}

}  // namespace mirantel::linkcoding
