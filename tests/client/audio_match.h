// tests/client/audio_match.h -- comparing audio that went through the codec and the relay with
// what was sent: a test tone writer, a reader, and the best normalised cross-correlation over a
// range of lags.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "client/audio_io.h"

namespace mirantel::test {

inline constexpr double min_speech_correlation = 0.8;

struct AudioMatch {
    double correlation = 0;
    long lag = 0;   // samples the copy lags behind the original
};

// Every sample of a file at 16 kHz mono, as read by the client (so resampled the same way).
inline std::vector<float> read_audio(const std::string& path) {
    std::vector<float> out;
    auto src = client::AudioSource::open(path);
    if (!src) return out;
    client::PcmFrame f{};
    while ((*src)->read(f)) {
        for (auto s : f) out.push_back(static_cast<float>(s) / 32768.0f);
    }
    return out;
}

// A 440 Hz tone of `seconds` at 16 kHz.
inline void write_tone(const std::string& path, double seconds) {
    auto sink = client::AudioSink::open(path);
    if (!sink) return;
    std::vector<std::int16_t> s(static_cast<std::size_t>(seconds * client::audio_rate));
    for (std::size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / client::audio_rate));
    }
    (*sink)->write(s);
    (void)(*sink)->close();
}

// Normalised cross-correlation of `a` and `b` shifted by every lag in [min_lag, max_lag]; the
// best one.
inline AudioMatch best_alignment(const std::vector<float>& a, const std::vector<float>& b, long min_lag, long max_lag) {
    AudioMatch best;
    best.correlation = -1;
    for (long lag = min_lag; lag <= max_lag; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        for (long i = 0; i < static_cast<long>(a.size()); ++i) {
            const long j = i + lag;
            if (j < 0 || j >= static_cast<long>(b.size())) continue;
            const double x = a[static_cast<std::size_t>(i)], y = b[static_cast<std::size_t>(j)];
            ab += x * y;
            aa += x * x;
            bb += y * y;
        }
        const double c = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
        if (c > best.correlation) best = {c, lag};
    }
    return best;
}

// The same over every lag in [-max_lag, max_lag].
inline AudioMatch best_alignment(const std::vector<float>& a, const std::vector<float>& b, long max_lag) {
    return best_alignment(a, b, -max_lag, max_lag);
}

}  // namespace mirantel::test
