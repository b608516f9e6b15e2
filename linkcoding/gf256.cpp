/*
 * Builds the field's tables on first use: powers of 2 and their logarithms, inverses from those
 * two, then every coefficient's products with low and high nibbles. The split table is computed
 * from the field table, so requesting it first builds both.
 */
#include "linkcoding/gf256.h"

namespace mirantel::linkcoding::gf {

namespace {

FieldTable build_field_table() noexcept {
    FieldTable t{};
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
        t.bytes[i] = static_cast<std::uint8_t>(x);
        t.bytes[512 + x] = static_cast<std::uint8_t>(i);
        x <<= 1;
        // Keeps x within a byte: 0x80 doubles to 0x100, which reduces to 0x1D.
        if (x & 0x100) x ^= primitive_polynomial;
    }
    // exp[i + 255] = exp[i] for i = 0..256 fills 255..511, so exp[log a + log b] needs no reduction.
    for (unsigned i = 255; i < 512; ++i) t.bytes[i] = t.bytes[i - 255];
    t.bytes[512] = 0;  // log 0: never read
    t.bytes[768] = 0;
    // The inverse of 2^k is 2^(255 - k). For a = 2 this reads exp[254] = 0x8E; a = 1 reads
    // exp[255], so the repeated half must be filled already.
    for (unsigned a = 1; a < 256; ++a) t.bytes[768 + a] = t.bytes[255 - t.bytes[512 + a]];
    return t;
}

SplitTable build_split_table(const FieldTable& f) noexcept {
    SplitTable s{};
    for (unsigned c = 1; c < 256; ++c) {
        for (unsigned j = 0; j < 16; ++j) {
            auto product = [&](unsigned v) -> std::uint8_t {
                if (v == 0) return 0;
                return f.bytes[f.bytes[512 + c] + f.bytes[512 + v]];
            };
            s.entry[c].low[j] = product(j);
            s.entry[c].high[j] = product(j << 4);
        }
    }
    return s;
}

}  // namespace

// Function-local statics give the thread-safe one-time initialisation.
const FieldTable& field_table() noexcept {
    static const FieldTable table = build_field_table();
    return table;
}

const SplitTable& split_table() noexcept {
    static const SplitTable table = build_split_table(field_table());
    return table;
}

}  // namespace mirantel::linkcoding::gf
