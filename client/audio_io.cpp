/*
 * Moves 16 kHz mono PCM between callers and libsndfile, in fixed frames on the way in and spans of
 * any length on the way out. A read draws on a buffer of converted floats and refills it block by
 * block: interleaved samples are averaged to mono, resampled if the rate differs, and turned into
 * 16-bit values last. Writes go straight to the library, and a short one is remembered until close
 * reports it.
 */
#include "client/audio_io.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

namespace mirantel::client {
namespace {

constexpr std::size_t read_block_frames = 1024;

platform::Error fail(std::string text) { return platform::Error{0, std::move(text)}; }

// Maps 1.0 to 32767 and -1.0 to -32767, so -32768 never comes out. The clamp has to come before
// the cast: 1.2 would scale to 39320, which does not fit 16 bits.
std::int16_t to_pcm(float v) noexcept {
    const float clamped = std::clamp(v, -1.0f, 1.0f);
    return static_cast<std::int16_t>(std::lrint(clamped * 32767.0f));
}

SF_INFO raw_info() {
    // Raw data has no header to describe it, so libsndfile needs these fields from the caller for
    // reading as well as for writing.
    SF_INFO info{};
    info.samplerate = audio_rate;
    info.channels = 1;
    info.format = SF_FORMAT_RAW | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE;
    return info;
}

int format_for(const std::string& path) {
    auto ends = [&](const char* ext) {
        std::string lower = path;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        return lower.ends_with(ext);
    };
    if (ends(".wav")) return SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    if (ends(".flac")) return SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
    if (ends(".ogg") || ends(".oga")) return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    return 0;
}

}  // namespace

Resampler::Resampler(int input_rate) noexcept : step_(static_cast<double>(input_rate) / audio_rate) {}

// The members carry over between calls, so a stream cut into blocks gives the same output as one
// push. At 48 kHz the step is 3: the first sample goes out as it is, pos_ reads 3, 2, 1 as the
// next three arrive, and the fourth goes out. At 8 kHz the step is 0.5, and each later input gives
// a midpoint and then itself.
void Resampler::push(std::span<const float> input, std::vector<float>& out) {
    for (float x : input) {
        if (!have_prev_) {
            prev_ = x;
            have_prev_ = true;
            out.push_back(x);
            pos_ = step_;
            continue;
        }
        // Output samples between prev_ (at 0) and x (at 1).
        while (pos_ <= 1.0) {
            out.push_back(static_cast<float>(prev_ + (x - prev_) * pos_));
            pos_ += step_;
        }
        pos_ -= 1.0;
        prev_ = x;
    }
}

struct AudioSource::State {
    SNDFILE* file = nullptr;
    int channels = 1;
    Resampler resampler{audio_rate};
    bool resample = false;
    std::vector<float> block, mono, ready;
    std::size_t ready_at = 0;
    bool ended = false;

    ~State() {
        if (file) sf_close(file);
    }

