// tests/server/io_loop_fake_engine.h -- a scripted engine for the I/O loop and TLS fallback
// tests: it records every call and answers a few packet types in a fixed way.
//   type 1 (handshake init): answered with a type-2 packet for a new cid (unless told to reject,
//     or not to answer: then it is reported as limited)
//   type 4 (keepalive): echoed to the sender's session, same bytes
//   type 0x30: queues a packet for cid `foreign_cid` toward the sender (a session takeover)
//   type 0x31: answered with `flood_count` packets of 1280 bytes, numbered in bytes 1..4
//   type 0x32: answered with an empty packet (no frame can carry it), then a 26-byte one
//   type 0xEE: rejected
//   type 0xEF: authentic, its content dropped at a limit (limited, naming the sender's session)
// Every other packet is accepted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "server/io_loop_engine.h"

namespace mirantel::test {

class FakeEngine final : public IoEngine {
public:
    struct Packet {
        SocketAddress from;
        bool via_tcp;
        std::vector<std::uint8_t> bytes;
        std::int64_t now;
    };

    std::vector<Packet> packets;
    std::vector<std::int64_t> ticks;
    std::vector<std::uint32_t> closed_sessions;
    std::vector<SocketAddress> closed_peers;
    std::vector<std::uint32_t> closed_cids;        // handed out by take_closed_cids
    std::map<std::uint32_t, SocketAddress> sessions;
    std::size_t extra_sessions = 0;                // added to session_count
    std::uint32_t next_cid = 100;
    std::uint32_t foreign_cid = 777;
    bool reject_handshakes = false;
    bool answer_handshakes = true;
    std::uint32_t flood_count = 0;
    std::optional<std::int64_t> expiry;            // what next_expiry reports

    PacketVerdict handle_packet(const SocketAddress& from, bool via_tcp, std::span<const std::uint8_t> bytes,
                                std::int64_t now, std::vector<OutgoingPacket>& out) override {
        packets.push_back({from, via_tcp, {bytes.begin(), bytes.end()}, now});
        constexpr auto accepted = PacketVerdict::of(PacketOutcome::accepted);
        constexpr auto refused = PacketVerdict::rejected(ProtocolErrorKind::AuthFailed);
        if (bytes.empty()) return refused;
        switch (bytes[0]) {
        case 1: {
            if (reject_handshakes) return refused;
            if (!answer_handshakes) return PacketVerdict::of(PacketOutcome::limited);
            std::uint32_t cid = next_cid++;
            sessions[cid] = from;
            std::vector<std::uint8_t> reply(94, 0);
            reply[0] = 2;
            reply[2] = static_cast<std::uint8_t>(cid >> 24);
            reply[3] = static_cast<std::uint8_t>(cid >> 16);
            reply[4] = static_cast<std::uint8_t>(cid >> 8);
            reply[5] = static_cast<std::uint8_t>(cid);
            queue(out, reply, cid, from, via_tcp);
            return PacketVerdict::of(PacketOutcome::session_created, cid);
        }
        case 4:
            for (const auto& [cid, peer] : sessions) {
                if (peer == from) {
                    queue(out, bytes, cid, from, via_tcp);
                    return PacketVerdict::of(PacketOutcome::accepted, cid);
                }
            }
            queue(out, bytes, std::nullopt, from, via_tcp);   // sessionless UDP echo
            return accepted;
        case 0x30:
            queue(out, bytes, foreign_cid, from, via_tcp);
            return accepted;
        case 0x31:
            for (std::uint32_t i = 0; i < flood_count; ++i) {
                std::vector<std::uint8_t> p(1280, 0x77);
                p[0] = 0x31;
                p[1] = static_cast<std::uint8_t>(i >> 24);
                p[2] = static_cast<std::uint8_t>(i >> 16);
                p[3] = static_cast<std::uint8_t>(i >> 8);
                p[4] = static_cast<std::uint8_t>(i);
                queue(out, p, sessions.begin()->first, from, via_tcp);
            }
            return accepted;
        case 0x32: {
            std::vector<std::uint8_t> after(26, 0x32);
            queue(out, {}, sessions.begin()->first, from, via_tcp);
            queue(out, after, sessions.begin()->first, from, via_tcp);
            return accepted;
        }
        case 0xEE:
            return refused;
        case 0xEF:
            for (const auto& [cid, peer] : sessions) {
                if (peer == from) return PacketVerdict::of(PacketOutcome::limited, cid);
            }
            return PacketVerdict::of(PacketOutcome::limited);
        default:
            return accepted;
        }
    }
    void tick(std::int64_t now, std::vector<OutgoingPacket>&) override { ticks.push_back(now); }
    // Unless told a time, a tick is always due (the loop then ticks every 2000 us).
    std::int64_t next_expiry(std::int64_t now) const override { return expiry.value_or(now); }
    void close_session(std::uint32_t cid, std::int64_t, std::vector<OutgoingPacket>& out) override {
        closed_sessions.push_back(cid);
        sessions.erase(cid);
        // A goodbye toward nobody in particular, to see that it leaves in the next pass.
        std::vector<std::uint8_t> note = {0x99, static_cast<std::uint8_t>(cid)};
        if (goodbye_to) queue(out, note, std::nullopt, *goodbye_to, false);
    }
    void close_tcp_peer(const SocketAddress& peer, std::int64_t, std::vector<OutgoingPacket>&) override {
        closed_peers.push_back(peer);
        std::erase_if(sessions, [&](const auto& kv) { return kv.second == peer; });
    }
    std::vector<std::uint32_t> take_closed_cids() override {
        std::vector<std::uint32_t> out;
        out.swap(closed_cids);
        return out;
    }
    std::size_t session_count() const override { return sessions.size() + extra_sessions; }

    std::optional<SocketAddress> goodbye_to;   // where close_session sends its note (UDP)

    std::size_t count_type(std::uint8_t type) const {
        std::size_t n = 0;
        for (const auto& p : packets) n += !p.bytes.empty() && p.bytes[0] == type;
        return n;
    }

private:
    static void queue(std::vector<OutgoingPacket>& out, std::span<const std::uint8_t> bytes,
                      std::optional<std::uint32_t> cid, const SocketAddress& to, bool via_tcp) {
        OutgoingPacket p;
        p.bytes.assign(bytes);
        p.cid = cid;
        p.destination = to;
        p.via_tcp = via_tcp;
        out.push_back(std::move(p));
    }
};

}  // namespace mirantel::test
