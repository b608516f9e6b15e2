// The shared fragment store: slots in page-mapped chunks, lowest chunk first so use stays
// packed and emptied chunks can go back.
#include "proto/reassembly_budget.h"

#include <algorithm>

#include "platform/pages.h"
#include "proto/fragment.h"

namespace mirantel {

namespace {

constexpr std::size_t chunk_target_bytes = 128 * 1024;
// One session's worth: a smaller store could not hold the largest message a session may send.
constexpr std::size_t min_slots = max_partial_messages * max_fragments;

}  // namespace

ReassemblyBudget::ReassemblyBudget(std::size_t budget_bytes)
    : capacity_(std::max(budget_bytes / fragment_data_max, min_slots)) {
    const std::size_t page = platform::page_size();
    chunk_bytes_ = (chunk_target_bytes + page - 1) / page * page;
    slots_per_chunk_ = chunk_bytes_ / fragment_data_max;
    chunks_.resize((capacity_ + slots_per_chunk_ - 1) / slots_per_chunk_);
}

ReassemblyBudget::~ReassemblyBudget() {
    for (Chunk& c : chunks_) platform::unmap_pages(c.base, chunk_bytes_);
}

std::size_t ReassemblyBudget::mapped_bytes() const noexcept {
    return chunk_bytes_ * static_cast<std::size_t>(std::count_if(chunks_.begin(), chunks_.end(),
                                                                 [](const Chunk& c) { return c.base != nullptr; }));
}

bool ReassemblyBudget::map_chunk(std::size_t i) {
    Chunk& c = chunks_[i];
    c.base = static_cast<std::uint8_t*>(platform::map_pages(chunk_bytes_));
    if (c.base == nullptr) return false;
    // The last chunk holds only what is left of the capacity.
    const std::size_t slots = std::min(slots_per_chunk_, capacity_ - i * slots_per_chunk_);
    c.free.resize(slots);
    for (std::size_t s = 0; s < slots; ++s) c.free[s] = static_cast<std::uint16_t>(slots - 1 - s);
    return true;
}

void ReassemblyBudget::recount(Reassembly& owner, std::size_t before, std::size_t after) {
    if (before > 0) holders_.erase({before, &owner});
    if (after > 0) holders_.insert({after, &owner});
}

bool ReassemblyBudget::take(Reassembly& owner, Slot& slot, bool& evicted) {
    evicted = used_ == capacity_;
    if (evicted) {
        // Full: the biggest holder gives up its oldest partial message. It holds at least one
        // slot, so this frees at least one (possibly the taker's own).
        holders_.rbegin()->second->drop_oldest();
        ++evictions_;
    }
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
        Chunk& c = chunks_[i];
        if (c.base == nullptr && !map_chunk(i)) return false;
        if (c.free.empty()) continue;
        slot = {static_cast<std::uint32_t>(i), c.free.back()};
        c.free.pop_back();
        ++c.used;
        ++used_;
        recount(owner, owner.held_slots_, owner.held_slots_ + 1);
        ++owner.held_slots_;
        return true;
    }
    return false;   // cannot happen while used_ < capacity_
}

void ReassemblyBudget::give_back(Reassembly& owner, Slot slot) noexcept {
    Chunk& c = chunks_[slot.chunk];
    c.free.push_back(slot.index);
    --c.used;
    --used_;
    recount(owner, owner.held_slots_, owner.held_slots_ - 1);
    --owner.held_slots_;
    // Keep the first chunk for the everyday commit; an emptied later one goes back.
    if (c.used == 0 && slot.chunk != 0) {
        platform::unmap_pages(c.base, chunk_bytes_);
        c = Chunk{};
    }
}

void ReassemblyBudget::expire(std::int64_t now) {
    std::vector<Reassembly*> holders;
    holders.reserve(holders_.size());
    for (const auto& [held, r] : holders_) holders.push_back(r);
    for (Reassembly* r : holders) r->expire(now);
}

std::span<std::uint8_t> ReassemblyBudget::bytes(Slot slot) const noexcept {
    return {chunks_[slot.chunk].base + std::size_t{slot.index} * fragment_data_max, fragment_data_max};
}

void ReassemblyBudget::moved(Reassembly& from, Reassembly& to) {
    const std::size_t held = to.held_slots_;
    if (held == 0) return;
    holders_.erase({held, &from});
    holders_.insert({held, &to});
}

}  // namespace mirantel
