/*
 * Drives one room membership over one connection. timers() sends what the member, the voice path
 * and SessionTimers have due, and handle() sorts a received packet into keepalive, control or
 * voice work. join() and pump() wait on the socket between these two, while drain() takes only
 * what has already arrived. Control messages leave sealed through send(), voice through
 * flush_voice(). What is sent and heard feeds SessionTimers, whose verdict on the server ends
 * join() and pump() early.
 */
#include "client/room_session.h"

#include "platform/clock.h"

namespace mirantel::client {
namespace {

constexpr std::int64_t join_step_us = 20'000;

}  // namespace

// The connection and the member are held by reference and must outlive the session. The silent
// limit of the timers counts from here, not from join().
RoomSession::RoomSession(Connection& connection, RoomMember& member, std::unique_ptr<VoicePath> path)
    : conn_(connection), member_(member), path_(std::move(path)), timers_(platform::monotonic_us()) {
    // The cid is read once, so the connection must have its session before this object is made.
    member_.set_cid(conn_.session().cid);
}

// One message can become several packets. A failure to seal or send is not reported to the caller;
// for join requests the retry of SessionTimers covers it.
void RoomSession::send(const ControlMessage& m) {
    auto packets = channel_.seal(conn_.session(), m);
    if (!packets) return;
    for (const auto& p : *packets) {
        // Already sealed: straight onto the path.
        (void)conn_.send_sealed(p.span());
    }
}

platform::Status RoomSession::join(std::int64_t timeout_us) {
    const std::int64_t deadline = platform::monotonic_us() + timeout_us;
    // The request itself goes out from timers() inside pump(), at once on the first pass because a
    // new SessionTimers has it due. handle_control() then passes the answer to the member, which
    // changes admitted().
    while (!member_.admitted()) {
        const std::int64_t now = platform::monotonic_us();
        if (now >= deadline) {
            return platform::Error{0, "not admitted to the room within " + std::to_string(timeout_us / 1'000'000) +
                                          " s (no member with the same room secret answered)"};
        }
        // pump() returns at once when the connection is broken or the server lost, so without
        // these two checks the loop would spin until the deadline.
        if (conn_.broken()) return platform::Error{0, "the server closed the connection"};
        if (const ServerLoss loss = timers_.lost(now); loss != ServerLoss::none) return platform::Error{0, to_text(loss)};
        // Short steps: admission usually comes within a round trip or two, not at the next ask.
        pump(std::min(deadline, now + join_step_us) - now);
    }
    return {};
}

void RoomSession::drain() {
    // The timers run once, before the packets, so a removal from the room found below leads to a
    // new join request only on the next call.
    timers(platform::monotonic_us());
    while (auto r = conn_.receive(0)) handle(*r, platform::monotonic_us());
    if (conn_.take_refused()) timers_.refused();
}

void RoomSession::pump(std::int64_t duration_us) {
    // A negative duration counts as zero, which still gives one pass. With 50 ms and nothing
    // arriving, the waits are about 20, 20 and 10 ms.
    const std::int64_t deadline = platform::monotonic_us() + std::max<std::int64_t>(duration_us, 0);
    do {
        const std::int64_t now = platform::monotonic_us();
        timers(now);
        // Wake for the timers at least every 20 ms.
        const std::int64_t wait = std::clamp<std::int64_t>(deadline - now, 0, 20'000);
        if (auto r = conn_.receive(wait)) handle(*r, platform::monotonic_us());
        if (conn_.take_refused()) timers_.refused();
        if (conn_.take_probe_answer()) timers_.probe_answered(platform::monotonic_us());
        if (conn_.broken() || timers_.lost(platform::monotonic_us()) != ServerLoss::none) return;
    } while (platform::monotonic_us() < deadline);
}

void RoomSession::timers(std::int64_t now) {
    std::vector<ControlMessage> out;
    member_.tick(now, out);
    for (const auto& m : out) send(m);
    for (auto& line : member_.take_news()) {
        if (on_news) on_news(line);
    }
    path_->tick(now);
    flush_voice(now);
    // Admission and round trip are passed on before poll(), so that no join request follows an
    // admission and doubt is judged by the newest round trip.
    timers_.set_admitted(member_.admitted(), now);
    if (const auto rtt = rtt_.rtt_us()) timers_.round_trip(*rtt);
    const SessionDue due = timers_.poll(now);
    if (due.keepalive) {
        (void)conn_.send(OuterType::Keepalive, {});
        // poll() has already counted this keepalive, so only the meter is told; send_keepalive()
        // has to tell both.
        rtt_.sent(now);
    }
    if (due.join_request) send(member_.join_request());
    if (due.probe_handshake) (void)conn_.send_probe_handshake();
}

void RoomSession::send_keepalive(std::int64_t now, std::span<const std::uint8_t> payload) {
    (void)conn_.send(OuterType::Keepalive, payload);
    timers_.keepalive_sent(now);
    rtt_.sent(now);
}

void RoomSession::flush_voice(std::int64_t now) {
    while (path_->poll(now, voice_out_)) (void)conn_.send(voice_out_.type, voice_out_.payload.span());
}

void RoomSession::handle(const Received& r, std::int64_t now) {
    // Before the switch, so that a packet of any type, even one ignored below, clears the doubt
    // about the server.
    timers_.heard(now);
    switch (r.type) {
    case OuterType::Keepalive:
        // A probe from the server must not reach the meter as an answer, or it would end the
        // running measurement with a false sample.
        if (is_liveness_probe(r.plaintext)) {
            send_keepalive(now, keepalive_answer(r.plaintext));   // a path challenge goes back as it came
        } else {
            rtt_.answered(now);   // the server answers each of ours
        }
        break;
    case OuterType::Control:
        if (auto m = channel_.open(r.plaintext, now); m && *m) handle_control(**m, now);
        break;
    case OuterType::Voice:
    case OuterType::LinkFeedback:
        ++voice_packets_;
        frames_.clear();
        path_->take(r.type, r.plaintext, now, frames_);
        // Sends whatever the path has ready after this packet now instead of at the next timers()
        // call.
        flush_voice(now);
        for (const auto& f : frames_) {
            auto opened = member_.opener().open(f);
            // A frame that does not open is counted and skipped; the others from the same packet
            // are still delivered.
            if (!opened) {
                ++unopened_;
                continue;
            }
            if (on_frame) on_frame(*opened, now);
        }
        break;
    default:
        break;
    }
}

void RoomSession::handle_control(const ControlMessage& m, std::int64_t now) {
    // A RoomState for another room must not change the link mode of this path.
    if (const auto* rs = std::get_if<RoomState>(&m); rs && rs->room_id == member_.room_id()) {
        path_->set_link_mode(rs->link_mode);
    }
    std::vector<ControlMessage> out;
    member_.on_message(m, now, out);
    for (const auto& o : out) send(o);
    for (auto& line : member_.take_news()) {
        if (on_news) on_news(line);
    }
    floor_.take(m, conn_.session().cid);
}

void RoomSession::leave() {
    LeaveRoom l;
    l.room_id = member_.room_id();
    send(l);
}

void RoomSession::request_floor() {
    FloorRequest r;
    r.room_id = member_.room_id();
    floor_.requested();
    send(r);
}

void RoomSession::release_floor() {
    floor_.released();
    FloorRelease r;
    r.room_id = member_.room_id();
    send(r);
}

bool RoomSession::send_voice(std::span<const std::uint8_t> frame) {
    auto sealed = member_.sealer().seal(frame);
    if (!sealed) return false;
    const std::int64_t now = platform::monotonic_us();
    if (!path_->send_frame(*sealed, now)) return false;
    // Without this the frame would wait for the next timers() call, up to 20 ms away in pump().
    flush_voice(now);
    return true;
}

}  // namespace mirantel::client
