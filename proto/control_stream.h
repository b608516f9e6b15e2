// proto/control_stream.h -- the control messages of one session, both ways: outgoing messages
// get a fresh message id each and are cut into Control plaintexts; incoming plaintexts are put
// back together and decoded. The server keeps one per session, a client one per connection.
// No sealing here: the caller seals each plaintext as outer type Control. One thread only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "proto/control.h"
#include "proto/fragment.h"
#include "proto/wire.h"

namespace mirantel {

// What one received Control plaintext came to.
struct ControlReceived {
    enum class Kind : std::uint8_t { incomplete, message, error };
    Kind kind = Kind::incomplete;
    ControlMessage message;   // Kind::message
    ProtocolError error;      // Kind::error: of reassembly or of decoding
    bool evicted = false;     // another partial message was dropped for room (Reassembled::evicted)
};

class ControlStream {
public:
    using Plaintexts = std::vector<std::vector<std::uint8_t>>;

    // `first_msg_id` 0 starts at 1.
    explicit ControlStream(std::uint32_t first_msg_id = 1) noexcept : next_msg_id_(first_msg_id == 0 ? 1 : first_msg_id) {}

    // Encodes `message`, then cuts it under the next message id (advanced by one, skipping 0;
    // taken even when the message fits one packet or cannot be cut). A message that cannot be
    // encoded takes no id. Errors: those of encode_control and fragment_control.
    ProtoResult<Plaintexts> cut(const ControlMessage& message);
    // The same for a message already encoded (encode once, send to many sessions).
    ProtoResult<Plaintexts> cut_encoded(std::span<const std::uint8_t> payload);

    // Takes the plaintext of one authentic Control packet.
    ControlReceived receive(std::span<const std::uint8_t> plaintext, std::int64_t now);

    std::uint32_t next_msg_id() const noexcept { return next_msg_id_; }
    const Reassembly& reassembly() const noexcept { return rx_; }
    // Incoming fragments go to `shared` (the server's store for every session) from now on.
    void share_reassembly(ReassemblyBudget& shared) noexcept { rx_.share_budget(shared); }

private:
    std::uint32_t take_msg_id() noexcept;

    std::uint32_t next_msg_id_ = 1;   // never 0
    Reassembly rx_;
};

}  // namespace mirantel
