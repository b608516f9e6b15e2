// linkcoding/coefficients.h -- coding coefficients from a repair key, as in RFC 8681 section 3.6,
// so that both ends derive the same coefficients from a repair packet's key, DT and NSS fields.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mirantel::linkcoding {

inline constexpr std::uint8_t max_density_threshold = 15;  // DT 15: every coefficient non-zero

// Fills coefs[0, count) for `repair_key`, density threshold `dt` and field degree `m` (1 or 8).
// 0 done; -1 when dt > 15, m is neither 1 nor 8, or coefs is null with a non-zero count (nothing
// written). Count 0 writes nothing.
[[nodiscard]] std::int32_t generate_coding_coefficients(std::uint16_t repair_key, std::uint8_t* coefs,
                                                        std::size_t count, std::uint8_t dt, std::uint8_t m) noexcept;

// The same for the four keys repair_key .. repair_key + 3 (modulo 2^16), row r into rows[r];
// the result equals four single calls.
[[nodiscard]] std::int32_t generate_coding_coefficients4(std::uint16_t repair_key, std::uint8_t* const rows[4],
                                                         std::size_t count, std::uint8_t dt, std::uint8_t m) noexcept;

}  // namespace mirantel::linkcoding
