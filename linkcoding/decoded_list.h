// linkcoding/decoded_list.h -- frames the decoder has completed and the receiver has not taken
// yet, with one byte buffer for all of them and the record and byte limits. One thread only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mirantel::linkcoding {

struct DecodedFrame {
    std::uint32_t esi = 0;  // wire ESI of the frame's first symbol
    std::uint8_t flow = 0;
    bool repaired = false;
    std::size_t offset = 0;  // into the buffer
    std::uint32_t length = 0;
};

inline constexpr std::uint64_t decoded_min_byte_limit = 65536;
inline constexpr std::uint64_t decoded_min_records = 4096;
inline constexpr std::uint64_t decoded_max_records = 1048576;
inline constexpr std::uint64_t decoded_small_limit_records = 1024;  // M when the limit is below 64 KiB
inline constexpr std::uint64_t decoded_bytes_per_record = 64;

class DecodedList {
public:
    // Limits from the memory limit and the window.
    void configure(std::uint64_t memory_limit_bytes, std::uint32_t window_symbols) noexcept;

    std::uint64_t record_limit() const noexcept { return record_limit_; }
    std::uint64_t byte_limit() const noexcept { return byte_limit_; }
    // Whether a frame of `length` more bytes would break a limit.
    bool refuses(std::uint64_t length) const noexcept {
        return frames_.size() >= record_limit_ || bytes_.size() + length > byte_limit_;
    }

    // Appends a frame and returns where to write its `length` bytes. Throws std::bad_alloc.
    std::uint8_t* append(std::uint32_t esi, std::uint8_t flow, bool repaired, std::uint32_t length);

    std::span<const DecodedFrame> frames() const noexcept { return frames_; }
    std::span<const std::uint8_t> bytes_of(const DecodedFrame& f) const noexcept {
        return std::span<const std::uint8_t>(bytes_).subspan(f.offset, f.length);
    }
    std::uint64_t byte_count() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return frames_.empty(); }
    // Empties the list; the buffers keep their capacity.
    void clear() noexcept;

private:
    std::vector<DecodedFrame> frames_;
    std::vector<std::uint8_t> bytes_;
    std::uint64_t record_limit_ = decoded_min_records;
    std::uint64_t byte_limit_ = decoded_min_byte_limit;
};

}  // namespace mirantel::linkcoding
