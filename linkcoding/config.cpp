/*
 * Checks the creation records and copies them into settings with the defaults filled in. Both
 * checks test struct_size first, then the field rules, and build the result in a local copy that
 * is assigned to the output only at the end. A rejected record therefore leaves the caller's
 * settings untouched.
 */
#include "linkcoding/config.h"

namespace mirantel::linkcoding {

namespace {

// Written so that a NaN fails.
bool in_range(double v, double low, double high) noexcept { return v >= low && v <= high; }

bool valid_field_degree(std::uint8_t m) noexcept { return m == 1 || m == 8; }

}  // namespace

std::int32_t check_receiver_config(const RlcReceiverConfig& config, ReceiverSettings& out) noexcept {
    // The other fields have a known layout only if the size matches, so this test must stay ahead
    // of reading them.
    if (config.struct_size != receiver_config_size) return RLC_INVALID;
    ReceiverSettings s;
    s.symbol_size = config.symbol_size;
    s.field_degree = config.field_degree;
    s.flow_id = config.flow_id;
    s.window_symbols = config.window_symbols;
    if (s.symbol_size == 0 || !valid_field_degree(s.field_degree)) return RLC_INVALID;
    if (s.window_symbols < 1 || s.window_symbols > max_receiver_window_symbols) return RLC_INVALID;
    s.feedback_every_packets = config.feedback_every_packets != 0 ? config.feedback_every_packets
                                                                  : default_feedback_every_packets;
    s.feedback_interval_us = config.feedback_interval_us != 0 ? config.feedback_interval_us
                                                              : default_feedback_interval_us;
    s.memory_limit_bytes = config.memory_limit_bytes != 0 ? config.memory_limit_bytes : default_memory_limit_bytes;
    // At most 2 x 65536 x 65535, so no overflow in 64 bits.
    const std::uint64_t two_windows = 2ull * s.window_symbols * s.symbol_size;
    // Runs after the default is applied, so a limit given as 0 can fail too: 65536 symbols of 1200
    // bytes need 157286400 bytes, more than the default 67108864. A limit of exactly two windows
    // passes.
    if (s.memory_limit_bytes < two_windows) return RLC_LIMIT;
    out = s;
    return RLC_OK;
}

std::int32_t check_sender_config(const RlcSenderConfig& config, SenderSettings& out) noexcept {
    if (config.struct_size != sender_config_size) return RLC_INVALID;
    // Unknown flag bits are refused, not ignored, so a caller finds out at creation that an option
    // is not supported.
    if (config.reserved != 0 || (config.flags & ~known_sender_flags) != 0) return RLC_INVALID;
    if (config.symbol_size == 0 || !valid_field_degree(config.field_degree)) return RLC_INVALID;
    if (config.window_symbols < 1 || config.window_symbols > max_sender_window_symbols) return RLC_INVALID;
    if (config.density_threshold > 15) return RLC_INVALID;
    // Both bounds are inclusive. Zero passes for all four fields, but only boost_rtt_fraction
    // turns it into a default below; the two ratios and the spread keep it.
    if (!in_range(config.repair_ratio, 0.0, max_config_ratio) || !in_range(config.repair_spread, 0.0, 1.0) ||
        !in_range(config.boost_ratio, 0.0, max_config_ratio) ||
        !in_range(config.boost_rtt_fraction, 0.0, max_boost_rtt_fraction)) {
        return RLC_INVALID;
    }
    if (config.queue_delay_limit_us < 0) return RLC_INVALID;

    SenderSettings s;
    s.symbol_size = config.symbol_size;
    s.window_symbols = config.window_symbols;
    s.field_degree = config.field_degree;
    s.density_threshold = config.density_threshold;
    s.flow_id = config.flow_id;
    s.flags = config.flags;
    s.stream_id = config.stream_id;
    s.retained_packets = config.retained_packets != 0 ? config.retained_packets : default_retained_packets;
    s.repair_ratio = config.repair_ratio;
    s.repair_spread = config.repair_spread;
    s.boost_ratio = config.boost_ratio;
    s.boost_rtt_fraction = config.boost_rtt_fraction != 0.0 ? config.boost_rtt_fraction : default_boost_rtt_fraction;
    s.initial_rtt_us = config.initial_rtt_us != 0 ? config.initial_rtt_us : default_initial_rtt_us;
    // Zero stays zero here, unlike the times before and after it, where it selects a default.
    s.queue_delay_limit_us = config.queue_delay_limit_us;
    s.min_rtt_window_us = config.min_rtt_window_us != 0 ? config.min_rtt_window_us : default_min_rtt_window_us;
    out = s;
    return RLC_OK;
}

}  // namespace mirantel::linkcoding