    // Fills `ready` with more 16 kHz mono samples; false at the end of the input.
    bool refill() {
        if (ended) return false;
        block.resize(read_block_frames * static_cast<std::size_t>(channels));
        const sf_count_t got = sf_readf_float(file, block.data(), static_cast<sf_count_t>(read_block_frames));
        if (got <= 0) {
            ended = true;
            return false;
        }
        mono.assign(static_cast<std::size_t>(got), 0.0f);
        for (std::size_t i = 0; i < mono.size(); ++i) {
            float sum = 0;
            for (int c = 0; c < channels; ++c) sum += block[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
            mono[i] = sum / static_cast<float>(channels);
        }
        // Drops what was already read and keeps the unread tail in front of the new samples.
        // ready_at indexes this vector, so it must return to 0 together with the erase.
        ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(ready_at));
        ready_at = 0;
        if (resample) {
            resampler.push(mono, ready);
        } else {
            ready.insert(ready.end(), mono.begin(), mono.end());
        }
        return true;
    }
};

AudioSource::AudioSource(std::unique_ptr<State> s) noexcept : state_(std::move(s)) {}
AudioSource::~AudioSource() = default;

platform::Result<std::unique_ptr<AudioSource>> AudioSource::open(const std::string& path) {
    auto s = std::make_unique<State>();
    SF_INFO info{};
    if (path == "-") {
        info = raw_info();
        // The last argument, 0, leaves standard input open when the handle is closed.
        s->file = sf_open_fd(0, SFM_READ, &info, 0);
    } else {
        s->file = sf_open(path.c_str(), SFM_READ, &info);
    }
    if (!s->file) return fail("bad audio input " + path + ": " + sf_strerror(nullptr));
    if (info.channels < 1 || info.channels > 64 || info.samplerate < 1000 || info.samplerate > 384000) {
        return fail("bad audio input " + path + ": unsupported channels or sample rate");
    }
    s->channels = info.channels;
    s->resample = info.samplerate != audio_rate;
    s->resampler = Resampler(info.samplerate);
    return std::unique_ptr<AudioSource>(new AudioSource(std::move(s)));
}

bool AudioSource::read(PcmFrame& frame) {
    State& s = *state_;
    // A block of 1024 frames at 48 kHz yields about 341 samples, enough for one frame; at 96 kHz
    // it yields about 170, so an empty buffer takes two passes.
    while (s.ready.size() - s.ready_at < frame_samples && s.refill()) {
    }
    const std::size_t have = s.ready.size() - s.ready_at;
    if (have == 0) return false;
    const std::size_t take = std::min(have, frame_samples);
    // With 100 samples left at the end, slots 100 to 319 become zero, and the next call finds
    // nothing and returns false.
    for (std::size_t i = 0; i < frame_samples; ++i) frame[i] = i < take ? to_pcm(s.ready[s.ready_at + i]) : 0;
    s.ready_at += take;
    return true;
}

struct AudioSink::State {
    SNDFILE* file = nullptr;
    std::string path;
    bool failed = false;
    ~State() {
        if (file) sf_close(file);
    }
};

AudioSink::AudioSink(std::unique_ptr<State> s) noexcept : state_(std::move(s)) {}
AudioSink::~AudioSink() = default;

platform::Result<std::unique_ptr<AudioSink>> AudioSink::open(const std::string& path) {
    auto s = std::make_unique<State>();
    s->path = path;
    SF_INFO info{};
    if (path == "-") {
        info = raw_info();
        s->file = sf_open_fd(1, SFM_WRITE, &info, 0);
    } else {
        info.samplerate = audio_rate;
        info.channels = 1;
        info.format = format_for(path);
        if (info.format == 0) return fail("unknown audio file type for " + path + " (use .wav, .flac or .ogg, or - for raw PCM)");
        s->file = sf_open(path.c_str(), SFM_WRITE, &info);
    }
    if (!s->file) return fail("cannot write audio to " + path + ": " + sf_strerror(nullptr));
    return std::unique_ptr<AudioSink>(new AudioSink(std::move(s)));
}

bool AudioSink::write(std::span<const std::int16_t> samples) {
    State& s = *state_;
    if (s.failed || !s.file) return false;
    const sf_count_t n = sf_write_short(s.file, samples.data(), static_cast<sf_count_t>(samples.size()));
    // A short write is final: later calls return false without touching the file.
    if (n != static_cast<sf_count_t>(samples.size())) s.failed = true;
    return !s.failed;
}

platform::Status AudioSink::close() {
    State& s = *state_;
    if (!s.file) return {};
    const int rc = sf_close(s.file);
    // Null keeps the destructor from closing the file twice. It also makes a second close return
    // success without repeating an earlier error.
    s.file = nullptr;
    if (s.failed || rc != 0) return fail("writing audio to " + s.path + " failed");
    return {};
}

}  // namespace mirantel::client
