// Control messages in and out of a session: reassembly, decoding and dispatch of what a client
// sends; message ids, fragments and sealing of what the server sends.
#include <type_traits>
#include <vector>

#include "proto/fragment.h"
#include "server/engine_impl.h"

namespace mirantel {

void Engine::Impl::handle_control(Session& session, std::span<const std::uint8_t> plaintext, std::int64_t now,
                                  std::vector<OutgoingPacket>& out) {
    // Three results are possible: a failure is counted, an empty result means the message is still
    // incomplete, and anything else is the whole message.
    const auto complete = session.fragments.take(plaintext, now);
    if (!complete) {
        ++counters.rejected_packets;
        return;
    }
    if (complete->empty()) return;   // more fragments to come
    auto message = decode_control(*complete);
    if (!message) {
        ++counters.rejected_packets;
        return;
    }
    // Handlers report refusals only through the counters, which handle_transport compares after
    // this returns.
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            // The choice must be made at compile time: with a plain `if`, every branch would have
            // to compile for every message type, and each handler takes just one.
            if constexpr (std::is_same_v<M, JoinRequest>) {
                on_join_request(session, m, now, out);
            } else if constexpr (std::is_same_v<M, Commit>) {
                on_commit(session, m, now, out);
            } else if constexpr (std::is_same_v<M, LeaveRoom>) {
                on_leave_room(session, m, now, out);
            } else if constexpr (std::is_same_v<M, ProfileUpdate>) {
                on_profile_update(session, m, out);
            } else if constexpr (std::is_same_v<M, FloorRequest>) {
                on_floor_request(session, m, now, out);
            } else if constexpr (std::is_same_v<M, FloorRelease>) {
                on_floor_release(session, m, now, out);
            }
            // The types only the server sends are ignored without counting.
        },
        *message);
}

void Engine::Impl::send_encoded(Session& session, std::span<const std::uint8_t> payload,
                                std::vector<OutgoingPacket>& out) {
    // Each session numbers its own messages. After 0xFFFFFFFF comes 1, so 0 is skipped, and an id
    // is used up even when fragmenting fails.
    const std::uint32_t msg_id = session.next_msg_id;
    session.next_msg_id = session.next_msg_id == 0xFFFFFFFFu ? 1 : session.next_msg_id + 1;
    const auto plaintexts = fragment_control(msg_id, payload);
    if (!plaintexts) return;
    // Each fragment becomes a transport packet of its own, appended in order.
    for (const auto& p : *plaintexts) send_transport(session, OuterType::Control, p, out);
}

void Engine::Impl::send_control(Session& session, const ControlMessage& message, std::vector<OutgoingPacket>& out) {
    // A message that cannot be encoded is dropped without a count or an event.
    const auto payload = encode_control(message);
    if (!payload) return;
    send_encoded(session, *payload, out);
}

// Encodes once for all recipients, then numbers, fragments and seals per session, because message
// ids and keys belong to the session.
void Engine::Impl::send_to(std::span<const std::uint32_t> cids, const ControlMessage& message,
                           std::vector<OutgoingPacket>& out) {
    const auto payload = encode_control(message);
    if (!payload) return;
    for (const std::uint32_t cid : cids) {
        // Cids without a session are skipped, so a list may name sessions that have since closed.
        if (const auto it = sessions.find(cid); it != sessions.end()) send_encoded(it->second, *payload, out);
    }
}

}  // namespace mirantel
