// tests/support/vectors.h -- published test vectors from tests/vectors (or MIRANTEL_VECTORS_DIR).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirantel::test {

// Parses <vectors dir>/<file>; fails the calling test (and returns null) when unreadable.
nlohmann::json load_vectors(const std::string& file);

// Lower- or upper-case hex to bytes; fails the calling test on odd length or a bad digit.
std::vector<std::uint8_t> unhex(const std::string& hex);
std::string hex(const std::uint8_t* data, std::size_t len);
template <class C>
std::string hex(const C& bytes) { return hex(bytes.data(), bytes.size()); }

}  // namespace mirantel::test
