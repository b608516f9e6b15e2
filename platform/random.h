// platform/random.h -- randomness from the operating system. Thread-safe.
#pragma once

#include <cstdint>
#include <span>

#include "platform/result.h"

namespace mirantel::platform {

// Fills `out` from the OS cryptographic random source. A failure is returned, never an abort.
Status os_random(std::span<std::uint8_t> out) noexcept;

// A nondeterministic 32-bit value (the C++ random device), for identifiers that must differ
// between objects and runs but need not be secret (the coding stream id). Never fails: without
// a device it falls back to a per-process counter, which the caller mixes with the clock.
std::uint32_t nondeterministic_u32() noexcept;

}  // namespace mirantel::platform
