#include "linkcoding/lazy_handles.h"

namespace mirantel::linkcoding {

RlcReceiver& ReceiverHandle::object() {
    if (!object_) object_ = std::make_unique<RlcReceiver>(settings_);
    return *object_;
}

RlcSender& SenderHandle::object() {
    if (!object_) {
        auto made = std::make_unique<RlcSender>(settings_, stream_id_);
        made->redundancy() = redundancy_;
        object_ = std::move(made);
    }
    return *object_;
}

std::int32_t SenderHandle::set_max_ratio(double ratio) noexcept {
    return object_ ? object_->set_max_ratio(ratio) : redundancy_.set_max_ratio(ratio);
}

void SenderHandle::tick(std::int64_t now) {
    if (object_) {
        object_->tick(now);
        return;
    }
    // A fresh sender has nothing to repair, expire or retransmit; only its ratio evaluation
    // runs, against a loss estimate that has seen no feedback.
    static const LossEstimator no_feedback{};
    redundancy_.update_ratio(now, no_feedback);
}

}  // namespace mirantel::linkcoding
