// linkcoding/decoder.h -- the repair decoder of one stream: source and repair packets in, whole
// frames out, each once, in the order they complete. It sees only ESIs; streams and packet
// numbers are the receiver's concern. Storage is allocated at the first packet; one thread only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "linkcoding/decoded_list.h"
#include "linkcoding/equations.h"
#include "linkcoding/frame_table.h"
#include "linkcoding/repair_keys.h"
#include "linkcoding/symbol_window.h"

namespace mirantel::linkcoding {

struct DecoderSettings {
    std::uint32_t symbol_size = 0;      // E
    std::uint8_t field_degree = 8;      // m: 1 or 8
    std::uint32_t window_symbols = 0;   // W
    std::uint64_t memory_limit_bytes = 0;
};

inline constexpr std::uint32_t jump_confirmations = 3;
inline constexpr std::size_t jump_remembered = 16;
inline constexpr std::uint32_t jump_far_below_windows = 4;  // a packet this many windows below keeps the candidates
inline constexpr std::size_t min_repair_keys = 1024;

// What one packet did: a status of the flat interface, and whether the packet was held back
// because it would move the window by more than W before the jump is confirmed (then the status
// is 6 and nothing about the packet may be recorded as received).
struct DecodeResult {
    std::int32_t status = 0;
    bool held_for_jump = false;
    constexpr DecodeResult(std::int32_t s, bool held = false) noexcept : status(s), held_for_jump(held) {}  // NOLINT
};

class Decoder {
public:
    // Allocates nothing; the first packet does.
    explicit Decoder(const DecoderSettings& settings) noexcept;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // A source packet's payload: frame bytes, then the first ESI (big-endian).
    // 1 used; 5 used and a lost symbol rebuilt meanwhile; 2 exact duplicate of a delivered frame;
    // 6 stale, or held back while an ESI jump is confirmed; -5 contradicts what is known;
    // -2 the decoded list is full; -1 malformed. Throws std::bad_alloc.
    [[nodiscard]] DecodeResult decode_source(std::uint8_t flow_id, std::span<const std::uint8_t> payload);

    // A repair packet's payload: the 8-byte Repair FEC Payload ID and k repair symbols.
    // 5 a lost symbol rebuilt; 1 an equation added; 3 every symbol redundant; 6 only symbols below
    // the window (or held back for an ESI jump); -7 every symbol contradicted known data;
    // 2 exact duplicate; -5 same header, different symbols; -8 coefficient failure; -2, -1 as
    // for sources. Throws std::bad_alloc.
    [[nodiscard]] DecodeResult decode_repair(std::span<const std::uint8_t> payload);

    // Drops all window state; the decoded list stays.
    void reset() noexcept;

    // Frames completed since the last clear_decoded, in completion order.
    const DecodedList& decoded() const noexcept { return decoded_; }
    DecodedList& decoded() noexcept { return decoded_; }
    void clear_decoded() noexcept { decoded_.clear(); }

    // Whether the window has moved past the wire ESI (its low end is later).
    bool window_past(std::uint32_t wire_esi) const noexcept;

    bool started() const noexcept { return started_; }
    Esi highest() const noexcept { return window_.highest(); }
    Esi low() const noexcept { return window_.low(); }
    std::size_t equation_count() const noexcept { return equations_.size(); }
    // Symbol storage plus equation bytes: what the memory limit caps.
    std::uint64_t limited_bytes() const noexcept { return window_.storage_bytes() + equations_.bytes(); }

private:
    enum class Jump : std::uint8_t { proceed, hold };
    enum class Absorbed : std::uint8_t { rebuilt, added, redundant, below, contradiction };
    struct JumpTriple {
        Esi last;
        std::uint32_t first_wire;
        std::uint32_t kind_key;
        bool operator==(const JumpTriple&) const = default;
    };

    // decoder.cpp
    Esi extend(std::uint32_t wire) const noexcept;
    Jump confirm_jump(Esi a, std::uint32_t first_wire, std::uint32_t kind_key) noexcept;
    void begin(Esi a);
    void advance(Esi a) noexcept;
    void give_up_through(Esi y) noexcept;
    void enforce_memory() noexcept;
    bool same_as_delivered(Esi s, const FrameRecord& record, std::uint8_t flow, std::span<const std::uint8_t> frame);
    Absorbed absorb(Esi f, const std::uint8_t* coefs, std::uint32_t nss, const std::uint8_t* symbol);
    Reduction insert_row(Equation&& e);
    void symbol_known(Esi x, const std::uint8_t* value, bool rebuilt);
    void solve_singletons();
    void note_start(Esi s);
    void settle();

    // frame_discovery.cpp
    void discover();
    void examine(Esi s);
    void continue_at(Esi s);
    bool read_header(Esi s, std::uint8_t& flow, std::uint16_t& length) const noexcept;
    bool all_known(Esi s, std::uint32_t n) const noexcept;
    bool overlaps_covered(Esi s, std::uint32_t n) const noexcept;
    bool padding_zero(Esi s, const FrameRecord& r) const noexcept;
    void deliver_rebuilt(Esi s, FrameRecord& r);
    void copy_block(Esi s, std::size_t from, std::size_t length, std::uint8_t* out) const noexcept;

    DecoderSettings settings_;
    SymbolWindow window_;
    EquationSystem equations_;
    FrameTable frames_;
    RepairKeys repair_keys_;
    DecodedList decoded_;
    bool started_ = false;
    bool rebuilt_ = false;        // a symbol was rebuilt during the current call
    std::uint32_t jump_count_ = 0;
    Esi jump_largest_ = 0;
    std::vector<JumpTriple> jump_seen_;
    std::vector<Esi> newly_known_;           // since the last discovery
    std::vector<std::uint8_t> scratch_;      // one symbol
    std::vector<std::uint8_t> coefs_;        // one coefficient row of up to W
    std::vector<const std::uint8_t*> known_srcs_;
    std::vector<std::uint8_t> known_coefs_;
};

}  // namespace mirantel::linkcoding
