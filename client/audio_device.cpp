#include "client/audio_device.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace mirantel::client {
namespace {

platform::Error fail(std::string text) { return platform::Error{0, std::move(text)}; }

constexpr std::int64_t frame_us = 20'000;
// Ring sizes: half a second each way; playback never queues more than this.
constexpr std::size_t ring_samples = audio_rate / 2;

// One producer thread, one consumer thread; indices only grow.
class SampleRing {
public:
    std::size_t write(const std::int16_t* in, std::size_t n) noexcept {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        const std::size_t room = ring_samples - (head - tail);
        n = std::min(n, room);
        for (std::size_t i = 0; i < n; ++i) buf_[(head + i) % ring_samples] = in[i];
        head_.store(head + n, std::memory_order_release);
        return n;
    }
    std::size_t read(std::int16_t* out, std::size_t n) noexcept {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t head = head_.load(std::memory_order_acquire);
        n = std::min(n, head - tail);
        for (std::size_t i = 0; i < n; ++i) out[i] = buf_[(tail + i) % ring_samples];
        tail_.store(tail + n, std::memory_order_release);
        return n;
    }
    std::size_t size() const noexcept {
        return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire);
    }

private:
    std::int16_t buf_[ring_samples] = {};
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
};

// PortAudio is started once per process while any device is open.
class Library {
public:
    static platform::Status acquire() {
        std::lock_guard<std::mutex> lock(mutex());
        if (users()++ == 0) {
            const PaError e = Pa_Initialize();
            if (e != paNoError) {
                users() = 0;
                return fail(std::string("the audio library did not start: ") + Pa_GetErrorText(e));
            }
        }
        return {};
    }
    static void release() {
        std::lock_guard<std::mutex> lock(mutex());
        if (users() > 0 && --users() == 0) Pa_Terminate();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static int& users() {
        static int n = 0;
        return n;
    }
};

platform::Result<PaDeviceIndex> find_device(const std::string& name, bool input) {
    if (name.empty() || name == "default") {
        const PaDeviceIndex d = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
        if (d == paNoDevice) return fail(input ? "no default input device (try --device-in null)"
                                               : "no default output device (try --device-out null)");
        return d;
    }
    const int count = Pa_GetDeviceCount();
    char* end = nullptr;
    const long index = std::strtol(name.c_str(), &end, 10);
    if (end && *end == '\0' && index >= 0 && index < count) return static_cast<PaDeviceIndex>(index);
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info || (input ? info->maxInputChannels : info->maxOutputChannels) < 1) continue;
        if (std::string(info->name).find(name) != std::string::npos) return static_cast<PaDeviceIndex>(i);
    }
    return fail("no audio " + std::string(input ? "input" : "output") + " device matches '" + name +
                "' (see mirantel devices)");
}

// An open PortAudio stream in one direction, with its ring.
class PaStreamBox {
public:
    ~PaStreamBox() {
        if (stream_) {
            Pa_StopStream(stream_);
            Pa_CloseStream(stream_);
        }
        if (acquired_) Library::release();
    }
    platform::Status open(const std::string& name, bool input) {
        if (auto ok = Library::acquire(); !ok) return ok;
        acquired_ = true;
        auto device = find_device(name, input);
        if (!device) return device.error();
        const PaDeviceInfo* info = Pa_GetDeviceInfo(*device);
        PaStreamParameters p{};
        p.device = *device;
        p.channelCount = 1;
        p.sampleFormat = paInt16;
        p.suggestedLatency = info ? (input ? info->defaultLowInputLatency : info->defaultLowOutputLatency) : 0.02;
        const PaError e = Pa_OpenStream(&stream_, input ? &p : nullptr, input ? nullptr : &p, audio_rate,
                                        frame_samples, paNoFlag, input ? &PaStreamBox::on_input : &PaStreamBox::on_output,
                                        this);
        if (e != paNoError) {
            stream_ = nullptr;
            return fail(std::string("cannot open the audio ") + (input ? "input" : "output") + " at 16 kHz mono: " +
                        Pa_GetErrorText(e));
        }
        if (const PaError s = Pa_StartStream(stream_); s != paNoError) {
            return fail(std::string("cannot start the audio stream: ") + Pa_GetErrorText(s));
        }
        return {};
    }

