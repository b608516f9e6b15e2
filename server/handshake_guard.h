// server/handshake_guard.h -- two cheap checks that keep HandshakeInit floods from buying
// Diffie-Hellman work: a memory of recently admitted inits (so a byte-identical replay is
// refused at the cost of a table lookup) and a meter of the inits that ask for Diffie-Hellman
// work (above its rate the server demands cookies, which a spoofed sender cannot answer). Both are fixed in size and take the engine clock; one thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "proto/cookie.h"

namespace mirantel {

// The MAC1 of every admitted init, for as long as the timestamp rule would refuse the same
// bytes again (600 s), in a fixed set-associative table. A full bucket forgets its oldest
// entry: a forgotten replay is then refused by the timestamp rule, after the Diffie-Hellman
// work the handshake load meter accounts for.
class RecentInitFilter {
public:
    static constexpr std::size_t bucket_count = 8192;
    static constexpr std::size_t ways = 4;
    static constexpr std::int64_t memory_us = 600'000'000;

    explicit RecentInitFilter(std::uint64_t seed);

    // True when an init with this MAC1 was admitted less than 600 s before `now`.
    [[nodiscard]] bool seen(const Mac& mac1, std::int64_t now) const noexcept;
    // Remembers an admitted init.
    void record(const Mac& mac1, std::int64_t now) noexcept;

private:
    struct Slot {
        Mac mac1{};
        bool used = false;
        std::int64_t at = 0;
    };
    std::size_t bucket_of(const Mac& mac1) const noexcept;
    bool live(const Slot& s, std::int64_t now) const noexcept;

    std::uint64_t seed_;
    std::vector<Slot> slots_;   // bucket_count * ways, allocated once
};

// A token bucket over the inits that ask for Diffie-Hellman work (right MAC1, not a replay
// seen before), whether they get it or not: `per_second` of them fit into any second (with a
// burst of as many); beyond that the server is under load, and stays so until a second has
// passed since the rate was last exceeded. Counting demand rather than the handshakes let
// through keeps a flood from reopening the gate every time the bucket refills.
// `per_second` 0 means never under load.
class HandshakeLoadMeter {
public:
    static constexpr std::int64_t hold_us = 1'000'000;

    explicit HandshakeLoadMeter(std::uint64_t per_second) noexcept;

    // Whether the rate is exceeded at `now`, or was less than a second ago.
    [[nodiscard]] bool under_load(std::int64_t now) noexcept;
    // One more init asked for Diffie-Hellman work.
    void note_init(std::int64_t now) noexcept;

private:
    void refill(std::int64_t now) noexcept;

    std::int64_t per_second_;
    std::int64_t credit_;       // handshakes x 1e6 (so a microsecond of refill is per_second_)
    std::int64_t last_ = 0;
    bool started_ = false;
    std::int64_t tripped_at_ = 0;
    bool tripped_ = false;
};

}  // namespace mirantel
