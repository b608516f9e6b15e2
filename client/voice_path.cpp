/*
 * Carries voice frames through a link that is either plain or coded. Outgoing frames enter by
 * send_frame and leave as packets through poll; relay payloads enter by take, which drains every
 * frame they completed.
 */
#include "client/voice_path.h"

namespace mirantel::client {
namespace {

// The link counts time unsigned; without the clamp, -1 would turn into a time in the far future.
std::uint64_t at(std::int64_t now) { return now < 0 ? 0 : static_cast<std::uint64_t>(now); }

}  // namespace

platform::Result<std::unique_ptr<VoicePath>> VoicePath::create(bool tls, std::uint8_t link_mode) {
    if (tls) return std::unique_ptr<VoicePath>(new VoicePath(VoiceLink::plain(), 0));
    auto link = VoiceLink::coded(link_mode);
    if (!link) return platform::Error{0, "cannot create the voice link coding"};
    return std::unique_ptr<VoicePath>(new VoicePath(std::move(*link), link_mode));
}

void VoicePath::set_link_mode(std::uint8_t link_mode) {
    // A plain link ignores the room's mode, and an unchanged mode must not throw away the coded
    // link's state.
    if (!link_.is_coded() || link_mode == mode_) return;
    auto fresh = VoiceLink::coded(link_mode);
    if (!fresh) return;   // keep the old link, as the server keeps its old pair
    // Saved before the old link is overwritten, so the total never drops: 5 repairs before the
    // switch and 2 after it report 7.
    repaired_before_ += link_.counters().frames_repaired;
    link_ = std::move(*fresh);
    mode_ = link_mode;
}

bool VoicePath::send_frame(std::span<const std::uint8_t> frame, std::int64_t now) {
    return link_.send_frame(frame, at(now)) == VoiceStatus::ok;
}

void VoicePath::take(OuterType type, std::span<const std::uint8_t> payload, std::int64_t now,
                     std::vector<std::vector<std::uint8_t>>& frames) {
    (void)link_.take(type, payload, at(now));
    while (link_.next_frame(scratch_)) frames.push_back(scratch_.bytes);
}

void VoicePath::tick(std::int64_t now) { link_.tick(at(now)); }

bool VoicePath::poll(std::int64_t now, VoicePacket& out) { return link_.poll_packet(at(now), out); }

}  // namespace mirantel::client