    SampleRing ring;
    std::atomic<std::uint64_t> dropped{0};   // captured samples lost, or playback gaps
    std::atomic<bool> delivered{false};      // the capture callback has had samples

private:
    static int on_input(const void* in, void*, unsigned long n, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
                        void* self) {
        auto* box = static_cast<PaStreamBox*>(self);
        if (!in) return paContinue;
        box->delivered.store(true, std::memory_order_release);
        const std::size_t put = box->ring.write(static_cast<const std::int16_t*>(in), n);
        if (put < n) box->dropped.fetch_add(1, std::memory_order_relaxed);
        return paContinue;
    }
    static int on_output(const void*, void* out, unsigned long n, const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags,
                         void* self) {
        auto* box = static_cast<PaStreamBox*>(self);
        auto* samples = static_cast<std::int16_t*>(out);
        const std::size_t got = box->ring.read(samples, n);
        if (got < n) {
            std::fill(samples + got, samples + n, std::int16_t{0});
            if (got > 0) box->dropped.fetch_add(1, std::memory_order_relaxed);
        }
        return paContinue;
    }

    PaStream* stream_ = nullptr;
    bool acquired_ = false;
};

class NullCapture final : public CaptureDevice {
public:
    bool read(PcmFrame& frame, std::int64_t now) override {
        if (!next_) next_ = now;
        if (now < *next_) return false;
        *next_ += frame_us;
        frame.fill(0);
        return true;
    }
    void flush(std::int64_t now) override { next_ = now; }
    std::uint64_t overruns() const override { return 0; }
    bool delivering() const override { return true; }

private:
    std::optional<std::int64_t> next_;
};

class NullPlayback final : public PlaybackDevice {
public:
    void write(std::span<const std::int16_t>) override {}
    std::size_t queued() const override { return 0; }
    std::uint64_t underruns() const override { return 0; }
};

class PaCapture final : public CaptureDevice {
public:
    bool read(PcmFrame& frame, std::int64_t) override {
        if (box.ring.size() < frame_samples) return false;
        return box.ring.read(frame.data(), frame_samples) == frame_samples;
    }
    void flush(std::int64_t) override {
        std::int16_t sink[frame_samples];
        while (box.ring.read(sink, frame_samples) > 0) {
        }
    }
    std::uint64_t overruns() const override { return box.dropped.load(); }
    bool delivering() const override { return box.delivered.load(std::memory_order_acquire); }
    PaStreamBox box;
};

class PaPlayback final : public PlaybackDevice {
public:
    void write(std::span<const std::int16_t> samples) override {
        const std::size_t put = box.ring.write(samples.data(), samples.size());
        if (put < samples.size()) box.dropped.fetch_add(1, std::memory_order_relaxed);
    }
    std::size_t queued() const override { return box.ring.size(); }
    std::uint64_t underruns() const override { return box.dropped.load(); }
    PaStreamBox box;
};

}  // namespace

platform::Result<std::vector<DeviceInfo>> list_audio_devices() {
    if (auto ok = Library::acquire(); !ok) return ok.error();
    std::vector<DeviceInfo> out;
    const int count = Pa_GetDeviceCount();
    const PaDeviceIndex def_in = Pa_GetDefaultInputDevice(), def_out = Pa_GetDefaultOutputDevice();
    for (int i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (!info) continue;
        out.push_back({i, info->name ? info->name : "", info->maxInputChannels, info->maxOutputChannels, i == def_in,
                       i == def_out});
    }
    Library::release();
    return out;
}

platform::Result<std::unique_ptr<CaptureDevice>> CaptureDevice::open(const std::string& name) {
    if (name == null_device) return std::unique_ptr<CaptureDevice>(std::make_unique<NullCapture>());
    auto d = std::make_unique<PaCapture>();
    if (auto ok = d->box.open(name, true); !ok) return ok.error();
    return std::unique_ptr<CaptureDevice>(std::move(d));
}

platform::Result<std::unique_ptr<PlaybackDevice>> PlaybackDevice::open(const std::string& name) {
    if (name == null_device) return std::unique_ptr<PlaybackDevice>(std::make_unique<NullPlayback>());
    auto d = std::make_unique<PaPlayback>();
    if (auto ok = d->box.open(name, false); !ok) return ok.error();
    return std::unique_ptr<PlaybackDevice>(std::move(d));
}

}  // namespace mirantel::client
