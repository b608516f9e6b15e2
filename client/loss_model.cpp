#include "client/loss_model.h"

#include <algorithm>

namespace mirantel::client {

LossModel::LossModel(double loss, double mean_burst, std::uint64_t seed) : loss_(std::clamp(loss, 0.0, 1.0)), rng_(seed) {
    if (mean_burst > 1.0 && loss_ > 0.0 && loss_ < 1.0) {
        // In the bad state every datagram is lost; the chain stays there for `mean_burst` on
        // average, and enters it often enough that the long-run loss is `loss`.
        bursty_ = true;
        to_good_ = 1.0 / mean_burst;
        to_bad_ = loss_ * to_good_ / (1.0 - loss_);
    }
}

bool LossModel::drop() {
    ++seen_;
    bool lost;
    if (bursty_) {
        bad_ = bad_ ? uniform_(rng_) >= to_good_ : uniform_(rng_) < to_bad_;
        lost = bad_;
    } else {
        lost = uniform_(rng_) < loss_;
    }
    dropped_ += lost ? 1 : 0;
    return lost;
}

}  // namespace mirantel::client
