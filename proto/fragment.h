// proto/fragment.h -- control messages longer than one packet: cutting a payload into fragments
// and putting the fragments received on one session back together.
//
// A fragment is a Control plaintext: 0xFE, message id (u32), index (u8, 0-based), total (u8),
// then 1..1100 data bytes. A payload that fits in 1100 bytes travels whole.
// Reassembly is one object per session; one thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "proto/reassembly_budget.h"
#include "proto/wire.h"

namespace mirantel {

inline constexpr std::uint8_t fragment_marker = 0xFE;
inline constexpr std::size_t fragment_header_len = 7;
inline constexpr std::size_t fragment_data_max = 1100;     // also the largest unfragmented payload
inline constexpr std::size_t min_fragments = 2;
inline constexpr std::size_t max_fragments = 36;
inline constexpr std::size_t max_control_len = max_fragments * fragment_data_max;   // 39600
inline constexpr std::size_t max_partial_messages = 4;                            // per session
inline constexpr std::int64_t partial_lifetime_us = 10'000'000;                     // 10 s
static_assert(fragment_header_len + fragment_data_max <= max_transport_plaintext);

// The plaintexts that carry `payload` under message id `msg_id`: the payload itself when it
// has at most 1100 bytes, else ceil(len / 1100) fragments of 1100 data bytes (the last may be
// shorter). Errors (InvalidInput): "invalid control payload framing" (empty, or starting with
// 0xFE), "control payload exceeds fragment cap" (more than 39600 bytes).
ProtoResult<std::vector<std::vector<std::uint8_t>>> fragment_control(std::uint32_t msg_id,
                                                                     std::span<const std::uint8_t> payload);

// What one Control plaintext came to: nothing yet (a fragment of a message still incomplete),
// a whole message, or an error.
struct Reassembled {
    enum class Kind : std::uint8_t { incomplete, message, error };
    Kind kind = Kind::incomplete;
    std::span<const std::uint8_t> message;   // Kind::message: the payload, valid until the next take
    ProtocolError error;                      // Kind::error
    // The shared store was full: a partial message (of the session holding the most) was
    // dropped to keep this fragment.
    bool evicted = false;

    static Reassembled incomplete() noexcept { return {}; }
    static Reassembled whole(std::span<const std::uint8_t> bytes) noexcept { return {Kind::message, bytes, {}}; }
    static Reassembled failed(ProtocolError e) noexcept { return {Kind::error, {}, e}; }
};

// The control messages a session is putting back together: at most 4, each dropped 10 s after
// its first fragment, so one peer can make us hold at most 4 x 36 x 1100 bytes. The fragments
// live in a ReassemblyBudget: the server's sessions share one, which caps them all together and
// may take a session's oldest partial message for another's fragment; a reassembly given none
// has one of its own, sized for it alone.
class Reassembly {
public:
    explicit Reassembly(ReassemblyBudget* shared = nullptr) noexcept : budget_(shared) {}
    ~Reassembly();
    Reassembly(Reassembly&& other) noexcept;
    Reassembly& operator=(Reassembly&& other) noexcept;

    // Keeps fragments in `shared` from now on; whatever was held is dropped.
    void share_budget(ReassemblyBudget& shared) noexcept;

    // Takes the plaintext of one authentic Control packet. A message is `plaintext` itself when
    // it is not a fragment, or the reassembled bytes. Errors (InvalidWire): "empty control
    // payload", "bad control fragment length" (not 8..1107 bytes), "bad control fragment
    // index/total" (total outside 2..36 or index not below it), "mismatched fragment total",
    // "conflicting duplicate control fragment"; (InvalidInput) "no memory for control
    // fragment" when the system refuses the store a page. An error leaves the entries in place; nothing here ends the session.
    Reassembled take(std::span<const std::uint8_t> plaintext, std::int64_t now);

    std::size_t partial_count() const noexcept { return partial_.size(); }
    // Bytes held for fragments (slot data and slot bookkeeping), for accounting and tests.
    std::size_t held_bytes() const noexcept;

private:
    friend class ReassemblyBudget;

    struct Part {
        ReassemblyBudget::Slot slot;
        std::uint16_t length = 0;   // 0: not received
    };
    struct PartialMessage {
        std::vector<Part> parts;   // `total` of them
        std::size_t received = 0;
        std::int64_t first_seen = 0;
    };
    using Partials = std::map<std::uint32_t, PartialMessage>;   // by message id

    ReassemblyBudget& budget();
    void release(Partials::iterator it) noexcept;
    void release_all() noexcept;
    void expire(std::int64_t now);
    void make_room();
    void drop_oldest() noexcept;   // the budget's way to take room back
    Reassembled assemble(Partials::iterator it);

    ReassemblyBudget* budget_ = nullptr;
    std::unique_ptr<ReassemblyBudget> own_;   // when no shared budget was given
    std::size_t held_slots_ = 0;              // kept by the budget
    Partials partial_;
    std::vector<std::uint8_t> assembled_;     // the last complete message
};

}  // namespace mirantel
