/*
 * Encodes one complete mDNS announcement, recognises queries that ask for the service, and tracks
 * which IPv4 interface addresses joined the multicast group. The put_ helpers append to a byte
 * vector with the most significant byte first. RDATA is built in a vector of its own before
 * put_record copies it, because its length must stand in front of it. Both labels come from the
 * Ed25519 key, and the records form a chain by name: PTR leads to the instance, its SRV to the
 * host, and the host's A record to the address.
 */
#include "server/mdns.h"

#include <algorithm>
#include <initializer_list>

namespace mirantel {
namespace {

constexpr std::uint16_t type_a = 1;
constexpr std::uint16_t type_ptr = 12;
constexpr std::uint16_t type_txt = 16;
constexpr std::uint16_t type_srv = 33;
constexpr std::uint16_t class_in = 0x0001;
constexpr std::uint16_t class_in_flush = 0x8001;   // IN with the cache-flush bit
constexpr std::uint16_t flags_authoritative_response = 0x8400;
constexpr std::size_t max_label = 63;
constexpr std::size_t max_txt_string = 255;

using Bytes = std::vector<std::uint8_t>;

void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_u32(Bytes& out, std::uint32_t v) {
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
    put_u16(out, static_cast<std::uint16_t>(v));
}

void put_name(Bytes& out, std::initializer_list<std::string_view> labels) {
    for (std::string_view l : labels) {
        // In DNS the top two bits of a length byte mark a compression pointer, so a label may not
        // exceed 63 bytes. An empty label would write a zero byte and end the name early.
        // {"mr-0a1b2c3d", "local"} becomes 11, the label, 5, the label, 0.
        l = l.substr(0, max_label);
        out.push_back(static_cast<std::uint8_t>(l.size()));
        out.insert(out.end(), l.begin(), l.end());
    }
    out.push_back(0);
}

void put_txt_string(Bytes& out, std::string_view s) {
    s = s.substr(0, max_txt_string);
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// Owner name, type, class, TTL, then the RDATA with its length.
void put_record(Bytes& out, std::initializer_list<std::string_view> owner, std::uint16_t type, std::uint16_t cls,
                const Bytes& rdata) {
    put_name(out, owner);
    put_u16(out, type);
    put_u16(out, cls);
    put_u32(out, mdns_record_ttl_s);
    // The cast loses nothing: the longest RDATA is the TXT, five strings of at most 256 bytes each
    // with their length byte, so 1280 at most.
    put_u16(out, static_cast<std::uint16_t>(rdata.size()));
    out.insert(out.end(), rdata.begin(), rdata.end());
}

std::string hex_prefix(const crypto::Key32& key) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // High nibble first, so a key starting 0a 1b 2c 3d gives "0a1b2c3d"; the labels are then 17
    // and 11 bytes, well under max_label.
    for (int i = 0; i < 4; ++i) {
        out.push_back(digits[key[i] >> 4]);
        out.push_back(digits[key[i] & 0x0f]);
    }
    return out;
}

char ascii_lower(std::uint8_t c) noexcept {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

}  // namespace

std::string mdns_instance_label(const crypto::Key32& ed25519_public) { return "mirantel-" + hex_prefix(ed25519_public); }
std::string mdns_host_label(const crypto::Key32& ed25519_public) { return "mr-" + hex_prefix(ed25519_public); }

std::vector<std::uint8_t> build_mdns_message(const crypto::Key32& ed25519_public, const crypto::Key32& x25519_public,
                                             std::string_view name, const IpAddress& interface_v4,
                                             std::uint16_t udp_port, std::uint16_t tcp_port) {
    const std::string instance = mdns_instance_label(ed25519_public);
    const std::string host = mdns_host_label(ed25519_public);
    const auto service = {std::string_view("_mirantel"), std::string_view("_udp"), std::string_view("local")};

    Bytes out;
    out.reserve(512);
    put_u16(out, 0);
    put_u16(out, flags_authoritative_response);
    put_u16(out, 0);
    // The answer count must equal the number of put_record calls below.
    put_u16(out, 4);
    put_u16(out, 0);
    put_u16(out, 0);

    Bytes ptr;
    put_name(ptr, {instance, "_mirantel", "_udp", "local"});
    // No cache-flush bit here: several servers may share this service name, and flushing would
    // make receivers forget the other servers' PTR records.
    put_record(out, service, type_ptr, class_in, ptr);

    Bytes srv;
    // Priority and weight come before the port in SRV RDATA.
    put_u16(srv, 0);
    put_u16(srv, 0);
    put_u16(srv, udp_port);
    put_name(srv, {host, "local"});
    put_record(out, {instance, "_mirantel", "_udp", "local"}, type_srv, class_in_flush, srv);

    Bytes txt;
    put_txt_string(txt, "v=1");
    put_txt_string(txt, "pk=" + crypto::base64url_encode(x25519_public));
    put_txt_string(txt, "ed=" + crypto::base64url_encode(ed25519_public));
    // "name=" takes five of the 255 bytes, so a name is cut after 250.
    put_txt_string(txt, "name=" + std::string(name));
    put_txt_string(txt, "tcp=" + std::to_string(tcp_port));
    put_record(out, {instance, "_mirantel", "_udp", "local"}, type_txt, class_in_flush, txt);

    // Takes the first four bytes as they are, so the caller must pass an IPv4 address.
    const Bytes a(interface_v4.bytes.begin(), interface_v4.bytes.begin() + 4);
    put_record(out, {host, "local"}, type_a, class_in_flush, a);
    return out;
}

bool mdns_query_mentions_service(std::span<const std::uint8_t> d) noexcept {
    // Must come before the flags are read, since d[2] needs at least three bytes.
    if (d.size() < mdns_query_min_len) return false;
    if ((d[2] & 0x80) != 0) return false;   // a response
    const std::string_view needle = mdns_service_mention;
    if (d.size() < needle.size()) return false;
    // A plain byte scan, not a DNS parse: a match anywhere in the datagram counts. Only the
    // datagram is folded to lower case, so the needle must already be lower case.
    for (std::size_t i = 0; i + needle.size() <= d.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && ascii_lower(d[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

void MdnsMemberships::refresh(std::span<const LanInterface> interfaces,
                              const std::function<bool(const IpAddress&)>& join) {
    joined_.clear();
    for (const LanInterface& e : interfaces) {
        if (e.address.family != AddressFamily::ipv4) continue;
        // An address listed twice is joined once; after a failed join it is not in the set, so a
        // second entry tries again.
        if (std::find(joined_.begin(), joined_.end(), e.address) != joined_.end()) continue;
        if (join(e.address)) joined_.push_back(e.address);
    }
}

}  // namespace mirantel
