// platform/random.h -- randomness from the operating system. Thread-safe.
#pragma once

#include <cstdint>
#include <span>

#include "platform/result.h"

namespace mirantel::platform {

// Fills `out` from the OS cryptographic random source. A failure is returned, never an abort.
Status os_random(std::span<std::uint8_t> out) noexcept;

// A nondeterministic 64-bit value mixed with the high-resolution clock, for identifiers that
// must differ between objects and runs but need not be secret (the coding stream id).
std::uint64_t nondeterministic_u64() noexcept;

}  // namespace mirantel::platform
