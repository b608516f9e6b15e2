/*
 * Outgoing messages are encoded, numbered and fragmented; incoming plaintexts pass through the
 * reassembler and are decoded once a payload is complete. The two directions share no state:
 * sending advances the id counter, receiving changes the reassembly.
 */
#include "proto/control_stream.h"

#include <utility>

namespace mirantel {

std::uint32_t ControlStream::take_msg_id() noexcept {
    const std::uint32_t id = next_msg_id_;
    // After 0xFFFFFFFF comes 1, so 0 is never handed out and ids repeat only after 2^32 - 1
    // messages.
    next_msg_id_ = next_msg_id_ == 0xFFFFFFFFu ? 1 : next_msg_id_ + 1;
    return id;
}

ProtoResult<ControlStream::Plaintexts> ControlStream::cut(const ControlMessage& message) {
    const auto payload = encode_control(message);
    if (!payload) return payload.error();
    return cut_encoded(*payload);
}

ProtoResult<ControlStream::Plaintexts> ControlStream::cut_encoded(std::span<const std::uint8_t> payload) {
    return fragment_control(take_msg_id(), payload);
}

ControlReceived ControlStream::receive(std::span<const std::uint8_t> plaintext, std::int64_t now) {
    ControlReceived received;
    const Reassembled r = rx_.take(plaintext, now);
    // Copied before the switch so that the caller learns of an eviction on every path, including
    // incomplete and error.
    received.evicted = r.evicted;
    switch (r.kind) {
    case Reassembled::Kind::incomplete: return received;
    case Reassembled::Kind::error:
        received.kind = ControlReceived::Kind::error;
        received.error = r.error;
        return received;
    case Reassembled::Kind::message: break;
    }
    auto message = decode_control(r.message);
    if (!message) {
        received.kind = ControlReceived::Kind::error;
        received.error = message.error();
        return received;
    }
    received.kind = ControlReceived::Kind::message;
    received.message = std::move(*message);
    return received;
}

}  // namespace mirantel
