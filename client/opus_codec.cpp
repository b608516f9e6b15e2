/*
 * Wraps a libopus encoder and decoder in objects that own the C state and exchange fixed-length
 * PCM frames with it. Encoding and decoding advance that state frame by frame, so each stream
 * needs its own object and its frames in order. A packet that fails to decode is replaced by
 * concealment, and by silence if that fails too, so the caller gets a full frame either way.
 */
#include "client/opus_codec.h"

#include <opus/opus.h>

namespace mirantel::client {

struct OpusEncoderBox::State {
    // Null until the encoder is created; the destructor also frees it when create returns early
    // over a refused bitrate.
    OpusEncoder* enc = nullptr;
    ~State() {
        if (enc) opus_encoder_destroy(enc);
    }
};

OpusEncoderBox::OpusEncoderBox(std::unique_ptr<State> s) noexcept : state_(std::move(s)) {}
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it.
OpusEncoderBox::~OpusEncoderBox() = default;

platform::Result<std::unique_ptr<OpusEncoderBox>> OpusEncoderBox::create(int bitrate) {
    auto s = std::make_unique<State>();
    int err = 0;
    s->enc = opus_encoder_create(audio_rate, 1, OPUS_APPLICATION_VOIP, &err);
    if (err != OPUS_OK || !s->enc) return platform::Error{0, std::string("Opus encoder: ") + opus_strerror(err)};
    if (opus_encoder_ctl(s->enc, OPUS_SET_BITRATE(bitrate)) != OPUS_OK) {
        return platform::Error{0, "Opus refuses the bitrate " + std::to_string(bitrate)};
    }
    // std::make_unique cannot reach the private constructor, hence the plain new.
    return std::unique_ptr<OpusEncoderBox>(new OpusEncoderBox(std::move(s)));
}

std::optional<std::vector<std::uint8_t>> OpusEncoderBox::encode(const PcmFrame& pcm) {
    std::vector<std::uint8_t> out(max_opus_frame);
    const opus_int32 n = opus_encode(state_->enc, pcm.data(), static_cast<int>(frame_samples), out.data(),
                                     static_cast<opus_int32>(out.size()));
    if (n < 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

struct OpusDecoderBox::State {
    OpusDecoder* dec = nullptr;
    ~State() {
        if (dec) opus_decoder_destroy(dec);
    }
};

OpusDecoderBox::OpusDecoderBox(std::unique_ptr<State> s) noexcept : state_(std::move(s)) {}
OpusDecoderBox::~OpusDecoderBox() = default;

platform::Result<std::unique_ptr<OpusDecoderBox>> OpusDecoderBox::create() {
    auto s = std::make_unique<State>();
    int err = 0;
    s->dec = opus_decoder_create(audio_rate, 1, &err);
    if (err != OPUS_OK || !s->dec) return platform::Error{0, std::string("Opus decoder: ") + opus_strerror(err)};
    return std::unique_ptr<OpusDecoderBox>(new OpusDecoderBox(std::move(s)));
}

bool OpusDecoderBox::decode(std::span<const std::uint8_t> packet, PcmFrame& pcm) {
    const int n = opus_decode(state_->dec, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(),
                              static_cast<int>(frame_samples), 0);
    // A valid packet of another length, such as 10 ms, counts as damaged too.
    if (n == static_cast<int>(frame_samples)) return true;
    conceal(pcm);
    return false;
}

void OpusDecoderBox::conceal(PcmFrame& pcm) {
    // A null packet of length 0 asks libopus for concealment; the frame size tells it how much
    // audio is missing.
    const int n = opus_decode(state_->dec, nullptr, 0, pcm.data(), static_cast<int>(frame_samples), 0);
    if (n != static_cast<int>(frame_samples)) pcm.fill(0);
}

}  // namespace mirantel::client
