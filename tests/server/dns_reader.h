// tests/server/dns_reader.h -- a small reader for the DNS messages the mDNS tests receive:
// header, answer records, names (following compression pointers) and TXT strings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mirantel::test {

// Parses a received DNS message into plain structs that tests can compare. read_dns() checks the
// 12-byte header, then walks the records with one cursor, which dns_read_name() moves past each
// owner name wherever compression pointers lead. Record data stays raw: txt_strings() splits that
// of a TXT record, while dns_name_at() needs the whole message, because pointers count from its
// start.
struct DnsRecord {
    std::string owner;
    std::uint16_t type = 0;
    std::uint16_t cls = 0;
    std::uint32_t ttl = 0;
    std::vector<std::uint8_t> rdata;
};

// `authority` and `additional` are counts alone; records of those sections are parsed but not
// kept.
struct DnsMessage {
    std::uint16_t id = 0, flags = 0, questions = 0, authority = 0, additional = 0;
    std::vector<DnsRecord> answers;
    bool compressed = false;   // some name used a pointer
};

// Big-endian and without a bounds check: the caller makes sure that at + 1 lies inside b.
inline std::uint16_t dns_u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

// Reads the name at `at`, advancing `at` past it; nullopt when malformed.
inline std::optional<std::string> dns_read_name(std::span<const std::uint8_t> b, std::size_t& at, bool* compressed = nullptr) {
    std::string name;
    std::size_t pos = at;
    bool jumped = false;
    // Labels and pointers both use up a hop, so a pointer that leads back to itself ends in
    // nullopt instead of looping.
    for (int hops = 0; hops < 64; ++hops) {
        if (pos >= b.size()) return std::nullopt;
        const std::uint8_t len = b[pos];
        if ((len & 0xc0) == 0xc0) {
            if (pos + 1 >= b.size()) return std::nullopt;
            // The name ends for the caller after its first pointer: with one at offset 40, `at`
            // becomes 42 while reading goes on elsewhere. Later pointers must not move it.
            if (!jumped) at = pos + 2;
            jumped = true;
            if (compressed) *compressed = true;
            pos = static_cast<std::size_t>((len & 0x3f) << 8 | b[pos + 1]);
            continue;
        }
        if (len == 0) {
            if (!jumped) at = pos + 1;
            return name;
        }
        if (pos + 1 + len > b.size()) return std::nullopt;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(b.data() + pos + 1), len);
        pos += 1 + len;
    }
    return std::nullopt;
}

inline std::string dns_name_at(std::span<const std::uint8_t> b, std::size_t at) {
    return dns_read_name(b, at).value_or("<bad name>");
}

inline std::vector<std::string> txt_strings(std::span<const std::uint8_t> rdata) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rdata.size();) {
        const std::size_t n = rdata[i];
        // A string that claims more bytes than remain ends the list; those before it are kept.
        if (i + 1 + n > rdata.size()) break;
        out.emplace_back(reinterpret_cast<const char*>(rdata.data() + i + 1), n);
        i += 1 + n;
    }
    return out;
}

// A message without questions (what the responder sends); nullopt when it does not parse to
// its end exactly.
inline std::optional<DnsMessage> read_dns(std::span<const std::uint8_t> b) {
    if (b.size() < 12) return std::nullopt;
    DnsMessage m;
    m.id = dns_u16(b, 0);
    m.flags = dns_u16(b, 2);
    m.questions = dns_u16(b, 4);
    const std::uint16_t answers = dns_u16(b, 6);
    m.authority = dns_u16(b, 8);
    m.additional = dns_u16(b, 10);
    // Questions are not skipped over, so their bytes would be misread as records.
    if (m.questions != 0) return std::nullopt;
    std::size_t at = 12;
    for (int i = 0; i < answers + m.authority + m.additional; ++i) {
        DnsRecord r;
        auto owner = dns_read_name(b, at, &m.compressed);
        // Ten bytes follow the owner: type, class, four of TTL and the data length.
        if (!owner || at + 10 > b.size()) return std::nullopt;
        r.owner = *owner;
        r.type = dns_u16(b, at);
        r.cls = dns_u16(b, at + 2);
        r.ttl = static_cast<std::uint32_t>(dns_u16(b, at + 4)) << 16 | dns_u16(b, at + 6);
        const std::size_t len = dns_u16(b, at + 8);
        at += 10;
        if (at + len > b.size()) return std::nullopt;
        r.rdata.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
        at += len;
        if (i < answers) m.answers.push_back(std::move(r));
    }
    if (at != b.size()) return std::nullopt;
    return m;
}

}  // namespace mirantel::test
