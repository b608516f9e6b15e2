// client/audio_io.h -- audio in and out for talk and listen: files through libsndfile (WAV, FLAC,
// Ogg; any rate and channel count on input, mixed down to mono and resampled to 16 kHz) or raw
// 16-bit little-endian 16 kHz mono PCM on a pipe ("-"). One thread per object.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/result.h"

namespace mirantel::client {

inline constexpr int audio_rate = 16000;
inline constexpr std::size_t frame_samples = 320;   // 20 ms at 16 kHz
using PcmFrame = std::array<std::int16_t, frame_samples>;

class AudioSource {
public:
    // "-" reads raw PCM from standard input; anything else is a file libsndfile can read.
    static platform::Result<std::unique_ptr<AudioSource>> open(const std::string& path);
    ~AudioSource();
    // The next 20 ms; the last partial frame is padded with silence. False at the end.
    bool read(PcmFrame& frame);

    struct State;

private:
    explicit AudioSource(std::unique_ptr<State> s) noexcept;
    std::unique_ptr<State> state_;
};

class AudioSink {
public:
    // "-" writes raw PCM to standard output; a file's type comes from its extension (.wav,
    // .flac, .ogg), 16 kHz mono.
    static platform::Result<std::unique_ptr<AudioSink>> open(const std::string& path);
    ~AudioSink();
    bool write(std::span<const std::int16_t> samples);
    // Finishes the file (headers written); the error of a failed write or close.
    platform::Status close();

    struct State;

private:
    explicit AudioSink(std::unique_ptr<State> s) noexcept;
    std::unique_ptr<State> state_;
};

// Streaming linear-interpolation resampler to 16 kHz for one channel.
class Resampler {
public:
    explicit Resampler(int input_rate) noexcept;
    // Appends the 16 kHz samples that `input` completes to `out`.
    void push(std::span<const float> input, std::vector<float>& out);

private:
    double step_;
    double pos_ = 0.0;      // position of the next output sample, in input samples from prev_
    float prev_ = 0.0f;
    bool have_prev_ = false;
};

}  // namespace mirantel::client
