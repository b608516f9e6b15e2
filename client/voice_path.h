// client/voice_path.h -- how sealed voice frames travel between this client and the relay: over
// UDP link-coded (the client's half of the relay's loss protection, with feedback both ways),
// over the TLS fallback one frame per Voice packet. A thin owner of the protocol library's voice
// link that follows the room's coding mode. One thread per object; time comes in as `now`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/result.h"
#include "proto/voice_link.h"

namespace mirantel::client {

class VoicePath {
public:
    // Coded for UDP (in `link_mode` until the room says otherwise), plain for TLS.
    static platform::Result<std::unique_ptr<VoicePath>> create(bool tls, std::uint8_t link_mode);

    // The room's coding mode (from RoomState): a coded link in another mode is made anew, as the
    // server does with its half.
    void set_link_mode(std::uint8_t link_mode);
    // A sealed frame to send.
    bool send_frame(std::span<const std::uint8_t> frame, std::int64_t now);
    // A Voice or LinkFeedback payload from the relay; completed frames into `frames`.
    void take(OuterType type, std::span<const std::uint8_t> payload, std::int64_t now,
              std::vector<std::vector<std::uint8_t>>& frames);
    void tick(std::int64_t now);
    // The next payload to seal and send.
    bool poll(std::int64_t now, VoicePacket& out);

    std::uint64_t frames_repaired() const noexcept { return link_.counters().frames_repaired + repaired_before_; }

private:
    explicit VoicePath(VoiceLink link, std::uint8_t mode) noexcept : link_(std::move(link)), mode_(mode) {}
    VoiceLink link_;
    std::uint8_t mode_;
    std::uint64_t repaired_before_ = 0;
    VoiceFrame scratch_;
};

}  // namespace mirantel::client
