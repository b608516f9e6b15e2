// server/outcome.h -- what the engine decided about the content of one authentic packet. The
// parts that handle content return it; the facade alone turns it into counts and the packet's
// verdict, so a counter follows from a decision and never the other way round.
#pragma once

#include <cstdint>

#include "proto/wire.h"

namespace mirantel {

struct [[nodiscard]] Outcome {
    enum class Kind : std::uint8_t {
        accepted,   // taken (or ignored on purpose: a type only the server sends, voice off the floor)
        refused,    // against the rules; counted in rejected_packets when `counted`
        limited,    // dropped at a limit (rooms, per address); counted in limit_drops
    };
    Kind kind = Kind::accepted;
    ProtocolErrorKind cause = ProtocolErrorKind::InvalidWire;   // refused
    bool counted = true;                                         // refused

    static constexpr Outcome accepted() noexcept { return {}; }
    static constexpr Outcome refused(ProtocolErrorKind cause = ProtocolErrorKind::InvalidWire,
                                     bool counted = true) noexcept {
        return {Kind::refused, cause, counted};
    }
    static constexpr Outcome limited() noexcept { return {Kind::limited, ProtocolErrorKind::InvalidWire, true}; }
};

}  // namespace mirantel
