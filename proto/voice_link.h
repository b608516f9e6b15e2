// proto/voice_link.h -- the client's voice link: frames it speaks become Voice payloads, Voice
// payloads it hears become frames again. Over UDP it runs the mirror image of the server's link
// pair (an RlcSender for what it speaks, an RlcReceiver for what it hears, the same records) and
// exchanges LinkFeedback with the server; over TCP a Voice payload is one frame as it stands.
//
// No socket, clock or seal in here: every call takes the caller's monotonic `now` in
// microseconds, and the payloads to send come out of poll_packet for the caller to seal with
// ClientSession::seal. One thread per object.
//
// Typical use:
//   auto link = VoiceLink::coded(room_state.link_mode);     // or VoiceLink::plain() over TCP
//   link->send_frame(frame, now);                            // speaking, every 20 ms
//   link->take(type, plaintext, now);                        // every opened Voice/LinkFeedback
//   link->tick(now);                                         // every few ms
//   while (link->poll_packet(now, out)) seal(out.type, out.payload) and send;
//   while (link->next_frame(frame)) play(frame.bytes);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "proto/link_pair.h"
#include "proto/wire.h"

namespace mirantel {

// One payload to seal and send to the server: a Voice or a LinkFeedback plaintext.
struct VoicePacket {
    OuterType type = OuterType::Voice;
    PacketBytes payload;
};

// One frame heard, in the order the link hands them out.
struct VoiceFrame {
    std::vector<std::uint8_t> bytes;
    bool repaired = false;   // rebuilt from repair symbols (coded links only)
};

enum class VoiceStatus : std::uint8_t {
    ok,         // taken
    not_voice,  // take(): a packet type the link does not handle (Control, Keepalive, ...)
    too_long,   // send_frame(): longer than max_frame_len()
    rejected,   // the link coding refused the input (malformed, stale, over a limit)
};

struct VoiceLinkCounters {
    std::uint64_t frames_sent = 0;        // accepted by send_frame
    std::uint64_t frames_heard = 0;       // handed out by next_frame
    std::uint64_t frames_repaired = 0;    // of those, rebuilt from repair symbols
    std::uint64_t packets_rejected = 0;   // Voice/LinkFeedback payloads the link refused
    std::uint64_t frames_dropped = 0;     // plain links: heard frames dropped while the inbox was full
};

class VoiceLink {
public:
    // A coded link for a UDP session in a room of `link_mode` (take it from RoomState). Nullopt
    // when the link coding objects cannot be created.
    static std::optional<VoiceLink> coded(std::uint8_t link_mode) noexcept;
    // A plain link for a TCP session: one frame per Voice payload, no feedback.
    static VoiceLink plain() noexcept;

    VoiceLink(VoiceLink&& other) noexcept = default;
    VoiceLink& operator=(VoiceLink&& other) noexcept = default;
    VoiceLink(const VoiceLink&) = delete;
    VoiceLink& operator=(const VoiceLink&) = delete;
    ~VoiceLink() = default;

    bool is_coded() const noexcept { return pair_.has_value(); }
    // Longest frame send_frame accepts: what the relay's per-listener senders can carry on a
    // coded link (8 symbols less the 3-byte frame prefix), one transport plaintext on a plain one.
    std::size_t max_frame_len() const noexcept;

    // Speaking: queues one frame, due within voice_frame_deadline_us of `now`.
    VoiceStatus send_frame(std::span<const std::uint8_t> frame, std::uint64_t now) noexcept;

    // Hearing: the plaintext of an opened transport packet of `type` from the server. Voice goes
    // to the receiver (or straight to the inbox on a plain link); LinkFeedback to the sender
    // (ignored on a plain link); other types are not_voice.
    VoiceStatus take(OuterType type, std::span<const std::uint8_t> plaintext, std::uint64_t now) noexcept;

    // Runs the sender's timers (repair spreading, retransmission). Call every few milliseconds.
    void tick(std::uint64_t now) noexcept;

    // The next payload to seal and send: a due LinkFeedback first, then coded or plain voice.
    bool poll_packet(std::uint64_t now, VoicePacket& out) noexcept;

    // The next frame heard; `out.bytes` is reused. Frames rebuilt from repair symbols may come
    // after frames that followed them in the stream.
    bool next_frame(VoiceFrame& out);

    const VoiceLinkCounters& counters() const noexcept { return counters_; }

private:
    VoiceLink() noexcept = default;

    std::optional<LinkPair> pair_;       // coded links only
    std::vector<std::uint8_t> buffer_;   // coded links: one frame or one packet from the pair
    std::deque<PacketBytes> plain_out_;   // plain links: frames to send
    std::deque<PacketBytes> plain_in_;    // plain links: frames heard
    VoiceLinkCounters counters_;
};

}  // namespace mirantel
