// testkit/partial_messages.h -- what a client that wants to pin the server's memory sends: the
// most partial control messages one session may hold (four, of the largest size), each one
// fragment short of complete, so the server keeps all of it until the messages expire.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "proto/fragment.h"
#include "testkit/voice_peer.h"

namespace mirantel::test {

// Fragments one session sends to hold four partial messages: 4 x 35 of 1100 bytes.
inline constexpr std::size_t partial_fragments_per_session = max_partial_messages * (max_fragments - 1);

// Sends them from `peer`, with message ids first_id .. first_id + 3. Returns how many it sent.
inline std::size_t send_partial_messages(VoicePeer& peer, std::uint32_t first_id = 1) {
    std::vector<std::uint8_t> fragment(fragment_header_len + fragment_data_max, 0x5A);
    fragment[0] = fragment_marker;
    fragment[6] = static_cast<std::uint8_t>(max_fragments);
    std::size_t sent = 0;
    for (std::uint32_t id = first_id; id < first_id + max_partial_messages; ++id) {
        store_be32(fragment.data() + 1, id);
        for (std::size_t index = 0; index + 1 < max_fragments; ++index) {
            fragment[5] = static_cast<std::uint8_t>(index);
            peer.seal_and_send(OuterType::Control, fragment);
            ++sent;
        }
    }
    return sent;
}

// The resident memory of process `pid` in KB (VmRSS of /proc/<pid>/status, Linux only), or -1.
inline long resident_kb(long pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

}  // namespace mirantel::test
