// mirantel ptt: a live walkie-talkie on the terminal (microphone, speaker, a talk key), and
// mirantel devices: the audio devices it can use.
#include <cstdio>

#include "client/audio_device.h"
#include "client/cli_args.h"
#include "client/commands.h"
#include "client/jitter_buffer.h"
#include "client/opus_codec.h"
#include "client/progress.h"
#include "client/ptt_view.h"
#include "client/push_to_talk.h"
#include "client/room_setup.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/terminal.h"

namespace mirantel::client {
namespace {

// The loop wakes at least this often to move audio and read keys.
constexpr std::int64_t loop_step_us = 5'000;
// A release that the server has not answered is sent again after this long.
constexpr std::int64_t release_again_us = 500'000;
// Waits shorter than this are not worth a message.
constexpr std::int64_t wait_worth_showing_us = 500'000;

platform::Error fail(std::string text) { return platform::Error{0, std::move(text)}; }
bool stopping() { return platform::stop_requested().load() != 0; }
void say(const std::string& line) { platform::write_stderr(line + "\n"); }

// Rounds to the nearest millisecond: 1499 us gives 1 ms, 1500 us gives 2 ms.
std::string ms_text(std::int64_t us) { return std::to_string((us + 500) / 1000) + " ms"; }

// Plays what the jitter buffer says is due: decoded frames, or concealment for gaps.
class Speaker {
public:
    explicit Speaker(PlaybackDevice& out) : out_(out) {}
    void play_due(JitterBuffer& jb, std::int64_t now) {
        while (auto slot = jb.pop(now)) {
            // An Opus decoder carries state from frame to frame, so a new stream gets a new
            // decoder instead of one shaped by another talker's audio.
            if (!decoder_ || !(slot->stream == stream_)) {
                auto d = OpusDecoderBox::create();
                if (!d) continue;
                decoder_ = std::move(*d);
                stream_ = slot->stream;
            }
            if (slot->concealed) {
                // Concealment extends the decoder's own recent audio, which is why gaps go through
                // the same decoder as the frames around them.
                decoder_->conceal(pcm_);
            } else {
                (void)decoder_->decode(slot->frame, pcm_);
            }
            out_.write(pcm_);
        }
    }

private:
    PlaybackDevice& out_;
    std::unique_ptr<OpusDecoderBox> decoder_;
    FrameStream stream_;
    PcmFrame pcm_{};
};

}  // namespace

platform::Status run_ptt(const Words& words) {
    CliArgs args(words, with_options(room_flags, {"events", "hold"}),
                 with_options(room_values, {"device-in", "device-out", "wait", "bitrate"}));
    const auto wait = args.number("wait", 10, 0, 86400);
    const auto bitrate = args.number("bitrate", default_bitrate, 6000, 128000);
    auto call = room_call(args, "ptt");
    if (!call) return call.error();
    if (!wait || !bitrate) return fail(*args.error());
    // Audio devices, encoder and keyboard are opened before the room is joined, so a failure in
    // any of them is reported without the other members seeing someone come and go.
    auto capture = CaptureDevice::open(args.value("device-in").value_or(""));
    if (!capture) return capture.error();
    auto playback = PlaybackDevice::open(args.value("device-out").value_or(""));
    if (!playback) return playback.error();
    auto encoder = OpusEncoderBox::create(static_cast<int>(*bitrate));
    if (!encoder) return encoder.error();
    (void)platform::install_stop_handler();
    auto keyboard = platform::RawKeyboard::open();
    if (!keyboard) return keyboard.error();
    // When stdout is piped or redirected it gets the event lines even without --events; the
    // messages and the status line on stderr are then left out.
    const bool events = args.flag("events") || !platform::stdout_is_terminal();
    auto show_event = [&](const std::string& text) {
        if (events && !text.empty()) platform::write_stdout(text);
    };

    if (events) {
        show_event(EventLog::status("joining"));
    } else {
        say(joining_text);
    }
    auto joined = join_room(call->options, call->secret);
    if (!joined) return joined.error();
    JoinedRoom room = std::move(*joined);
    if (!events) {
        say("in room " + room_label(room.member->room_id()) + " on '" + room.server.name + "'. Space or Enter: talk / stop" +
            (args.flag("hold") ? " (hold the key)" : "") + ", q: leave");
        if (room.member->roster_size() <= 1) say("nobody else is in this room — check the secret");
    }

    PushToTalk ptt(args.flag("hold"), *wait * 1'000'000);
    JitterBuffer jitter;
    Speaker speaker(**playback);
    // The handler belongs to a session, so it is set again after each reconnect. It captures the
    // jitter buffer by reference, and the same buffer serves the new session.
    auto attach = [&] {
        room.session->on_frame = [&](const OpenedFrame& f, std::int64_t now) {
            jitter.push({f.roster_id, f.epoch}, f.counter, f.frame, now);
        };
    };
    attach();
    EventLog log;
    ProgressLine status(!events && platform::stderr_is_terminal());
    // A turn asked for before the microphone delivers waits for it: the server ends a turn
    // that stays silent, and the listeners would hear nothing of it.
    bool ask_when_heard = false;
    // Turns a decision of PushToTalk into messages to the server. A request made while the
    // microphone is not yet delivering only sets ask_when_heard, and the main loop sends it once
    // audio arrives; a release cancels such a pending request.
    auto act = [&](TalkAction a) {
        if (a == TalkAction::request && !(*capture)->delivering()) ask_when_heard = true;
        if (a == TalkAction::request && !ask_when_heard) room.session->request_floor();
        if (a == TalkAction::release) {
            ask_when_heard = false;
            room.session->release_floor();
        }
    };
    auto quit_key = [](const std::optional<std::string>& keys) {
        return !keys || keys->find_first_of("qQ") != std::string::npos;
    };

    bool quit = false, talking = false;
    std::int64_t granted_at = 0, release_sent_at = 0;
    std::uint64_t sent = 0;
    bool hearing = false;   // a stream is playing and was announced
    FrameStream heard;
    PcmFrame pcm{};
    // One pass serves the network, reconnects if needed, reads keys, updates the floor, sends
    // microphone audio, plays what is due and redraws the status line. These steps share one loop,
    // so one that blocks holds up the others.
    while (!quit && !stopping()) {
        // Taken anew on each pass, because a reconnect replaces the objects behind these
        // references.
        RoomSession& s = *room.session;
        RoomMember& m = *room.member;
        s.pump(loop_step_us);
        if (room.connection->broken() || s.server_lost() != ServerLoss::none) {
            // The server restarted, or our address changed: a new session, and the room again.
            show_event(EventLog::status("reconnecting"));
            status.show("reconnecting ...", platform::monotonic_us());
            talking = false;
            room.session.reset();   // it refers to the member and the connection
            room.member.reset();
            room.connection.reset();
            ptt = PushToTalk(args.flag("hold"), *wait * 1'000'000);
            while (!stopping() && !quit) {
                auto again = join_room(call->options, call->secret);
                if (again) {
                    room = std::move(*again);
                    attach();
                    show_event(EventLog::status("reconnected"));
                    log = EventLog{};   // the room is told afresh: "joined"
                    break;
                }
                // The short keyboard read is both the pause between attempts and the way to quit
                // while the server is away.
                quit = quit_key((*keyboard)->read(loop_step_us));
            }
            // s and m refer to destroyed objects by now, so the rest of the pass must be skipped.
            continue;
        }
        if (!m.admitted()) s.drain();   // removed (or never in): ask to join again
        const std::int64_t now = platform::monotonic_us();

        auto keys = (*keyboard)->read(0);
        if (!keys) quit = true;
        for (char ch : keys.value_or("")) {
            if (ch == 'q' || ch == 'Q') quit = true;
            if (ch == ' ' || ch == '\n' || ch == '\r') act(ptt.key(now));
        }
        // Runs on every pass, key or not, so that time passing and a granted or denied floor can
        // also lead to an action.
        act(ptt.tick(now, {s.floor().mine, s.floor().denied}));
        if (ask_when_heard && (*capture)->delivering()) {
            ask_when_heard = false;
            s.request_floor();
        }

        // Holding the floor is not enough: a grant can come after the user has stopped wanting it,
        // and then nothing is sent.
        if (s.floor().mine && ptt.wants()) {
            if (!talking) {
                talking = true;
                // The moment this loop first saw the grant; the countdown in the status line
                // starts from it.
                granted_at = now;
                (*capture)->flush(now);
            }
            // Takes every frame that is ready, so a slow pass does not leave captured audio
            // behind. A frame that cannot be encoded or sent is skipped and the turn goes on.
            while ((*capture)->read(pcm, now)) {
                auto packet = (*encoder)->encode(pcm);
                if (packet && s.send_voice(*packet)) ++sent;
            }
        } else {
            talking = false;
            // The loop comes by here every few milliseconds, so without the time check it would
            // send a release on each pass until the server answers.
            if (s.floor().mine && now - release_sent_at >= release_again_us) {
                s.release_floor();   // granted after we stopped wanting it
                release_sent_at = now;
            }
        }
        speaker.play_due(jitter, now);
        // Announces a stream when playback starts or moves to another stream. hearing is cleared
        // when playback stops, so the same stream is announced again if it resumes.
        if (jitter.playing() && (!hearing || !(heard == jitter.stream()))) {
            hearing = true;
            heard = jitter.stream();
            const std::uint16_t id = heard.roster_id;
            show_event(EventLog::hearing(id, m.has_name(id) ? std::optional(m.name_of(id)) : std::nullopt));
        } else if (!jitter.playing()) {
            hearing = false;
        }

        const RoomSnapshot snap = snapshot_of(m, s.floor());
        show_event(log.update(snap));
        std::string line = "room " + room_label(m.room_id()) + " | " + members_text(snap, m.roster_id()) + " | ";
        if (talking) {
            // With max_talk_ms at 60000 and 12.3 s gone since the grant, 47.7 s remain and the
            // line shows 47 s. The clamp below keeps an overrun from showing a negative time.
            const std::int64_t left = static_cast<std::int64_t>(s.floor().max_talk_ms) * 1000 - (now - granted_at);
            line += "TALKING, " + std::to_string(std::max<std::int64_t>(left, 0) / 1'000'000) + " s left";
        } else if (ask_when_heard && now - ptt.asked_at() >= wait_worth_showing_us) {
            line += "waiting for the microphone";
        } else if (ptt.wants() && now - ptt.asked_at() >= wait_worth_showing_us) {
            line += floor_wait_text(snap);
        } else if (snap.floor_held) {
            line += (snap.holder_name ? *snap.holder_name : snap.holder ? "member " + std::to_string(*snap.holder) : "someone") +
                    " talking";
        } else {
            line += ptt.gave_up() ? "floor not granted in time" : "idle";
        }
        line += " | repaired " + std::to_string(s.frames_repaired()) + ", concealed " + std::to_string(jitter.concealed()) +
                ", jitter " + ms_text(jitter.jitter_us());
        if (const auto rtt = s.rtt_us()) line += ", rtt " + ms_text(*rtt);
        status.show(line, now);
    }
    status.finish();
    // There is no session if the user quit or a stop came while reconnecting.
    if (room.session) {
        if (room.session->floor().mine) room.session->release_floor();
        room.session->leave();
    }
    show_event(EventLog::left());
    if (!events) say("left the room; sent " + std::to_string(sent) + " frames");
    return {};
}

platform::Status run_devices(const Words& words) {
    CliArgs args(words, {}, {});
    if (args.error()) return fail(*args.error());
    if (!args.positional().empty()) return fail("devices takes no arguments");
    auto list = list_audio_devices();
    if (!list) return list.error();
    std::string out;
    for (const auto& d : *list) {
        char line[64];
        std::snprintf(line, sizeof line, "%3d  in %d  out %d  ", d.index, d.max_inputs, d.max_outputs);
        out += line + d.name;
        if (d.default_input) out += "  (default input)";
        if (d.default_output) out += "  (default output)";
        out += "\n";
    }
    // Printed whatever the list holds, so there is a choice even on a machine without audio
    // devices.
    out += "null  (no device: silence in, output discarded)\n";
    platform::write_stdout(out);
    return {};
}

}  // namespace mirantel::client
