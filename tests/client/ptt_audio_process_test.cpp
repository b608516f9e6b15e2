// Two `mirantel ptt` processes on real audio devices of a private sound server (null sinks, no
// hardware), through the real miranteld on loopback. The talker's microphone hears a recording
// of clicks and speech; the listener's speaker is recorded. Both land in one stereo recording
// (mouth on the left, ear on the right) so they share one clock: each click's delay between the
// channels is the mouth-to-ear latency, and the speech must arrive whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "tests/client/audio_match.h"
#include "tests/client/ptt_runner.h"
#include "tests/client/sound_server.h"

namespace mirantel::test {
namespace {

using client::audio_rate;

constexpr const char* secret = "amber-harbour-19-lantern";

// "scope" is the recording: its left channel is the talker's mouth (what "mouth" plays, and what
// the talker's microphone "mic" hears), its right channel the listener's "ear".
constexpr const char* modules =
    "load-module module-null-sink sink_name=scope channels=2 channel_map=front-left,front-right rate=16000\n"
    "load-module module-remap-sink sink_name=mouth master=scope channels=1 master_channel_map=front-left "
    "channel_map=mono remix=no\n"
    "load-module module-remap-sink sink_name=ear master=scope channels=1 master_channel_map=front-right "
    "channel_map=mono remix=no\n"
    "load-module module-remap-source source_name=mic master=scope.monitor channels=1 "
    "master_channel_map=front-left channel_map=mono remix=no\n"
    "load-module module-null-sink sink_name=discard\n"
    "load-module module-null-sink sink_name=quiet\n";

constexpr int clicks = 8;
constexpr int click_spacing = audio_rate * 2 / 5;   // wider than any delay the test accepts
constexpr int click_length = audio_rate / 50;   // 20 ms of 1 kHz
constexpr float onset_level = 0.1f;             // clicks are 0.4 loud, silence is 0

// Where each click starts: the first sample at `onset_level` or louder in [from, to).
std::optional<long> onset(const std::vector<float>& s, long from, long to) {
    for (long i = std::max(0L, from); i < std::min<long>(to, static_cast<long>(s.size())); ++i) {
        if (std::fabs(s[static_cast<std::size_t>(i)]) >= onset_level) return i;
    }
    return std::nullopt;
}

// What the talker says: a moment of silence, the clicks, the speech, and silence long enough for
// the last of it to reach the listener before playing ends.
std::vector<std::int16_t> stimulus(const std::vector<float>& speech) {
    std::vector<std::int16_t> out(audio_rate / 4, 0);
    for (int c = 0; c < clicks; ++c) {
        for (int i = 0; i < click_spacing; ++i) {
            const double v = i < click_length ? 13000 * std::sin(2 * M_PI * 1000.0 * i / audio_rate) : 0;
            out.push_back(static_cast<std::int16_t>(v));
        }
    }
    for (float v : speech) out.push_back(static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767));
    out.insert(out.end(), audio_rate * 3 / 4, 0);
    return out;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(at, v.size() - 1)];
}

class PttAudioProcessTest : public PttAgainstServer {};

