// linkcoding/receiver.h -- the RlcReceiver object. One thread only.
#pragma once

#include "linkcoding/config.h"
#include "linkcoding/handle.h"

namespace mirantel::linkcoding {

class RlcReceiver : public TaggedObject {
public:
    static constexpr std::uint32_t tag_value = receiver_tag;

    // The decoder's storage is allocated at the first packet, not here.
    explicit RlcReceiver(const ReceiverSettings& settings) noexcept : TaggedObject{tag_value}, settings_(settings) {}

    const ReceiverSettings& settings() const noexcept { return settings_; }

private:
    ReceiverSettings settings_;
};

}  // namespace mirantel::linkcoding
