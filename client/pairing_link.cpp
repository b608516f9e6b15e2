/*
 * Converts between a pairing link and a PairedServer, and derives the fingerprint text from the
 * two keys. Parsing trims the text, checks the prefix, sorts the query into optional views and
 * only then decodes addresses and keys, stopping at the first problem. The views point into the
 * caller's text, which must stay alive during the parse; the result holds no view of it.
 */
#include "client/pairing_link.h"

#include <algorithm>

#include "platform/ip_literal.h"
#include "proto/names_fingerprint.h"

namespace mirantel::client {
namespace {

// 32 bytes are 256 bits and a base64url character carries 6, so 42 characters (252 bits) are too
// few and 43 suffice without padding.
constexpr std::size_t key_text_len = 43;

std::optional<crypto::Key32> decode_key(std::string_view text) {
    if (text.size() != key_text_len) return std::nullopt;
    auto bytes = crypto::base64url_decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    crypto::Key32 key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// Unset means the parameter was absent. A bare "s=" gives a set but empty view, so a second s is
// still refused as a repeat.
struct Fields {
    std::optional<std::string_view> s, t, sp, ed;
};

// Splits "k=v&k=v" into the four known fields; a reason on anything else.
std::optional<std::string> split_fields(std::string_view query, Fields& f) {
    // Each round cuts one pair off the front: "s=1&t=2" yields "s=1" and leaves "t=2". A trailing
    // & ends the loop quietly, but "&&" makes an empty pair, which is refused for having no =.
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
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
        if (*slot) return "parameter '" + std::string(key) + "' appears twice in pairing link";
        *slot = pair.substr(eq + 1);
    }
    return std::nullopt;
}

}  // namespace

std::variant<PairedServer, std::string> parse_pairing_link(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (!text.starts_with(pairing_link_prefix)) return std::string("not a pairing link (must start with mirantel://server?)");
    Fields f;
    // Here a value means failure: split_fields returns the reason, or nullopt when the query was
    // sorted.
    if (auto why = split_fields(text.substr(pairing_link_prefix.size()), f)) return *why;
    if (!f.s || !f.sp || !f.ed) return std::string("pairing link lacks one of s, sp and ed");

    PairedServer out;
    auto udp = platform::parse_socket_literal(*f.s);
    if (!udp || udp->port == 0) return std::string("bad UDP address in pairing link");
    out.udp = *udp;
    if (f.t) {
        auto tcp = platform::parse_socket_literal(*f.t);
        if (!tcp || tcp->port == 0) return std::string("bad TCP address in pairing link");
        out.tcp = *tcp;
    }
    auto sp = decode_key(*f.sp);
    if (!sp || !crypto::x25519_public_key_ok(*sp)) return std::string("bad X25519 key (sp) in pairing link");
    auto ed = decode_key(*f.ed);
    if (!ed || !crypto::ed25519_point_ok(*ed)) return std::string("bad Ed25519 key (ed) in pairing link");
    out.x25519_public = *sp;
    out.ed25519_public = *ed;
    return out;
}

std::string format_pairing_link(const PairedServer& server) {
    std::string link(pairing_link_prefix);
    link += "s=" + to_string(server.udp);
    if (server.tcp) link += "&t=" + to_string(*server.tcp);
    link += "&sp=" + crypto::base64url_encode(server.x25519_public);
    link += "&ed=" + crypto::base64url_encode(server.ed25519_public);
    return link;
}

std::string server_fingerprint_text(const PairedServer& server) {
    // Both arguments are Key32, so the compiler cannot tell if they are swapped; the signing key
    // goes first.
    return fingerprint_text(server_fingerprint(server.ed25519_public, server.x25519_public));
}

}  // namespace mirantel::client