TEST_F(PttAudioProcessTest, ClicksAndSpeechGoMouthToEarThroughRealDevices) {
    SoundServer sound(modules);
    if (!sound.started()) GTEST_SKIP() << "no sound server: " << sound.why_not();

    const std::string speech_file = sound.file("speech.wav"), said_file = sound.file("said.wav");
    {
        Child espeak({"-w", speech_file, "Radio check. One two three."}, RunOptions{}, "/usr/bin/espeak-ng");
        auto r = espeak.finish();
        ASSERT_EQ(r.exit_status, 0) << r.err;
    }
    const auto said = stimulus(read_audio(speech_file));
    {
        auto sink = client::AudioSink::open(said_file);
        ASSERT_TRUE(sink);
        ASSERT_TRUE((*sink)->write(said));
        ASSERT_TRUE((*sink)->close());
    }

    pair("a");
    pair("b");
    auto with = [&](const char* source, const char* sink) {
        Env e = sound.env();
        e["PULSE_SOURCE"] = source;
        e["PULSE_SINK"] = sink;
        return e;
    };
    const std::vector<std::string> devices{"--device-in", "pulse", "--device-out", "pulse"};
    auto ana = start_ptt("Ana", "a", secret, devices, with("mic", "discard"));
    ASSERT_GE(wait_event(*ana, [](const json& e) { return e["event"] == "joined"; }), 0) << ana->err_so_far();
    auto bob = start_ptt("Bob", "b", secret, devices, with("quiet.monitor", "ear"));
    ASSERT_GE(wait_event(*bob, named("Ana")), 0) << bob->out_so_far() << bob->err_so_far();
    ASSERT_GE(wait_event(*ana, named("Bob")), 0) << ana->out_so_far() << ana->err_so_far();

    // Ana takes the floor; once Bob sees her hold it, the recording starts and she speaks.
    ana->write_input(" ");
    ASSERT_GE(wait_event(*bob, [](const json& e) { return e["event"] == "floor" && e["holder_name"] == "Ana"; }), 0)
        << bob->out_so_far();
    RunOptions quiet;
    quiet.env = sound.env();
    quiet.deadline = std::chrono::seconds(60);
    const std::string recording = sound.file("scope.raw");
    Child recorder({"--raw", "--device=scope.monitor", "--format=s16le", "--rate=16000", "--channels=2",
                    "--latency-msec=20", recording},
                   quiet, "/usr/bin/parec");
    Child mouth({"--device=mouth", said_file}, quiet, "/usr/bin/paplay");
    auto played = mouth.finish();
    ASSERT_EQ(played.exit_status, 0) << played.err;
    recorder.signal(SIGINT);
    (void)recorder.finish();
    EXPECT_GE(wait_event(*bob, [](const json& e) { return e["event"] == "hearing" && e["name"] == "Ana"; }), 0)
        << bob->out_so_far();
    ana->write_input(" q");
    bob->write_input("q");
    auto ana_done = ana->finish(), bob_done = bob->finish();
    EXPECT_EQ(ana_done.exit_status, 0) << ana_done.err;
    EXPECT_EQ(bob_done.exit_status, 0) << bob_done.err;

    std::vector<float> left, right;
    {
        std::ifstream f(recording, std::ios::binary);
        std::int16_t frame[2];
        while (f.read(reinterpret_cast<char*>(frame), sizeof frame)) {
            left.push_back(frame[0] / 32768.0f);
            right.push_back(frame[1] / 32768.0f);
        }
    }
    ASSERT_GT(left.size(), said.size() / 2) << "recorded " << left.size() << " samples";

    // Every click arrives, in order, within a click's spacing.
    const auto first = onset(left, 0, static_cast<long>(left.size()));
    ASSERT_TRUE(first) << "the recording holds no click";
    std::vector<double> delays_ms;
    for (int c = 0; c < clicks; ++c) {
        const long expected = *first + static_cast<long>(c) * click_spacing;
        const auto sent = onset(left, expected - click_spacing / 4, expected + click_spacing / 4);
        ASSERT_TRUE(sent) << "click " << c << " missing at the mouth";
        const auto heard = onset(right, *sent, *sent + click_spacing);
        ASSERT_TRUE(heard) << "click " << c << " sent at " << *sent << " never reached the ear; heard first at "
                           << onset(right, 0, static_cast<long>(right.size())).value_or(-1) << "\n"
                           << bob_done.err;
        delays_ms.push_back(static_cast<double>(*heard - *sent) * 1000.0 / audio_rate);
    }
    const double median = percentile(delays_ms, 0.5), p95 = percentile(delays_ms, 0.95);
    std::printf("mouth-to-ear over %d clicks: median %.1f ms, p95 %.1f ms (min %.1f, max %.1f)\n", clicks, median, p95,
                *std::min_element(delays_ms.begin(), delays_ms.end()),
                *std::max_element(delays_ms.begin(), delays_ms.end()));
    RecordProperty("mouth_to_ear_median_ms", std::to_string(median));
    RecordProperty("mouth_to_ear_p95_ms", std::to_string(p95));

    // The speech after the clicks arrives whole: the rule of the file process test, applied to
    // each fifth of a second that holds speech, since a live playout may stretch its delay by a
    // frame between words. Lags are searched from just before the clicks' delay to a frame
    // beyond the most the playout can stretch.
    const long speech_at = *first + static_cast<long>(clicks) * click_spacing;
    const long speech_end = std::min<long>(speech_at + static_cast<long>(said.size()) - audio_rate / 4 -
                                               clicks * click_spacing - audio_rate * 3 / 4,
                                           static_cast<long>(left.size()));
    const long delay = static_cast<long>(median * audio_rate / 1000);
    const long min_lag = delay - audio_rate / 100, max_lag = delay + audio_rate / 10;
    constexpr long piece = audio_rate / 5;
    int voiced = 0, matched = 0;
    std::string seen;
    for (long at = speech_at; at + piece <= speech_end; at += piece) {
        const std::vector<float> spoken(left.begin() + at, left.begin() + at + piece);
        double energy = 0;
        for (float v : spoken) energy += static_cast<double>(v) * v;
        if (std::sqrt(energy / piece) < 0.02) continue;   // a pause between words
        const long until = std::min<long>(at + piece + max_lag, static_cast<long>(right.size()));
        if (until <= at) break;
        const std::vector<float> arrived(right.begin() + at, right.begin() + until);
        const AudioMatch match = best_alignment(spoken, arrived, min_lag, max_lag);
        ++voiced;
        matched += match.correlation >= min_speech_correlation ? 1 : 0;
        char line[64];
        std::snprintf(line, sizeof line, " %.3f@%ld", match.correlation, match.lag);
        seen += line;
    }
    std::printf("speech: %d of %d pieces match:%s\n", matched, voiced, seen.c_str());
    ASSERT_GE(voiced, 4) << "too little speech in the recording";
    EXPECT_GE(matched * 4, voiced * 3) << seen;
}

}  // namespace
}  // namespace mirantel::test
