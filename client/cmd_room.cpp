// mirantel join / talk / listen: a room named by its secret, with audio in and out.
#include <cstdio>
#include <map>
#include <string>

#include "client/audio_io.h"
#include "client/cli_args.h"
#include "client/commands.h"
#include "client/opus_codec.h"
#include "client/progress.h"
#include "client/ptt_view.h"
#include "client/room_setup.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace mirantel::client {
namespace {

constexpr std::int64_t frame_us = 20'000;
constexpr std::int64_t wait_worth_showing_us = 500'000;   // shorter waits are not worth a message
constexpr std::int64_t floor_retry_us = 1'000'000;
constexpr std::uint32_t max_concealed_gap = 50;   // longer gaps are a pause, not a loss
constexpr std::int64_t reconnect_pause_us = 200'000;   // between attempts to reach the room again

platform::Error fail(std::string text) { return platform::Error{0, std::move(text)}; }


bool stopping() { return platform::stop_requested().load() != 0; }

std::string seconds(std::int64_t us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(us) / 1e6);
    return buf;
}

void say(const std::string& line) { platform::write_stderr(line + "\n"); }

// The message for a room where we are the only member.
constexpr const char* empty_room_text = "nobody else is in this room — check the secret";

// Has to be called for each new session, since it also sets the handler that prints room news.
void announce(JoinedRoom& room) {
    room.session->on_news = [](const std::string& line) { say("room: " + line); };
    if (room.member->roster_size() <= 1) say(empty_room_text);
    say("joined room " + room_label(room.member->room_id()) + " on '" + room.server.name + "' as member " +
        std::to_string(room.member->roster_id()) + " (epoch " + std::to_string(room.member->epoch()) + ", " +
        std::to_string(room.member->roster_size()) + " members)");
}

