// tests/support/link_configs.h -- the link coding records the engine's voice path uses (112-byte
// symbols in GF(2^8), a 16-symbol decoding window), shared by the link coding tests and benchmarks.
#pragma once

#include "linkcoding/rlc.h"

namespace mirantel::test {

inline RlcReceiverConfig engine_receiver_config() {
    RlcReceiverConfig c{};
    c.struct_size = 32;
    c.symbol_size = 112;
    c.field_degree = 8;
    c.flow_id = 1;
    c.window_symbols = 16;
    c.feedback_every_packets = 2;
    c.feedback_interval_us = 80000;
    c.memory_limit_bytes = 65536;
    return c;
}

inline RlcSenderConfig engine_sender_config() {
    RlcSenderConfig c{};
    c.struct_size = 80;
    c.symbol_size = 112;
    c.window_symbols = 8;
    c.field_degree = 8;
    c.density_threshold = 15;
    c.flow_id = 1;
    c.flags = RLC_FLAG_RETRANSMIT | RLC_FLAG_ADAPTIVE_RATIO;
    c.retained_packets = 256;
    c.repair_ratio = 0.2;
    c.repair_spread = 0.5;
    c.initial_rtt_us = 80000;
    c.min_rtt_window_us = 10000000;
    return c;
}

}  // namespace mirantel::test
