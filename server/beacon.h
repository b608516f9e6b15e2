// server/beacon.h -- the signed LAN discovery beacon on UDP port 4434: its packet, the query a
// client sends, and the per-address limit on replies. Pure code; no sockets, no clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/address.h"
#include "proto/crypto.h"

namespace mirantel {

inline constexpr std::uint16_t beacon_port = 4434;
inline constexpr std::string_view beacon_magic = "MRD1";
inline constexpr std::string_view beacon_label = "MR1-DISC-v1";   // signed, never sent
inline constexpr std::uint8_t beacon_kind_query = 1;
inline constexpr std::uint8_t beacon_kind_announcement = 2;
inline constexpr std::uint8_t beacon_kind_reply = 3;
inline constexpr std::uint8_t beacon_flag_tcp = 0x01;
inline constexpr std::uint8_t beacon_flag_udp = 0x02;
inline constexpr std::uint8_t beacon_flag_discovery = 0x04;
inline constexpr std::size_t beacon_fixed_len = 147;        // a beacon is 147 + name bytes
inline constexpr std::size_t beacon_name_offset = 83;
inline constexpr std::size_t beacon_query_min_len = 192;    // longer than any reply: no amplification
inline constexpr std::size_t beacon_limiter_capacity = 256;
inline constexpr std::int64_t beacon_limiter_window_us = 1'000'000;
inline constexpr std::uint32_t beacon_replies_per_window = 5;

using BeaconField = std::array<std::uint8_t, 8>;

// The keys a beacon carries and is signed with, derived once from the identity.
struct BeaconKeys {
    crypto::SecretKey ed25519_seed;
    crypto::Key32 ed25519_public{};
    crypto::Key32 x25519_public{};
};

// Bit 0: TCP fallback (tcp_port != 0); bit 1: always; bit 2: the discovery flag.
std::uint8_t beacon_flags(std::uint16_t tcp_port, bool discovery_flag) noexcept;

// "MRD1", kind, flags, UDP port, TCP port, the 8-byte field, the X25519 and Ed25519 public keys,
// the name with its length byte, then the Ed25519 signature over "MR1-DISC-v1", bytes 4..17,
// the X25519 key, the length byte and the name. nullopt when the name is over 255 bytes.
std::optional<std::vector<std::uint8_t>> build_beacon(const BeaconKeys& keys, std::uint8_t kind, std::uint8_t flags,
                                                      std::uint16_t udp_port, std::uint16_t tcp_port,
                                                      const BeaconField& field, std::string_view name);

// The message a beacon's signature covers (for checking one).
std::vector<std::uint8_t> beacon_signed_message(std::span<const std::uint8_t> beacon);

// A client's query ("MRD1", kind 1, flags 0, at least 192 bytes): the 8 bytes the reply echoes.
std::optional<BeaconField> parse_beacon_query(std::span<const std::uint8_t> datagram) noexcept;

// Five replies per second per sending IP address (port ignored), over at most 256 addresses.
class BeaconLimiter {
public:
    // True when a reply to `sender` may go out now (and counts it).
    bool allow(const IpAddress& sender, std::int64_t now);
    std::size_t size() const noexcept { return windows_.size(); }

private:
    struct Window {
        std::int64_t start = 0;
        std::uint32_t count = 0;
    };
    void make_room(std::int64_t now);
    std::unordered_map<IpAddress, Window, IpAddressHash> windows_;
};

}  // namespace mirantel