// Waits until we hold the floor, asking again while it is busy; gives up after `wait_us` (0:
// never). A wait longer than half a second says whom it waits on, and again when that changes.
platform::Status take_floor(RoomSession& s, std::int64_t wait_us) {
    const std::int64_t asked = platform::monotonic_us();
    std::string shown;
    while (!s.floor().mine) {
        s.request_floor();
        const std::int64_t ask_again = platform::monotonic_us() + floor_retry_us;
        // Ends early on a grant, a denial or a stop; otherwise a new request goes out after one
        // second.
        while (!s.floor().mine && !s.floor().denied && platform::monotonic_us() < ask_again && !stopping()) {
            s.pump(std::min<std::int64_t>(ask_again - platform::monotonic_us(), 100'000));
            if (platform::monotonic_us() - asked < wait_worth_showing_us || s.floor().mine) continue;
            const std::string text = floor_wait_text(snapshot_of(s.member(), s.floor()));
            if (text != shown) say(text + " ...");
            shown = text;
        }
        if (stopping()) return fail("interrupted");
        // Checked between requests and not inside the inner loop, so the wait can run over by up
        // to about a second.
        if (wait_us != 0 && platform::monotonic_us() - asked >= wait_us) {
            return fail("the floor was not granted within " + std::to_string(wait_us / 1'000'000) + " s");
        }
        if (s.server_lost() != ServerLoss::none) return fail("server stopped answering");
    }
    return {};
}

}  // namespace

platform::Status run_join(const Words& words) {
    CliArgs args(words, room_flags, with_options(room_values, {"duration"}));
    const auto duration = args.number("duration", 0, 0, 86400 * 365);
    auto call = room_call(args, "join");
    if (!call) return call.error();
    if (!duration) return fail(*args.error());
    (void)platform::install_stop_handler();
    say(joining_text);
    auto room = join_room(call->options, call->secret);
    if (!room) return room.error();
    announce(*room);
    // The longest duration accepted, one year, is about 3.2e13 us and far from overflowing; 0
    // becomes the largest value, so the time test does not end the loop.
    const std::int64_t end = *duration == 0 ? INT64_MAX : platform::monotonic_us() + *duration * 1'000'000;
    while (!stopping() && platform::monotonic_us() < end && !room->connection->broken()) {
        // Capped at 200 ms so that a stop is noticed soon, and shortened near the end so that the
        // duration is kept.
        room->session->pump(std::min<std::int64_t>(200'000, end - platform::monotonic_us()));
    }
    room->session->leave();
    return room->connection->broken() ? fail("the server closed the connection") : platform::Status{};
}

platform::Status run_talk(const Words& words) {
    CliArgs args(words, with_options(room_flags, {"allow-empty"}),
                 with_options(room_values, {"input", "bitrate", "wait"}));
    const auto bitrate = args.number("bitrate", default_bitrate, 6000, 128000);
    const auto wait = args.number("wait", 10, 0, 86400);
    auto call = room_call(args, "talk");
    if (!call) return call.error();
    if (!bitrate || !wait) return fail(*args.error());
    const auto input = args.value("input");
    if (!input) return fail("talk needs --input FILE or --input - (raw 16-bit 16 kHz mono PCM)");
    auto source = AudioSource::open(*input);
    if (!source) return source.error();
    auto encoder = OpusEncoderBox::create(static_cast<int>(*bitrate));
    if (!encoder) return encoder.error();
    (void)platform::install_stop_handler();
    say(joining_text);
    auto room = join_room(call->options, call->secret);
    if (!room) return room.error();
    announce(*room);
    RoomSession& s = *room->session;
    // Refuses before asking for the floor, so a mistyped secret does not lead to a whole recording
    // sent to nobody.
    if (room->member->roster_size() <= 1 && !args.flag("allow-empty")) {
        s.leave();
        return fail(std::string(empty_room_text) + " (--allow-empty talks anyway)");
    }
    if (auto ok = take_floor(s, *wait * 1'000'000); !ok) return ok;

    ProgressLine progress(platform::stderr_is_terminal());
    std::uint64_t sent = 0;
    PcmFrame pcm{};
    const std::int64_t start = platform::monotonic_us();
    std::int64_t next = start;
    // One frame is read per pass, and the pump at the end of the pass sets the pace, so a file
    // goes out at the speed of live speech.
    while (source.value()->read(pcm) && !stopping()) {
        if (!s.floor().mine) {
            if (auto ok = take_floor(s, *wait * 1'000'000); !ok) return ok;   // the talk time ran out: a new turn
            // Restarts the schedule at the present. Otherwise the time spent waiting for the floor
            // would count as overdue and the next frames would go out in a burst. The frame
            // already read into pcm is kept and opens the new turn.
            next = platform::monotonic_us();
        }
        auto packet = encoder.value()->encode(pcm);
        if (!packet) return fail("the Opus encoder failed");
        if (!s.send_voice(*packet)) return fail("cannot send voice (no key, or the connection failed)");
        ++sent;
        next += frame_us;
        // Serves the network until the next frame is due: if encoding and sending took 4 ms, it
        // runs for 16 ms. next moves by exactly 20 ms per frame, so small delays do not add up.
        s.pump(next - platform::monotonic_us());
        progress.show("talk " + seconds(platform::monotonic_us() - start) + "  frames " + std::to_string(sent),
                      platform::monotonic_us());
        if (room->connection->broken()) return fail("the server closed the connection");
        if (s.server_lost() != ServerLoss::none) return fail("server stopped answering");
    }
    progress.finish();
    s.release_floor();
    // Keeps the session running for 0.3 s between giving up the floor and leaving, so that traffic
    // still under way can be handled.
    s.pump(300'000);
    s.leave();
    say("sent " + std::to_string(sent) + " frames (" + seconds(static_cast<std::int64_t>(sent) * frame_us) + ")");
    return {};
}

platform::Status run_listen(const Words& words) {
    CliArgs args(words, with_options(room_flags, {"once"}), with_options(room_values, {"output", "duration"}));
    const auto duration = args.number("duration", 0, 0, 86400 * 365);
    auto call = room_call(args, "listen");
    if (!call) return call.error();
    if (!duration) return fail(*args.error());
    const auto output = args.value("output");
    if (!output) return fail("listen needs --output FILE or --output - (raw 16-bit 16 kHz mono PCM)");
    auto sink = AudioSink::open(*output);
    if (!sink) return sink.error();
    (void)platform::install_stop_handler();
    say(joining_text);
    auto room = join_room(call->options, call->secret);
    if (!room) return room.error();
    announce(*room);

    // Decoding state for one roster id: its own decoder, since Opus frames build on earlier ones,
    // and the epoch and counter of the last frame taken, from which gaps and late frames are told.
    struct Speaker {
        std::unique_ptr<OpusDecoderBox> decoder;
        std::uint64_t epoch = 0;
        std::uint32_t last = 0;
    };
    // Kept over reconnects and not pruned, so its size at the end is the number of roster ids
    // heard.
    std::map<std::uint16_t, Speaker> speakers;
    std::uint64_t heard = 0, concealed = 0, late = 0, bad = 0;
    bool write_failed = false;
    PcmFrame pcm{};
    // Writes frames in the order they arrive, with no jitter buffer. Counters are compared only
    // within one epoch; a frame of a new epoch is decoded as it comes, with no gap worked out.
    auto on_frame = [&](const OpenedFrame& f, std::int64_t) {
        Speaker& sp = speakers[f.roster_id];
        if (!sp.decoder) {
            auto d = OpusDecoderBox::create();
            if (!d) return;
            sp.decoder = std::move(*d);
        } else if (sp.epoch == f.epoch && f.counter <= sp.last) {
            ++late;   // its place in the output is already filled with concealment
            return;
        } else if (sp.epoch == f.epoch && f.counter - sp.last - 1 <= max_concealed_gap) {
            // With last at 10 and counter 13, frames 11 and 12 are concealed and 13 is decoded
            // after them, so the output keeps its timing. A gap above the limit adds nothing, and
            // the pause is missing from the output.
            for (std::uint32_t i = sp.last + 1; i < f.counter; ++i) {
                sp.decoder->conceal(pcm);
                // The |= still makes the call when an earlier write has failed, and it keeps the
                // failure for the main loop to see.
                write_failed |= !sink.value()->write(pcm);
                ++concealed;
            }
        }
        sp.epoch = f.epoch;
        sp.last = f.counter;
        if (!sp.decoder->decode(f.frame, pcm)) ++bad;
        write_failed |= !sink.value()->write(pcm);
        ++heard;
    };

    // Assigned as a copy, so the same handler can be given to the next session; its counters are
    // captured by reference and go on counting.
    room->session->on_frame = on_frame;

    // Fixed before the loop, so time spent reconnecting counts towards the duration.
    const std::int64_t end = *duration == 0 ? INT64_MAX : platform::monotonic_us() + *duration * 1'000'000;
    std::uint64_t turns_before = room->session->floor().turns_ended;
    ProgressLine progress(platform::stderr_is_terminal());
    while (!stopping() && platform::monotonic_us() < end && !write_failed) {
        RoomSession& s = *room->session;
        s.pump(std::min<std::int64_t>(100'000, end - platform::monotonic_us()));
        if (const ServerLoss loss = s.server_lost(); room->connection->broken() || loss != ServerLoss::none) {
            // The server restarted, or our address changed: a new session, and the room again.
            progress.finish();
            say(std::string(room->connection->broken() ? "the server closed the connection" : to_text(loss)) +
                "; reconnecting ...");
            room->session.reset();   // it refers to the member and the connection
            room->member.reset();
            room->connection.reset();
            while (!stopping() && platform::monotonic_us() < end) {
                if (auto again = join_room(call->options, call->secret)) {
                    room = std::move(again);
                    break;
                }
                platform::sleep_us(reconnect_pause_us);   // a refused connection fails at once
            }
            if (!room->session) break;   // stopped, or the time was up
            announce(*room);
            room->session->on_frame = on_frame;
            // The new session has its own turn count, so the old baseline no longer fits.
            turns_before = room->session->floor().turns_ended;
            // s refers to the destroyed session, so the rest of the pass is skipped.
            continue;
        }
        // Needs at least one frame heard as well, so a turn that stayed silent does not end the
        // recording.
        if (args.flag("once") && heard > 0 && s.floor().turns_ended > turns_before) break;
        progress.show("listen  heard " + std::to_string(heard) + "  concealed " + std::to_string(concealed),
                      platform::monotonic_us());
    }
    progress.finish();
    // Empty if the loop ended while reconnecting.
    if (room->session) room->session->leave();
    // Closed by hand, so an error that shows only at closing still fails the command.
    if (auto closed = sink.value()->close(); !closed) return closed;
    if (write_failed) return fail("writing the audio output failed");
    say("heard " + std::to_string(heard) + " frames from " + std::to_string(speakers.size()) + " speaker(s), concealed " +
        std::to_string(concealed) + ", late " + std::to_string(late) + ", undecodable " + std::to_string(bad));
    return {};
}

}  // namespace mirantel::client
