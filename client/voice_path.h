// client/voice_path.h -- how sealed voice frames travel between this client and the relay. Over
// the TLS fallback a Voice packet carries one frame as it is; over UDP the relay expects the
// link-coded packets of the loss-protection layer. One thread per object; time comes in as `now`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "proto/wire.h"

namespace mirantel::client {

struct VoiceOut {
    OuterType type = OuterType::Voice;
    std::vector<std::uint8_t> payload;
};

class VoicePath {
public:
    virtual ~VoicePath() = default;
    // A sealed frame to send, due at the relay no later than `deadline`; packets into `out`.
    virtual void send_frame(std::span<const std::uint8_t> frame, std::int64_t now, std::int64_t deadline,
                            std::vector<VoiceOut>& out) = 0;
    // A Voice or LinkFeedback payload from the relay: completed frames into `frames`, anything
    // to answer into `out`.
    virtual void on_packet(OuterType type, std::span<const std::uint8_t> payload, std::int64_t now,
                           std::vector<std::vector<std::uint8_t>>& frames, std::vector<VoiceOut>& out) = 0;
    // Timers (repair, retransmission, feedback).
    virtual void tick(std::int64_t now, std::vector<VoiceOut>& out) = 0;
    // Frames the loss protection rebuilt so far.
    virtual std::uint64_t frames_repaired() const { return 0; }
};

// One frame per Voice packet, no coding: the TLS fallback's way.
std::unique_ptr<VoicePath> make_plain_voice_path();

}  // namespace mirantel::client
