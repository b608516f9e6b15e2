#include "proto/names_fingerprint.h"

#include <cstdio>

namespace mirantel {

const std::array<std::string_view, 64> EMOJI_TABLE = {
    "\xf0\x9f\x90\xb6",  // 0 U+1F436
    "\xf0\x9f\x90\xb1",  // 1 U+1F431
    "\xf0\x9f\xa6\x8a",  // 2 U+1F98A
    "\xf0\x9f\x90\xbb",  // 3 U+1F43B
    "\xf0\x9f\x90\xbc",  // 4 U+1F43C
    "\xf0\x9f\x90\xa8",  // 5 U+1F428
    "\xf0\x9f\xa6\x81",  // 6 U+1F981
    "\xf0\x9f\x90\xb8",  // 7 U+1F438
    "\xf0\x9f\x90\x99",  // 8 U+1F419
    "\xf0\x9f\xa6\x8b",  // 9 U+1F98B
    "\xf0\x9f\x90\xa2",  // 10 U+1F422
    "\xf0\x9f\x90\xac",  // 11 U+1F42C
    "\xf0\x9f\xa6\x89",  // 12 U+1F989
    "\xf0\x9f\x90\x9d",  // 13 U+1F41D
    "\xf0\x9f\xa6\x84",  // 14 U+1F984
    "\xf0\x9f\x90\xa7",  // 15 U+1F427
    "\xf0\x9f\x8d\x8e",  // 16 U+1F34E
    "\xf0\x9f\x8d\x8a",  // 17 U+1F34A
    "\xf0\x9f\x8d\x8b",  // 18 U+1F34B
    "\xf0\x9f\x8d\x89",  // 19 U+1F349
    "\xf0\x9f\x8d\x93",  // 20 U+1F353
    "\xf0\x9f\x8d\x92",  // 21 U+1F352
    "\xf0\x9f\xa5\x91",  // 22 U+1F951
    "\xf0\x9f\x8c\xbd",  // 23 U+1F33D
    "\xf0\x9f\x8c\xbb",  // 24 U+1F33B
    "\xf0\x9f\x8c\xb9",  // 25 U+1F339
    "\xf0\x9f\x8c\xb2",  // 26 U+1F332
    "\xf0\x9f\x8c\xb5",  // 27 U+1F335
    "\xf0\x9f\x8d\x80",  // 28 U+1F340
    "\xf0\x9f\x8d\x81",  // 29 U+1F341
    "\xf0\x9f\x8d\x84",  // 30 U+1F344
    "\xf0\x9f\x8c\x99",  // 31 U+1F319
    "\xe2\x98\x80\xef\xb8\x8f",  // 32 U+2600 U+FE0F
    "\xe2\xad\x90",  // 33 U+2B50
    "\xf0\x9f\x8c\x88",  // 34 U+1F308
    "\xf0\x9f\x94\xa5",  // 35 U+1F525
    "\xf0\x9f\x92\xa7",  // 36 U+1F4A7
    "\xe2\x9d\x84\xef\xb8\x8f",  // 37 U+2744 U+FE0F
    "\xe2\x9a\xa1",  // 38 U+26A1
    "\xf0\x9f\x8c\x8d",  // 39 U+1F30D
    "\xf0\x9f\x9a\x97",  // 40 U+1F697
    "\xf0\x9f\x9a\xb2",  // 41 U+1F6B2
    "\xe2\x9b\xb5",  // 42 U+26F5
    "\xe2\x9c\x88\xef\xb8\x8f",  // 43 U+2708 U+FE0F
    "\xf0\x9f\x9a\x80",  // 44 U+1F680
    "\xf0\x9f\x9a\x82",  // 45 U+1F682
    "\xf0\x9f\x8f\xa0",  // 46 U+1F3E0
    "\xe2\x9b\xba",  // 47 U+26FA
    "\xf0\x9f\x94\x94",  // 48 U+1F514
    "\xf0\x9f\x94\x91",  // 49 U+1F511
    "\xf0\x9f\x94\x92",  // 50 U+1F512
    "\xf0\x9f\x92\xa1",  // 51 U+1F4A1
    "\xf0\x9f\x93\xb7",  // 52 U+1F4F7
    "\xf0\x9f\x8e\xb5",  // 53 U+1F3B5
    "\xf0\x9f\x8e\xb8",  // 54 U+1F3B8
    "\xf0\x9f\x8e\xaf",  // 55 U+1F3AF
    "\xe2\x9a\xbd",  // 56 U+26BD
    "\xf0\x9f\x8f\x80",  // 57 U+1F3C0
    "\xf0\x9f\x8e\xb2",  // 58 U+1F3B2
    "\xf0\x9f\xa7\xa9",  // 59 U+1F9E9
    "\xf0\x9f\x93\x9a",  // 60 U+1F4DA
    "\xe2\x9c\x8f\xef\xb8\x8f",  // 61 U+270F U+FE0F
    "\xf0\x9f\xa7\xad",  // 62 U+1F9ED
    "\xf0\x9f\x92\x8e",  // 63 U+1F48E
};

crypto::Digest32 server_fingerprint(const crypto::Key32& ed25519_public, const crypto::Key32& x25519_public) noexcept {
    crypto::Blake2b hash(32);
    hash.update(crypto::as_bytes(server_fingerprint_label));
    hash.update(ed25519_public);
    hash.update(x25519_public);
    crypto::Digest32 out{};
    hash.final(out);
    return out;
}

std::string fingerprint_text(const crypto::Digest32& d) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) out += ' ';
        out += EMOJI_TABLE[d[i] % 64];
    }
    std::uint32_t n = (std::uint32_t{d[4]} << 24 | std::uint32_t{d[5]} << 16 | std::uint32_t{d[6]} << 8 | d[7]) % 1000000;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03u-%03u", n / 1000, n % 1000);
    out += " \xe2\x80\xa2 ";   // U+2022 BULLET between spaces
    out += digits;
    return out;
}

}  // namespace mirantel
