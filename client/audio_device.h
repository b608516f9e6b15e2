// client/audio_device.h -- live audio for ptt: a microphone and a speaker through PortAudio
// (ALSA on Linux, WASAPI/MME on Windows), or "null" devices that capture silence and discard
// what they play, for bots, tests and machines without a sound card. 16 kHz mono 16-bit
// samples, 20 ms frames. The device's own thread only moves samples through lock-free rings,
// so neither capture nor playback ever blocks the network loop. Calls from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "client/audio_io.h"
#include "platform/result.h"

namespace mirantel::client {

inline constexpr std::string_view null_device = "null";

struct DeviceInfo {
    int index = 0;
    std::string name;
    int max_inputs = 0;
    int max_outputs = 0;
    bool default_input = false;
    bool default_output = false;
};

// Every device the audio library sees; the error when it cannot start.
platform::Result<std::vector<DeviceInfo>> list_audio_devices();

class CaptureDevice {
public:
    // `name`: "null", empty for the default input, a device index, or part of a device name.
    static platform::Result<std::unique_ptr<CaptureDevice>> open(const std::string& name);
    virtual ~CaptureDevice() = default;
    // The next captured 20 ms, without waiting; false when none is complete yet.
    virtual bool read(PcmFrame& frame, std::int64_t now) = 0;
    // Forgets what was captured so far (talking starts now).
    virtual void flush(std::int64_t now) = 0;
    // Frames lost because the loop did not take them in time.
    virtual std::uint64_t overruns() const = 0;
    // Whether the device has delivered sound yet: a sound server may take seconds to start a
    // capture stream, and a turn taken before then would be silence.
    virtual bool delivering() const = 0;
};

class PlaybackDevice {
public:
    static platform::Result<std::unique_ptr<PlaybackDevice>> open(const std::string& name);
    virtual ~PlaybackDevice() = default;
    // Queues samples to be played; never waits (what does not fit is dropped and counted).
    virtual void write(std::span<const std::int16_t> samples) = 0;
    // Samples queued and not yet handed to the device.
    virtual std::size_t queued() const = 0;
    virtual std::uint64_t underruns() const = 0;
};

}  // namespace mirantel::client
