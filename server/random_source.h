// server/random_source.h -- where the engine and its parts draw random bytes from (the engine is
// given one at creation so tests can script it).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace mirantel {

// Fills the span with cryptographically random bytes; false when the source failed.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;

}  // namespace mirantel
