// linkcoding/config.h -- checking the creation records and filling in their defaults.
#pragma once

#include <cstdint>

#include "linkcoding/rlc.h"

namespace mirantel::linkcoding {

// Receiver record rules.
inline constexpr std::uint32_t receiver_config_size = 32;
inline constexpr std::uint32_t max_receiver_window_symbols = 65536;
inline constexpr std::uint32_t default_feedback_every_packets = 32;
inline constexpr std::uint64_t default_feedback_interval_us = 10000;
inline constexpr std::uint64_t default_memory_limit_bytes = 67108864;

// Sender record rules.
inline constexpr std::uint32_t sender_config_size = 80;
inline constexpr std::uint16_t max_sender_window_symbols = 4095;
inline constexpr std::uint8_t known_sender_flags = RLC_FLAG_RETRANSMIT | RLC_FLAG_ADAPTIVE_RATIO |
                                                   RLC_FLAG_DROP_REPAIR_ON_QUEUE_DELAY;
inline constexpr std::uint32_t default_retained_packets = 8192;
inline constexpr double max_config_ratio = 8.0;
inline constexpr double max_boost_rtt_fraction = 100.0;
inline constexpr double default_boost_rtt_fraction = 0.3;
inline constexpr std::uint64_t default_initial_rtt_us = 100000;
inline constexpr std::uint64_t default_min_rtt_window_us = 10000000;

// The receiver record with every "0 means" default applied.
struct ReceiverSettings {
    std::uint16_t symbol_size = 0;
    std::uint8_t field_degree = 0;
    std::uint8_t flow_id = 0;
    std::uint32_t window_symbols = 0;
    std::uint32_t feedback_every_packets = 0;
    std::uint64_t feedback_interval_us = 0;
    std::uint64_t memory_limit_bytes = 0;
};

// The sender record with every default applied.
struct SenderSettings {
    std::uint16_t symbol_size = 0;
    std::uint16_t window_symbols = 0;
    std::uint8_t field_degree = 0;
    std::uint8_t density_threshold = 0;
    std::uint8_t flow_id = 0;
    std::uint8_t flags = 0;
    std::uint32_t stream_id = 0;  // 0: draw one at creation
    std::uint32_t retained_packets = 0;
    double repair_ratio = 0;
    double repair_spread = 0;
    double boost_ratio = 0;
    double boost_rtt_fraction = 0;
    std::uint64_t initial_rtt_us = 0;
    std::int64_t queue_delay_limit_us = 0;
    std::uint64_t min_rtt_window_us = 0;

    bool retransmit() const noexcept { return (flags & RLC_FLAG_RETRANSMIT) != 0; }
    bool adaptive_ratio() const noexcept { return (flags & RLC_FLAG_ADAPTIVE_RATIO) != 0; }
    bool drop_repair_on_queue_delay() const noexcept { return (flags & RLC_FLAG_DROP_REPAIR_ON_QUEUE_DELAY) != 0; }
};

// 0 and `out` filled; -1 when struct_size is not 32 or a field breaks its rule; -2 when the
// memory limit is below 2 x window_symbols x symbol_size. Reads no field past struct_size
// unless struct_size is right.
[[nodiscard]] std::int32_t check_receiver_config(const RlcReceiverConfig& config, ReceiverSettings& out) noexcept;

// 0 and `out` filled; -1 when struct_size is not 80, reserved is not 0, flags has bits 3 to 7
// set or a field is outside its rule (a NaN fails every range test).
[[nodiscard]] std::int32_t check_sender_config(const RlcSenderConfig& config, SenderSettings& out) noexcept;

}  // namespace mirantel::linkcoding
