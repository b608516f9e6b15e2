// server/outbox.h -- the control messages (and liveness probes) a part of the engine wants sent,
// in order, each with the sessions it goes to. A message is encoded once when it is posted (one
// that cannot be encoded is not sent); the engine seals it to every listed session that still
// exists and queues the packets.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "proto/control.h"

namespace mirantel {

struct Letter {
    std::vector<std::uint32_t> to;      // session ids, in sending order
    std::vector<std::uint8_t> payload;  // the encoded control message
    bool probe = false;                 // instead: a liveness probe (a Keepalive with its payload)
};

class Outbox {
public:
    void send(std::uint32_t to, const ControlMessage& message) { send(std::vector<std::uint32_t>{to}, message); }
    void send(std::vector<std::uint32_t> to, const ControlMessage& message) {
        auto payload = encode_control(message);
        if (payload) letters_.push_back({std::move(to), std::move(*payload), false});
    }
    void probe(std::uint32_t to) { letters_.push_back({{to}, {}, true}); }

    std::span<const Letter> letters() const noexcept { return letters_; }

private:
    std::vector<Letter> letters_;
};

}  // namespace mirantel
