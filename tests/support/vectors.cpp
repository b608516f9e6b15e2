/*
 * Loads JSON test data and converts between hex text and bytes; an unopenable file or malformed
 * hex records a non-fatal test failure, so the caller continues with a null or empty result.
 */
#include "tests/support/vectors.h"

#include <fstream>

#include <gtest/gtest.h>

namespace mirantel::test {

nlohmann::json load_vectors(const std::string& file) {
    std::ifstream in(std::string(MIRANTEL_VECTORS_DIR) + "/" + file);
    if (!in) {
        ADD_FAILURE() << "cannot open vector file " << file;
        return nullptr;
    }
    return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

std::vector<std::uint8_t> unhex(const std::string& text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    // An even length keeps text[i + 1] in range below; empty text passes and gives no bytes.
    if (text.size() % 2 != 0) {
        ADD_FAILURE() << "odd hex length: " << text;
        return out;
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) {
            ADD_FAILURE() << "bad hex: " << text;
            // Drops bytes already decoded, so no partial result escapes.
            return {};
        }
        // "4f" gives hi 4 and lo 15, hence 64 + 15 = 79.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::string hex(const std::uint8_t* data, std::size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (std::size_t i = 0; i < len; ++i) {
        // High nibble first, matching unhex.
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

}  // namespace mirantel::test
