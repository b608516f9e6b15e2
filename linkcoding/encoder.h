// linkcoding/encoder.h -- the sender's encoding window: frames in, source packet bodies and
// repair packet bodies out. Allocates once in configure(); encoding and repairs reuse it.
// One thread only.
#pragma once

#include <cstdint>
#include <vector>

namespace mirantel::linkcoding {

struct EncoderSettings {
    std::uint16_t symbol_size = 0;      // E
    std::uint16_t window_symbols = 0;   // W, 1 to 4095
    std::uint8_t field_degree = 8;      // 1 = GF(2), 8 = GF(2^8)
    std::uint8_t density_threshold = 15;
    // Internal starting values; a sender always starts both at 0.
    std::uint32_t first_esi = 0;
    std::uint16_t first_repair_key = 0;
};

struct SymbolMeta {
    std::uint32_t esi = 0;
    std::uint32_t frame_index = 0;  // sequence number of the frame the symbol belongs to
    std::int64_t deadline = 0;      // the frame's deadline, µs
};

class EncodingWindow {
public:
    // Unconfigured: every operation returns -9.
    EncodingWindow() = default;

    // Sets the window up, empty, at the settings' first ESI and repair key, frame index 0.
    // Throws std::bad_alloc.
    void configure(const EncoderSettings& settings);
    bool configured() const noexcept { return !store_.empty(); }

    // Whether encode_frame would take this frame: 0; -9 unconfigured; -1 frame null with a
    // non-zero length, or longer than 65535 bytes; -2 more than window_symbols symbols.
    [[nodiscard]] std::int32_t check_frame(const std::uint8_t* frame, std::uint32_t length) const noexcept;

    // Writes the frame, behind its 3-byte prefix (flow byte, 16-bit length), into the next
    // symbols, evicting the oldest whole frames for room, and sets body_out to the source
    // packet body: the frame followed by its first ESI (big-endian).
    // 0; -9 unconfigured; -1 frame null with a non-zero length, or longer than 65535 bytes;
    // -2 the frame needs more than window_symbols symbols. On failure nothing changes.
    // Throws std::bad_alloc (from body_out only, before any change).
    [[nodiscard]] std::int32_t encode_frame(std::uint8_t flow_id, const std::uint8_t* frame, std::uint32_t length,
                                            std::int64_t deadline, std::vector<std::uint8_t>& body_out);

    // Sets out to a repair packet body: the 8-byte Repair FEC Payload ID, then k repair symbols
    // over the whole window (keys repair_key .. repair_key + k - 1).
    // 0; -9 window empty or unconfigured; -1 k is 0 or the body would not fit a 32-bit length;
    // the coefficient generator's -1 (key unchanged). Throws std::bad_alloc (from out only).
    [[nodiscard]] std::int32_t make_repair(std::uint32_t k, std::vector<std::uint8_t>& out);

    // Drops, oldest first, every symbol whose deadline is at or before `limit`.
    void expire_window(std::int64_t limit) noexcept;

    std::uint32_t count() const noexcept { return count_; }
    std::uint32_t next_esi() const noexcept { return next_esi_; }
    std::uint32_t next_frame_index() const noexcept { return next_frame_index_; }
    std::uint16_t repair_key() const noexcept { return repair_key_; }
    const EncoderSettings& settings() const noexcept { return settings_; }

    // The i-th symbol of the window in ESI order (i < count()).
    const std::uint8_t* symbol(std::uint32_t i) const noexcept;
    const SymbolMeta& meta(std::uint32_t i) const noexcept;

private:
    std::uint32_t slot(std::uint32_t i) const noexcept { return (head_ + i) % settings_.window_symbols; }
    void evict_oldest_frame() noexcept;
    void write_symbols(std::uint8_t flow_id, const std::uint8_t* frame, std::uint32_t length, std::uint32_t symbols,
                       std::int64_t deadline) noexcept;
    void gather_window() noexcept;
    std::int32_t make_gf2_symbols(std::uint16_t key, std::uint32_t k, std::uint8_t* symbols) noexcept;
    std::int32_t make_gf256_symbols(std::uint16_t key, std::uint32_t k, std::uint8_t* symbols) noexcept;

    EncoderSettings settings_;
    std::vector<std::uint8_t> store_;            // window_symbols x symbol_size, a ring of slots
    std::vector<SymbolMeta> meta_;               // one per slot
    std::vector<std::uint8_t> coefficients_;     // 4 rows of window_symbols
    std::vector<const std::uint8_t*> ordered_;   // the window in ESI order
    std::vector<const std::uint8_t*> selected_;  // the sources of one GF(2) repair symbol
    std::uint32_t head_ = 0;
    std::uint32_t count_ = 0;
    std::uint32_t next_esi_ = 0;
    std::uint32_t next_frame_index_ = 0;
    std::uint16_t repair_key_ = 0;
};

}  // namespace mirantel::linkcoding
