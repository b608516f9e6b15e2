// linkcoding/lazy_handles.h -- what a handle of the flat interface points at: a small tagged
// shell with the object's settings, whose working object (decoder, window, queues, estimators)
// is made at the first input that gives it something to hold. A server keeps a pair for every
// idle session, so an idle pair must cost a few hundred bytes, not several kilobytes.
//
// Until then every entry point answers exactly as a fresh object would: no frame, no feedback,
// no packet. The one thing a sender's tick changes in a fresh object, the ratio evaluation
// clock, lives in the shell and moves into the object when it is made, with the bound that
// set_max_ratio gave.
#pragma once

#include <cstdint>
#include <memory>

#include "linkcoding/config.h"
#include "linkcoding/handle.h"
#include "linkcoding/loss_estimator.h"
#include "linkcoding/receiver.h"
#include "linkcoding/redundancy.h"
#include "linkcoding/sender.h"

namespace mirantel::linkcoding {

class ReceiverHandle : public TaggedObject {
public:
    static constexpr std::uint32_t tag_value = receiver_tag;

    explicit ReceiverHandle(const ReceiverSettings& settings) noexcept
        : TaggedObject{tag_value}, settings_(settings) {}

    const ReceiverSettings& settings() const noexcept { return settings_; }
    // The working object, or null while nothing was received.
    RlcReceiver* existing() noexcept { return object_.get(); }
    // The working object, made now if need be. Throws std::bad_alloc.
    RlcReceiver& object();

private:
    ReceiverSettings settings_;
    std::unique_ptr<RlcReceiver> object_;
};

class SenderHandle : public TaggedObject {
public:
    static constexpr std::uint32_t tag_value = sender_tag;

    SenderHandle(const SenderSettings& settings, std::uint32_t stream_id) noexcept
        : TaggedObject{tag_value}, settings_(settings), stream_id_(stream_id), redundancy_(settings) {}

    const SenderSettings& settings() const noexcept { return settings_; }
    std::uint32_t stream_id() const noexcept { return stream_id_; }
    // The working object, or null while nothing was sent and no feedback came.
    RlcSender* existing() noexcept { return object_.get(); }
    // The working object, made now if need be. Throws std::bad_alloc.
    RlcSender& object();

    // As RlcSender's, on the shell while there is no working object.
    [[nodiscard]] std::int32_t set_max_ratio(double ratio) noexcept;
    void tick(std::int64_t now);

private:
    SenderSettings settings_;
    std::uint32_t stream_id_;
    RedundancyControl redundancy_;   // until the object exists
    std::unique_ptr<RlcSender> object_;
};

}  // namespace mirantel::linkcoding
