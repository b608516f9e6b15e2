/*
 * Seals outgoing voice frames and opens incoming ones, both sides deriving the nonce from the same
 * clear header. A sealer needs set_key before seal, and an opener needs add_key for an epoch
 * before open can match frames of it. Opening keeps a strict order: find the epoch, ask the
 * sender's replay window, check the tag, and only then record the sender and counter, so a packet
 * that fails the tag leaves no trace in the replay state.
 */
#include "client/voice_frame.h"

#include <algorithm>

#include "proto/wire.h"

namespace mirantel::client {
namespace {

// One past the largest 32-bit counter: 4294967295 can still be sealed, and the next call is
// refused.
constexpr std::uint64_t counter_limit = std::uint64_t{1} << 32;
constexpr std::size_t kept_epochs = 2;
// Roster ids are distinct per member and a roster has at most 128; a member that makes up
// more ids still cannot make the replay state grow past this.
constexpr std::size_t max_tracked_senders = 256;

// Only the low half of the epoch is written. Roster id 0x0102, epoch 5 and counter 7 give the
// bytes 01 02 00 00 00 05 00 00 00 07.
void write_header(std::uint8_t* p, std::uint16_t roster_id, std::uint64_t epoch, std::uint32_t counter) noexcept {
    p[0] = static_cast<std::uint8_t>(roster_id >> 8);
    p[1] = static_cast<std::uint8_t>(roster_id);
    store_be32(p + 2, static_cast<std::uint32_t>(epoch));
    store_be32(p + 6, counter);
}

}  // namespace

std::array<std::uint8_t, crypto::aead_nonce_len> voice_frame_nonce(std::uint16_t roster_id, std::uint64_t epoch,
                                                                    std::uint32_t counter) noexcept {
    std::array<std::uint8_t, crypto::aead_nonce_len> n{};
    write_header(n.data(), roster_id, epoch, counter);
    return n;
}

void VoiceSealer::set_key(std::uint64_t epoch, std::uint16_t roster_id, const crypto::SecretKey& key) noexcept {
    if (has_key_ && epoch == epoch_ && roster_id == roster_id_) return;   // same key: the counter goes on
    key_ = key;
    epoch_ = epoch;
    roster_id_ = roster_id;
    counter_ = 0;
    has_key_ = true;
}

std::optional<std::vector<std::uint8_t>> VoiceSealer::seal(std::span<const std::uint8_t> frame) {
    if (!has_key_ || counter_ >= counter_limit) return std::nullopt;
    // The number is used up before the encryption runs, so a failed seal skips it and never hands
    // it to another frame.
    const auto counter = static_cast<std::uint32_t>(counter_++);
    std::vector<std::uint8_t> out(voice_frame_overhead + frame.size());
    write_header(out.data(), roster_id_, epoch_, counter);
    const auto nonce = voice_frame_nonce(roster_id_, epoch_, counter);
    const std::span<const std::uint8_t> header(out.data(), voice_frame_header_len);
    if (!crypto::aead_seal(std::span(out).subspan(voice_frame_header_len), key_, nonce, header, frame)) {
        return std::nullopt;
    }
    return out;
}

void VoiceOpener::add_key(std::uint64_t epoch, const crypto::SecretKey& key) {
    for (auto& k : keys_) {
        if (k.epoch == epoch) return;   // a repeated commit must not reset the replay state
    }
    keys_.push_back({epoch, key, {}});
    // Drops the key added first, whatever its epoch number, together with its replay windows.
    // Holding 4 and 5, adding 6 forgets 4.
    if (keys_.size() > kept_epochs) keys_.erase(keys_.begin());
}

std::optional<OpenedFrame> VoiceOpener::open(std::span<const std::uint8_t> sealed) {
    // Must come before the header reads, and it also keeps the size subtraction below from
    // wrapping. A sealed empty frame is exactly this long and passes.
    if (sealed.size() < voice_frame_overhead) return std::nullopt;
    const std::uint16_t roster_id = static_cast<std::uint16_t>(sealed[0] << 8 | sealed[1]);
    const std::uint32_t epoch_low = load_be32(sealed.data() + 2);
    const std::uint32_t counter = load_be32(sealed.data() + 6);
    for (auto& k : keys_) {
        // The header has only 32 epoch bits, so the full epoch for the result comes from the
        // stored key. The first key that matches decides: a failure after this point returns
        // without trying the other.
        if (static_cast<std::uint32_t>(k.epoch) != epoch_low) continue;
        auto sender = std::find_if(k.senders.begin(), k.senders.end(), [&](const auto& s) { return s.first == roster_id; });
        // A counter already seen is turned away before any decryption work. A sender with no entry
        // yet has nothing to compare against and goes straight to the tag check.
        if (sender != k.senders.end() && !sender->second.fresh(counter)) return std::nullopt;
        OpenedFrame out{roster_id, k.epoch, counter, std::vector<std::uint8_t>(sealed.size() - voice_frame_overhead)};
        const auto nonce = voice_frame_nonce(roster_id, k.epoch, counter);
        if (!crypto::aead_open(out.frame, k.key, nonce, sealed.first(voice_frame_header_len),
                               sealed.subspan(voice_frame_header_len))) {
            return std::nullopt;
        }
        if (sender == k.senders.end()) {
            if (k.senders.size() >= max_tracked_senders) return std::nullopt;
            k.senders.emplace_back(roster_id, ReplayWindow{});
            // emplace_back may have moved the vector's storage, which would leave the old iterator
            // dangling, so it is taken again.
            sender = k.senders.end() - 1;
        }
        sender->second.mark(counter);
        return out;
    }
    return std::nullopt;
}

}  // namespace mirantel::client
