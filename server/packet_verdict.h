// server/packet_verdict.h -- what the engine made of one received packet. Engine::handle_packet
// returns it so that a transport branches on the decision instead of on counters or on the
// packets the engine queued.
#pragma once

#include <cstdint>

#include "proto/wire.h"

namespace mirantel {

enum class PacketOutcome : std::uint8_t {
    session_created,   // a HandshakeInit became the session `cid`; its answer is queued
    accepted,          // an authentic transport packet of the session `cid`, its content taken
    cookie_sent,       // the HandshakeInit must first prove its address: a CookieReply is queued
    rejected,          // refused and counted in rejected_packets (`cause` says why)
    limited,           // dropped at a limit (sessions, per address) and counted in limit_drops
};

struct [[nodiscard]] PacketVerdict {
    PacketOutcome outcome = PacketOutcome::rejected;
    std::uint32_t cid = 0;   // session_created, accepted; limited when the packet was authentic
    // rejected: InvalidWire (malformed, unknown type or refused content), AuthFailed (unknown
    // session, bad MAC, Noise failure or bad tag), ReplayDetected (handshake timestamp, replayed
    // init or transport counter), CryptoFailure (the random source failed, or a UDP
    // session's link coding pair could not be made; nothing is counted).
    ProtocolErrorKind cause = ProtocolErrorKind::InvalidWire;

    static constexpr PacketVerdict of(PacketOutcome outcome, std::uint32_t cid = 0) noexcept {
        return {outcome, cid, ProtocolErrorKind::InvalidWire};
    }
    static constexpr PacketVerdict rejected(ProtocolErrorKind cause) noexcept {
        return {PacketOutcome::rejected, 0, cause};
    }
};

}  // namespace mirantel
