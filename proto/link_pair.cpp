/*
 * Owns one receiver handle and one sender handle of the link coding library as a unit. create()
 * returns a pair only when both exist and the sender has its repair ratio; moves hand the handles
 * on, and release() destroys them.
 */
#include "proto/link_pair.h"

#include <utility>

#include "linkcoding/rlc.h"
#include "proto/voice_link.h"

namespace mirantel {

// The records are the voice path's own, shared with the clients' mirror-image objects.
std::optional<LinkPair> LinkPair::create(std::uint8_t mode) noexcept {
    const RlcReceiverConfig rc = voice_receiver_config(mode);
    void* receiver = nullptr;
    if (rlc_receiver_create(&rc, &receiver) != RLC_OK) return std::nullopt;
    const RlcSenderConfig sc = voice_sender_config(mode);
    void* sender = nullptr;
    // Until the LinkPair is built no destructor guards the handles, so each failure path must
    // destroy what exists so far.
    if (rlc_sender_create(&sc, &sender) != RLC_OK) {
        rlc_receiver_destroy(receiver);
        return std::nullopt;
    }
    if (rlc_sender_set_max_ratio(sender, voice_max_repair_ratio) != RLC_OK) {
        rlc_receiver_destroy(receiver);
        rlc_sender_destroy(sender);
        return std::nullopt;
    }
    return LinkPair(receiver, sender, mode);
}

LinkPair::LinkPair(LinkPair&& other) noexcept
    : receiver_(std::exchange(other.receiver_, nullptr)),
      sender_(std::exchange(other.sender_, nullptr)),
      mode_(other.mode_) {}

LinkPair& LinkPair::operator=(LinkPair&& other) noexcept {
    if (this != &other) {
        // Frees this object's own handles before they are overwritten; without the self-check
        // above, a self-assignment would destroy the pair.
        release();
        receiver_ = std::exchange(other.receiver_, nullptr);
        sender_ = std::exchange(other.sender_, nullptr);
        mode_ = other.mode_;
    }
    return *this;
}

LinkPair::~LinkPair() { release(); }

void LinkPair::release() noexcept {
    // Receiver first, then sender; both ignore a null handle.
    rlc_receiver_destroy(std::exchange(receiver_, nullptr));
    rlc_sender_destroy(std::exchange(sender_, nullptr));
}

}  // namespace mirantel
