// The floor operations rooms rely on; the request path builds on the same state.
#include "server/floor.h"

#include <algorithm>

namespace mirantel {

namespace {

void rekey(std::map<crypto::Key32, std::int64_t>& map, const crypto::Key32& from, const crypto::Key32& to) {
    const auto it = map.find(from);
    if (it == map.end()) return;
    const std::int64_t until = it->second;
    map.erase(it);
    auto [dest, inserted] = map.emplace(to, until);
    if (!inserted) dest->second = std::max(dest->second, until);
}

}  // namespace

std::uint64_t FloorState::take_seq() noexcept {
    const std::uint64_t seq = next_seq;
    next_seq = next_seq == ~std::uint64_t{0} ? 1 : next_seq + 1;
    return seq;
}

crypto::Key32 cid_speaker_id(std::uint32_t cid) noexcept {
    crypto::Key32 id{};
    store_be32(id.data(), cid);
    return id;
}

FloorOutcome release_floor(FloorState& floor, std::uint32_t cid, std::int64_t /*now*/) {
    FloorOutcome outcome;
    const std::size_t before = floor.queue.size();
    std::erase_if(floor.queue, [cid](const QueueEntry& e) { return e.cid == cid; });
    outcome.queue_changed = floor.queue.size() != before;
    if (floor.held() && floor.holder_cid == cid) {
        floor.state = FloorMode::idle;
        outcome.end = FloorEnd{FloorEndKind::released, cid, floor.take_seq()};
    }
    return outcome;
}

void replace_floor_cid(FloorState& floor, std::uint32_t old_cid, std::uint32_t new_cid) {
    const crypto::Key32 old_id = cid_speaker_id(old_cid);
    const crypto::Key32 new_id = cid_speaker_id(new_cid);
    if (floor.held() && floor.holder_cid == old_cid) floor.holder_cid = new_cid;
    if (floor.holder_speaker_id == old_id) floor.holder_speaker_id = new_id;
    for (QueueEntry& e : floor.queue) {
        if (e.cid == old_cid) e.cid = new_cid;
        if (e.speaker_id == old_id) e.speaker_id = new_id;
    }
    rekey(floor.cooldowns, old_id, new_id);
    rekey(floor.priority_cooldowns, old_id, new_id);
}

}  // namespace mirantel
