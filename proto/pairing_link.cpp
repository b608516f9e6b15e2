/*
 * Reads and writes the one-line pairing link that carries a server's UDP address, an optional TCP
 * address and its two public keys. Reading splits the query into raw text fields first, then
 * parses the addresses, then decodes and checks the keys, and stops at the first failure with a
 * reason in words. An address may be an IP literal or a DNS name; literals are tried first, and
 * the parsed form is kept beside the text. Writing joins the same fields in a fixed order, though
 * reading accepts them in any order.
 */
#include "proto/pairing_link.h"

#include <algorithm>

#include "platform/ip_literal.h"

namespace mirantel {
namespace {

// 32 bytes are 256 bits, and base64url carries 6 bits per character, so 43 characters without
// padding are needed (42 would hold only 252).
constexpr std::size_t key_text_len = 43;

bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// 1..65535 in decimal digits.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    // Five digits at most keep the value at 99999 or less, so the sum cannot overflow before the
    // range check. Leading zeros pass within that length: "00080" is 80.
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<crypto::Key32> decode_key(std::string_view text) {
    if (text.size() != key_text_len) return std::nullopt;
    auto bytes = crypto::base64url_decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    crypto::Key32 key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// Views into the link text, so they must not outlive it. An unset field was absent, which differs
// from one present with an empty value.
struct Fields {
    std::optional<std::string_view> s, t, sp, ed;
};

// Splits "k=v&k=v" into the four known fields; a reason on anything else.
std::optional<std::string> split_fields(std::string_view query, Fields& f) {
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // Without a further '&' the pair took the whole rest, and the emptied query ends the loop.
        // One trailing '&' is therefore accepted, while "&&" in the middle yields an empty pair
        // and is refused for lacking '='.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) return "parameter without a value in pairing link";
        const std::string_view key = pair.substr(0, eq);
        std::optional<std::string_view>* slot = key == "s"    ? &f.s
                                                : key == "t"  ? &f.t
                                                : key == "sp" ? &f.sp
                                                : key == "ed" ? &f.ed
                                                              : nullptr;
        if (!slot) return "unknown parameter '" + std::string(key) + "' in pairing link";
        // An empty value fills the slot too, so "s=&s=x" is refused as a repeat.
        if (*slot) return "parameter '" + std::string(key) + "' appears twice in pairing link";
        *slot = pair.substr(eq + 1);
    }
    return std::nullopt;
}

}  // namespace

LinkEndpoint link_endpoint(const SocketAddress& address) { return LinkEndpoint{to_string(address.ip), address.port, address}; }

std::string to_string(const LinkEndpoint& e) {
    if (!e.literal) return e.host + ":" + std::to_string(e.port);
    // `e.port` overrides the port stored in the literal, so changing the endpoint's port is enough
    // to change the text.
    SocketAddress a = *e.literal;
    a.port = e.port;
    return to_string(a);
}

bool is_dns_name(std::string_view text) noexcept {
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    if (text.empty() || text.size() > dns_name_max_len) return false;
    bool any_letter = false;
    std::size_t label = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        // The step past the last character acts as a closing dot, so the final label gets the same
        // checks as the others.
        const char c = i < text.size() ? text[i] : '.';
        if (c == '.') {
            // The empty-label test must come first: it guarantees that `text[i - 1]` exists when
            // it is read.
            if (label == 0 || text[i - 1] == '-') return false;
            label = 0;
            continue;
        }
        if (!is_letter(c) && !is_digit(c) && c != '-') return false;
        if (c == '-' && label == 0) return false;
        if (++label > dns_label_max_len) return false;
        any_letter = any_letter || is_letter(c);
    }
    return any_letter;
}

std::optional<LinkEndpoint> parse_link_host(std::string_view text) {
    auto literal = [](const SocketAddress& a) { return LinkEndpoint{to_string(a.ip), a.port, a}; };
    // Literals come before the split at the last colon, since a bare IPv6 address is itself full
    // of colons and would be cut apart as host and port.
    if (auto a = platform::parse_socket_literal(text)) {
        if (a->port == 0) return std::nullopt;   // an explicit port is 1..65535
        return literal(*a);
    }
    std::string_view bare = text;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    if (auto ip = platform::parse_ip_literal(bare)) {
        if (bare.size() != text.size() && ip->family != AddressFamily::ipv6) return std::nullopt;
        // Port 0 marks a literal given without a port; read_pairing_link refuses it, while other
        // callers may fill one in.
        return literal(SocketAddress{*ip, 0, 0, 0});
    }
    LinkEndpoint out;
    std::string_view host = text;
    if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        auto port = parse_port(text.substr(colon + 1));
        if (!port) return std::nullopt;
        host = text.substr(0, colon);
        out.port = *port;
    }
    if (!is_dns_name(host)) return std::nullopt;
    out.host = std::string(host);
    return out;
}

std::string format_pairing_link(const PairingLink& link) {
    std::string out(pairing_link_prefix);
    out += "s=" + to_string(link.udp);
    if (link.tcp) out += "&t=" + to_string(*link.tcp);
    out += "&sp=" + crypto::base64url_encode(link.x25519_public);
    out += "&ed=" + crypto::base64url_encode(link.ed25519_public);
    return out;
}

std::variant<PairingLink, std::string> read_pairing_link(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (!text.starts_with(pairing_link_prefix)) return std::string("not a pairing link (must start with mirantel://server?)");
    Fields f;
    if (auto why = split_fields(text.substr(pairing_link_prefix.size()), f)) return *why;
    // Only `t` may be absent; the UDP address and both keys are required.
    if (!f.s || !f.sp || !f.ed) return std::string("pairing link lacks one of s, sp and ed");

    PairingLink out;
    auto udp = parse_link_host(*f.s);
    if (!udp || udp->port == 0) return std::string("bad UDP address in pairing link");
    out.udp = *udp;
    if (f.t) {
        auto tcp = parse_link_host(*f.t);
        if (!tcp || tcp->port == 0) return std::string("bad TCP address in pairing link");
        out.tcp = *tcp;
    }
    auto sp = decode_key(*f.sp);
    // The right length is not enough: each key must also pass the check for its own curve before
    // it is stored in the result.
    if (!sp || !crypto::x25519_public_key_ok(*sp)) return std::string("bad X25519 key (sp) in pairing link");
    auto ed = decode_key(*f.ed);
    if (!ed || !crypto::ed25519_point_ok(*ed)) return std::string("bad Ed25519 key (ed) in pairing link");
    out.x25519_public = *sp;
    out.ed25519_public = *ed;
    return out;
}

}  // namespace mirantel
