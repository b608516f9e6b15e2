// Fragmenting and reassembling control messages.
#include "proto/fragment.h"

#include <algorithm>

#include "platform/time_math.h"

namespace mirantel {

// A payload of up to 1100 bytes comes back as one headerless plaintext; a longer one is cut in
// order. For 2500 bytes the result is three fragments with 1100, 1100 and 300 data bytes, each
// behind its 7-byte header.
ProtoResult<std::vector<std::vector<std::uint8_t>>> fragment_control(std::uint32_t msg_id,
                                                                     std::span<const std::uint8_t> payload) {
    // The receiver tells fragments from whole messages by the first byte alone, so a headerless
    // payload starting with the marker would be parsed as a fragment.
    if (payload.empty() || payload[0] == fragment_marker) {
        return ProtocolError::invalid_input("invalid control payload framing");
    }
    std::vector<std::vector<std::uint8_t>> plaintexts;
    if (payload.size() <= fragment_data_max) {
        plaintexts.emplace_back(payload.begin(), payload.end());
        return plaintexts;
    }
    if (payload.size() > max_control_len) return ProtocolError::invalid_input("control payload exceeds fragment cap");
    // Rounds up: 2500 bytes give 3599 / 1100 = 3. The cap checked above keeps this at 36 or less,
    // so index and total fit their one-byte fields.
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

Reassembly::~Reassembly() { release_all(); }

// The budget is told of the new address while both objects still exist. Moving own_ leaves the
// budget object where it was, so the copied pointer stays valid. The source is then emptied,
// because its destructor would otherwise release the same slots through a null budget.
Reassembly::Reassembly(Reassembly&& other) noexcept
    : budget_(other.budget_), own_(std::move(other.own_)), held_slots_(other.held_slots_),
      partial_(std::move(other.partial_)), assembled_(std::move(other.assembled_)) {
    if (budget_ != nullptr) budget_->moved(other, *this);
    if (own_ != nullptr) budget_ = own_.get();
    other.budget_ = nullptr;
    other.held_slots_ = 0;
    other.partial_.clear();
}

Reassembly& Reassembly::operator=(Reassembly&& other) noexcept {
    if (this != &other) {
        // The old slots go back before own_ is reset, since that may destroy the very budget they
        // belong to.
        release_all();
        own_.reset();
        budget_ = other.budget_;
        own_ = std::move(other.own_);
        held_slots_ = other.held_slots_;
        partial_ = std::move(other.partial_);
        assembled_ = std::move(other.assembled_);
        if (budget_ != nullptr) budget_->moved(other, *this);
        other.budget_ = nullptr;
        other.held_slots_ = 0;
        other.partial_.clear();
    }
    return *this;
}

void Reassembly::share_budget(ReassemblyBudget& shared) noexcept {
    release_all();
    own_.reset();
    budget_ = &shared;
}

// Creates the private budget on the first well-formed fragment, so a session that sees only whole
// messages never allocates one. A moved-from object gets a new one the same way.
ReassemblyBudget& Reassembly::budget() {
    if (budget_ == nullptr) {
        own_ = std::make_unique<ReassemblyBudget>(0);   // the smallest: one session's worth
        budget_ = own_.get();
    }
    return *budget_;
}

// Parts of length 0 were never received and own no slot. Needs budget_ set, which holds whenever
// partial_ has an entry; the iterator and references into the entry are dead afterwards.
void Reassembly::release(Partials::iterator it) noexcept {
    for (const Part& part : it->second.parts) {
        if (part.length != 0) budget_->give_back(*this, part.slot);
    }
    partial_.erase(it);
}

void Reassembly::release_all() noexcept {
    while (!partial_.empty()) release(partial_.begin());
}

// Age counts from the first fragment, so later ones do not prolong a message; at exactly 10 s it
// goes. It runs only when a well-formed fragment arrives, so an idle session keeps its partial
// messages until then.
void Reassembly::expire(std::int64_t now) {
    for (auto it = partial_.begin(); it != partial_.end();) {
        const auto next = std::next(it);
        if (elapsed_us(now, it->second.first_seen) >= partial_lifetime_us) release(it);
        it = next;
    }
}

void Reassembly::drop_oldest() noexcept {
    if (partial_.empty()) return;
    // Oldest first; on equal times the smaller id, which map order visits first.
    auto oldest = partial_.begin();
    for (auto it = partial_.begin(); it != partial_.end(); ++it) {
        if (it->second.first_seen < oldest->second.first_seen) oldest = it;
    }
    release(oldest);
}

void Reassembly::make_room() {
    if (partial_.size() >= max_partial_messages) drop_oldest();
}

Reassembled Reassembly::take(std::span<const std::uint8_t> plaintext, std::int64_t now) {
    assembled_ = {};   // the previous message has been handled; give its memory back
    if (plaintext.empty()) return Reassembled::failed(ProtocolError::invalid_wire("empty control payload"));
    if (plaintext[0] != fragment_marker) return Reassembled::whole(plaintext);
    // At least one data byte is required because a stored length of 0 means "not received".
    if (plaintext.size() < fragment_header_len + 1 || plaintext.size() > fragment_header_len + fragment_data_max) {
        return Reassembled::failed(ProtocolError::invalid_wire("bad control fragment length"));
    }
    const std::uint32_t msg_id = load_be32(plaintext.data() + 1);
    const std::size_t index = plaintext[5];
    const std::size_t total = plaintext[6];
    if (total < min_fragments || total > max_fragments || index >= total) {
        return Reassembled::failed(ProtocolError::invalid_wire("bad control fragment index/total"));
    }
    const auto data = plaintext.subspan(fragment_header_len);
    ReassemblyBudget& store = budget();
    // Expiring before the lookup lets a reused id start afresh instead of clashing with a stale
    // entry's total or data.
    expire(now);

    if (auto it = partial_.find(msg_id); it != partial_.end()) {
        // The first fragment fixed the total; equality here also keeps index inside parts.
        if (it->second.parts.size() != total) return Reassembled::failed(ProtocolError::invalid_wire("mismatched fragment total"));
        const Part& part = it->second.parts[index];
        if (part.length != 0) {
            const auto held = store.bytes(part.slot).first(part.length);
            // An identical repeat is ignored without taking a slot or raising the count; one
            // differing in bytes or length is refused and the first copy stays.
            if (!std::equal(held.begin(), held.end(), data.begin(), data.end())) {
                return Reassembled::failed(ProtocolError::invalid_wire("conflicting duplicate control fragment"));
            }
            return Reassembled::incomplete();
        }
    }

    // A new fragment. Taking its slot may drop a partial message, this session's own included,
    // so the message is looked up again afterwards.
    ReassemblyBudget::Slot slot;
    bool evicted = false;
    if (!store.take(*this, slot, evicted)) {
        return Reassembled::failed(ProtocolError::invalid_input("no memory for control fragment"));
    }
    auto it = partial_.find(msg_id);
    if (it == partial_.end()) {
        // Only a new id needs room: with four entries held, the oldest goes before the fifth is
        // added. This drop does not set evicted.
        make_room();
        it = partial_.emplace(msg_id, PartialMessage{}).first;
        it->second.parts.resize(total);
        it->second.first_seen = now;
    }
    PartialMessage& msg = it->second;
    std::copy(data.begin(), data.end(), store.bytes(slot).begin());
    msg.parts[index] = {slot, static_cast<std::uint16_t>(data.size())};
    // Repeats returned earlier, so this counts distinct parts, and reaching total means that every
    // part is filled. assemble erases the entry, so msg must not be used after it.
    ++msg.received;
    Reassembled result = msg.received < total ? Reassembled::incomplete() : assemble(it);
    result.evicted = evicted;
    return result;
}

// Joins the parts by index, whatever order they arrived in. The bytes are copied out before
// release gives the slots back, and the returned span points into assembled_.
Reassembled Reassembly::assemble(Partials::iterator it) {
    std::size_t length = 0;
    for (const Part& part : it->second.parts) length += part.length;
    assembled_.reserve(length);
    for (const Part& part : it->second.parts) {
        const auto held = budget_->bytes(part.slot).first(part.length);
        assembled_.insert(assembled_.end(), held.begin(), held.end());
    }
    release(it);
    return Reassembled::whole(assembled_);
}

std::size_t Reassembly::held_bytes() const noexcept {
    // A slot counts as its full 1100 bytes even when it holds a short last fragment.
    std::size_t bytes = assembled_.capacity() + held_slots_ * fragment_data_max;
    for (const auto& [id, msg] : partial_) bytes += sizeof(msg) + msg.parts.capacity() * sizeof(msg.parts[0]);
    return bytes;
}

}  // namespace mirantel
