// client/voice_frame.h -- end-to-end sealing of one voice frame under the epoch's voice key, so
// the server relays only ciphertext. Sealed frame: BE16 sender roster_id | BE32 low 32 bits of
// the epoch | BE32 frame counter | ChaCha20-Poly1305 ciphertext | 16-byte tag. The nonce is the
// 10 header bytes followed by two zero bytes, and the header is the associated data.
//
// Why a nonce never repeats under one key: every epoch has its own random key; within an epoch
// roster ids are distinct per member; and a sender's counter only grows for as long as it holds
// the key -- it is never reset for an epoch it has sealed under, and sealing stops before it
// would wrap. One thread per object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/crypto.h"
#include "proto/replay.h"

namespace mirantel::client {

inline constexpr std::size_t voice_frame_header_len = 10;
inline constexpr std::size_t voice_frame_overhead = voice_frame_header_len + crypto::aead_tag_len;

// The nonce of a sealed frame's header.
std::array<std::uint8_t, crypto::aead_nonce_len> voice_frame_nonce(std::uint16_t roster_id, std::uint64_t epoch,
                                                                    std::uint32_t counter) noexcept;

class VoiceSealer {
public:
    // Starts sealing with the key of `epoch` as member `roster_id`. The counter restarts at 0
    // only for an epoch this sealer has not sealed under before.
    void set_key(std::uint64_t epoch, std::uint16_t roster_id, const crypto::SecretKey& key) noexcept;
    bool has_key() const noexcept { return has_key_; }
    // The sealed frame; nullopt without a key or when the counter is used up.
    std::optional<std::vector<std::uint8_t>> seal(std::span<const std::uint8_t> frame);
    std::uint32_t next_counter() const noexcept { return counter_; }

private:
    crypto::SecretKey key_;
    std::uint64_t epoch_ = 0;
    std::uint16_t roster_id_ = 0;
    std::uint64_t counter_ = 0;   // 64 bits, so running out is seen before a wrap
    bool has_key_ = false;
};

struct OpenedFrame {
    std::uint16_t roster_id = 0;
    std::uint64_t epoch = 0;
    std::uint32_t counter = 0;
    std::vector<std::uint8_t> frame;
};

class VoiceOpener {
public:
    // Adds the key of a new epoch; the key of the epoch before stays usable for frames still in
    // flight, older ones are forgotten.
    void add_key(std::uint64_t epoch, const crypto::SecretKey& key);
    // The frame, or nullopt when no key fits, the tag fails, or the frame was seen before.
    std::optional<OpenedFrame> open(std::span<const std::uint8_t> sealed);

private:
    struct EpochKey {
        std::uint64_t epoch = 0;
        crypto::SecretKey key;
        std::vector<std::pair<std::uint16_t, ReplayWindow>> senders;
    };
    std::vector<EpochKey> keys_;   // at most two, newest last
};

}  // namespace mirantel::client
