// tests/support/scripted_random.h -- a random source for engine tests and fuzzers: scripted
// bytes first, then a fixed generator, and a switch that makes it fail. No test framework.
#pragma once

#include <cstdint>
#include <deque>
#include <span>

namespace mirantel::test {

struct ScriptedRandom {
    bool fail = false;
    std::deque<std::uint8_t> script;
    std::uint64_t state = 0x1234;

    bool fill(std::span<std::uint8_t> out) {
        if (fail) return false;
        for (auto& b : out) {
            if (!script.empty()) {
                b = script.front();
                script.pop_front();
            } else {
                state = state * 6364136223846793005ull + 1442695040888963407ull;
                b = static_cast<std::uint8_t>(state >> 56);
            }
        }
        return true;
    }
};

}  // namespace mirantel::test
