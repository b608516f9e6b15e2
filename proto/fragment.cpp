// Fragmenting and reassembling control messages.
#include "proto/fragment.h"

#include <algorithm>

namespace mirantel {

ProtoResult<std::vector<std::vector<std::uint8_t>>> fragment_control(std::uint32_t msg_id,
                                                                     std::span<const std::uint8_t> payload) {
    // take() tells a fragment from a whole message by the first byte alone, so a payload that
    // begins with the marker would be misread on arrival.
    if (payload.empty() || payload[0] == fragment_marker) {
        return ProtocolError::invalid_input("invalid control payload framing");
    }
    std::vector<std::vector<std::uint8_t>> plaintexts;
    if (payload.size() <= fragment_data_max) {
        plaintexts.emplace_back(payload.begin(), payload.end());
        return plaintexts;
    }
    if (payload.size() > max_control_len) return ProtocolError::invalid_input("control payload exceeds fragment cap");
    // Rounds up: 2500 bytes give (2500 + 1099) / 1100 = 3 fragments, with 1100, 1100 and 300 data
    // bytes. The cap above holds total to 36, so index and total each fit in one byte.
    const std::size_t total = (payload.size() + fragment_data_max - 1) / fragment_data_max;
    plaintexts.reserve(total);
    for (std::size_t i = 0; i < total; ++i) {
        const auto data = payload.subspan(i * fragment_data_max,
                                          std::min(fragment_data_max, payload.size() - i * fragment_data_max));
        auto& p = plaintexts.emplace_back(fragment_header_len + data.size());
        p[0] = fragment_marker;
        store_be32(p.data() + 1, msg_id);
        p[5] = static_cast<std::uint8_t>(i);
        p[6] = static_cast<std::uint8_t>(total);
        std::copy(data.begin(), data.end(), p.begin() + fragment_header_len);
    }
    return plaintexts;
}

// An entry goes as soon as its age equals the lifetime; one whose first_seen lies after now is
// kept.
void Reassembly::expire(std::int64_t now) {
    std::erase_if(partial_, [now](const auto& kv) {
        std::int64_t age;
        // An age too large to represent is old, never wrapped into young.
        if (__builtin_sub_overflow(now, kv.second.first_seen, &age)) return now > kv.second.first_seen;
        return age >= partial_lifetime_us;
    });
}

// take() calls this just before it adds a new id, so dropping one entry is enough to keep the map
// within its limit.
void Reassembly::make_room() {
    if (partial_.size() < max_partial_messages) return;
    // Oldest first; on equal times the smaller id, which map order visits first.
    auto oldest = partial_.begin();
    for (auto it = partial_.begin(); it != partial_.end(); ++it) {
        if (it->second.first_seen < oldest->second.first_seen) oldest = it;
    }
    partial_.erase(oldest);
}

ProtoResult<std::span<const std::uint8_t>> Reassembly::take(std::span<const std::uint8_t> plaintext,
                                                           std::int64_t now) {
    assembled_ = {};   // the previous message has been handled; give its memory back
    if (plaintext.empty()) return ProtocolError::invalid_wire("empty control payload");
    if (plaintext[0] != fragment_marker) return plaintext;
    // At least one data byte is required because an empty slot means "not received": a fragment
    // without data would leave its slot looking unfilled.
    if (plaintext.size() < fragment_header_len + 1 || plaintext.size() > fragment_header_len + fragment_data_max) {
        return ProtocolError::invalid_wire("bad control fragment length");
    }
    const std::uint32_t msg_id = load_be32(plaintext.data() + 1);
    const std::size_t index = plaintext[5];
    const std::size_t total = plaintext[6];
    if (total < min_fragments || total > max_fragments || index >= total) {
        return ProtocolError::invalid_wire("bad control fragment index/total");
    }
    // Has to come before the lookup, so that a fragment whose entry is too old opens a fresh one
    // instead of completing stale data.
    expire(now);

    auto it = partial_.find(msg_id);
    if (it == partial_.end()) {
        make_room();
        it = partial_.emplace(msg_id, PartialMessage{}).first;
        it->second.parts.resize(total);
        it->second.first_seen = now;
    }
    PartialMessage& msg = it->second;
    // The first fragment to arrive fixes the number of slots. Since index is below total, this
    // check also keeps it inside parts.
    if (msg.parts.size() != total) return ProtocolError::invalid_wire("mismatched fragment total");

    const auto data = plaintext.subspan(fragment_header_len);
    auto& slot = msg.parts[index];
    // A repeat with the same bytes is accepted but not counted, so received stays equal to the
    // number of filled slots.
    if (slot.empty()) {
        slot.assign(data.begin(), data.end());
        ++msg.received;
    } else if (!std::equal(slot.begin(), slot.end(), data.begin(), data.end())) {
        return ProtocolError::invalid_wire("conflicting duplicate control fragment");
    }
    if (msg.received < total) return std::span<const std::uint8_t>{};

    std::size_t length = 0;
    for (const auto& part : msg.parts) length += part.size();
    assembled_.reserve(length);
    // Joins the slots by index, so the order of arrival does not matter.
    for (const auto& part : msg.parts) assembled_.insert(assembled_.end(), part.begin(), part.end());
    // This also ends the life of msg and slot; their bytes have been copied by now.
    partial_.erase(it);
    return std::span<const std::uint8_t>(assembled_);
}

// Adds up capacities rather than sizes, to count what is allocated. The map's own node overhead is
// not included.
std::size_t Reassembly::held_bytes() const noexcept {
    std::size_t bytes = assembled_.capacity();
    for (const auto& [id, msg] : partial_) {
        bytes += sizeof(msg) + msg.parts.capacity() * sizeof(msg.parts[0]);
        for (const auto& part : msg.parts) bytes += part.capacity();
    }
    return bytes;
}

}  // namespace mirantel
