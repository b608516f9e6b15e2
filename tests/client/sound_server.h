// tests/client/sound_server.h -- a private PulseAudio sound server for audio tests: null sinks
// only (never a real device), its socket and state in a temporary folder, gone with the test.
// Programs reach it through env(): libpulse by PULSE_SERVER, PortAudio through ALSA's pulse
// plugin by an ALSA configuration whose "default" and "pulse" devices are this server.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "testkit/process_runner.h"
#include "testkit/temp_dir.h"

namespace mirantel::test {

inline constexpr const char* pulseaudio_path = "/usr/bin/pulseaudio";

class SoundServer {
public:
    // Starts the server with `modules` (lines of a PulseAudio script) after its own socket.
    // started() tells whether it came up; why_not() says why not.
    explicit SoundServer(const std::string& modules) {
        if (access(pulseaudio_path, X_OK) != 0) {
            why_not_ = std::string(pulseaudio_path) + " is not installed";
            return;
        }
        {
            std::ofstream script(dir_.file("server.pa"));
            script << "load-module module-native-protocol-unix socket=" << socket() << " auth-anonymous=1\n"
                   << modules;
            std::ofstream alsa(dir_.file("asound.conf"));
            alsa << "pcm.!default { type pulse }\nctl.!default { type pulse }\n"
                    "pcm.pulse { type pulse }\nctl.pulse { type pulse }\n";
        }
        env_ = {{"PULSE_SERVER", "unix:" + socket()},
                {"PULSE_RUNTIME_PATH", dir_.file("runtime")},
                {"PULSE_STATE_PATH", dir_.file("state")},
                {"PULSE_COOKIE", dir_.file("cookie")},
                {"ALSA_CONFIG_PATH", dir_.file("asound.conf")},
                {"HOME", dir_.path()},
                {"XDG_RUNTIME_DIR", dir_.path()},
                // No JACK server to look for, and no D-Bus session.
                {"JACK_NO_START_SERVER", "1"},
                {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
        RunOptions o;
        o.env = env_;
        o.deadline = std::chrono::minutes(5);
        // Running as root needs --system=no; --disallow-exit keeps clients from stopping it.
        server_ = std::make_unique<Child>(
            std::vector<std::string>{"-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1", "--disallow-exit",
                                     "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr",
                                     "--log-level=info", "-F", dir_.file("server.pa")},
            o, pulseaudio_path);
        if (!server_->started()) {
            why_not_ = "pulseaudio did not start";
            return;
        }
        // A script line that fails ends the server, so this also checks every module loaded.
        if (!server_->wait_for_err("Daemon startup complete")) {
            why_not_ = "pulseaudio did not start: " + server_->err_so_far();
            server_.reset();
        }
    }
    ~SoundServer() {
        if (server_) {
            server_->signal(SIGTERM);
            (void)server_->finish();
        }
    }

    bool started() const { return why_not_.empty(); }
    const std::string& why_not() const { return why_not_; }
    // The environment a program needs to use this server (and nothing else).
    const std::map<std::string, std::optional<std::string>>& env() const { return env_; }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    std::string socket() const { return dir_.file("native"); }

    TempDir dir_;
    std::map<std::string, std::optional<std::string>> env_;
    std::unique_ptr<Child> server_;
    std::string why_not_;
};

}  // namespace mirantel::test
