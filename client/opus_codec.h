// client/opus_codec.h -- Opus at 16 kHz mono in 20 ms frames, with the decoder's packet-loss
// concealment for frames that never came. One thread per object.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "client/audio_io.h"
#include "platform/result.h"

namespace mirantel::client {

inline constexpr int default_bitrate = 24000;
inline constexpr std::size_t max_opus_frame = 400;   // far above 20 ms at any voice bitrate

class OpusEncoderBox {
public:
    static platform::Result<std::unique_ptr<OpusEncoderBox>> create(int bitrate);
    ~OpusEncoderBox();
    // One encoded frame; nullopt when the encoder failed.
    std::optional<std::vector<std::uint8_t>> encode(const PcmFrame& pcm);

    struct State;

private:
    explicit OpusEncoderBox(std::unique_ptr<State> s) noexcept;
    std::unique_ptr<State> state_;
};

class OpusDecoderBox {
public:
    static platform::Result<std::unique_ptr<OpusDecoderBox>> create();
    ~OpusDecoderBox();
    // Decodes one frame; false for a damaged frame (then `pcm` holds concealment).
    bool decode(std::span<const std::uint8_t> packet, PcmFrame& pcm);
    // 20 ms of concealment for a frame that was lost.
    void conceal(PcmFrame& pcm);

    struct State;

private:
    explicit OpusDecoderBox(std::unique_ptr<State> s) noexcept;
    std::unique_ptr<State> state_;
};

}  // namespace mirantel::client
