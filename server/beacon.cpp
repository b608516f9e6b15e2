/*
 * Builds and signs the LAN discovery beacon, picks the echoed field out of a client's query, and
 * limits how often one address gets a reply. Building and checking share beacon_signed_message,
 * which rebuilds the signed bytes from the packet itself by fixed offsets, so the layout written
 * here and those offsets must change together. The limiter keeps one counting window per address
 * and takes the time from its caller; the rest holds no state.
 */
#include "server/beacon.h"

#include <algorithm>

#include "platform/time_math.h"

namespace mirantel {
namespace {

constexpr std::size_t header_fields_begin = 4;   // kind .. 8-byte field: bytes 4..17
constexpr std::size_t header_fields_end = 18;
constexpr std::size_t x25519_offset = 18;
constexpr std::size_t ed25519_offset = 50;
constexpr std::size_t name_len_offset = 82;

// High byte first: port 4434 (0x1152) goes out as 0x11, 0x52.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::uint8_t beacon_flags(std::uint16_t tcp_port, bool discovery_flag) noexcept {
    std::uint8_t flags = beacon_flag_udp;
    if (tcp_port != 0) flags |= beacon_flag_tcp;
    if (discovery_flag) flags |= beacon_flag_discovery;
    return flags;
}

std::optional<std::vector<std::uint8_t>> build_beacon(const BeaconKeys& keys, std::uint8_t kind, std::uint8_t flags,
                                                      std::uint16_t udp_port, std::uint16_t tcp_port,
                                                      const BeaconField& field, std::string_view name) {
    if (name.size() > 255) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(beacon_fixed_len + name.size());
    out.insert(out.end(), beacon_magic.begin(), beacon_magic.end());
    out.push_back(kind);
    out.push_back(flags);
    put_u16(out, udp_port);
    put_u16(out, tcp_port);
    out.insert(out.end(), field.begin(), field.end());
    out.insert(out.end(), keys.x25519_public.begin(), keys.x25519_public.end());
    out.insert(out.end(), keys.ed25519_public.begin(), keys.ed25519_public.end());
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    // Signed before the signature is appended; beacon_signed_message reads no further than the
    // name, so it yields the same message for the finished packet.
    const crypto::Signature sig = crypto::ed25519_sign(keys.ed25519_seed, beacon_signed_message(out));
    out.insert(out.end(), sig.begin(), sig.end());
    return out;
}

std::vector<std::uint8_t> beacon_signed_message(std::span<const std::uint8_t> beacon) {
    if (beacon.size() <= name_len_offset) return {};
    const std::size_t n = beacon[name_len_offset];
    // The length byte comes from the packet, so it is checked before use: a 5-byte name needs at
    // least 88 bytes here, while the finished beacon has 152. An empty result means the input was
    // too short.
    if (beacon.size() < beacon_name_offset + n) return {};
    std::vector<std::uint8_t> msg;
    msg.reserve(beacon_label.size() + 14 + 32 + 1 + n);
    msg.insert(msg.end(), beacon_label.begin(), beacon_label.end());
    msg.insert(msg.end(), beacon.begin() + header_fields_begin, beacon.begin() + header_fields_end);
    msg.insert(msg.end(), beacon.begin() + x25519_offset, beacon.begin() + ed25519_offset);
    msg.insert(msg.end(), beacon.begin() + name_len_offset, beacon.begin() + beacon_name_offset + n);
    return msg;
}

std::optional<BeaconField> parse_beacon_query(std::span<const std::uint8_t> d) noexcept {
    if (d.size() < beacon_query_min_len) return std::nullopt;
    if (!std::equal(beacon_magic.begin(), beacon_magic.end(), d.begin())) return std::nullopt;
    if (d[4] != beacon_kind_query || d[5] != 0) return std::nullopt;
    BeaconField field{};
    std::copy(d.begin() + 6, d.begin() + 14, field.begin());
    return field;
}

void BeaconLimiter::make_room(std::int64_t now) {
    if (windows_.size() < beacon_limiter_capacity) return;
    // Expired windows go first. If all 256 are still live, the one that started earliest is
    // dropped, and that address starts afresh on its next query.
    std::erase_if(windows_, [now](const auto& kv) { return elapsed_us(now, kv.second.start) >= beacon_limiter_window_us; });
    if (windows_.size() < beacon_limiter_capacity) return;
    auto oldest = std::min_element(windows_.begin(), windows_.end(),
                                   [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
    windows_.erase(oldest);
}

bool BeaconLimiter::allow(const IpAddress& sender, std::int64_t now) {
    make_room(now);
    // An address already present keeps its window; a new one starts at zero and is counted below.
    auto [it, added] = windows_.try_emplace(sender, Window{now, 0});
    Window& w = it->second;
    if (elapsed_us(now, w.start) >= beacon_limiter_window_us) {
        w = Window{now, 0};
    } else if (w.count >= beacon_replies_per_window) {
        return false;
    }
    ++w.count;
    return true;
}

}  // namespace mirantel
