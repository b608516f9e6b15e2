// client/loss_model.h -- simulated loss for the bench: every datagram a client sends or
// receives is dropped at random (independently), or in bursts (a two-state Gilbert-Elliott
// chain with the same average loss and a chosen mean burst length). One thread per object.
#pragma once

#include <cstdint>
#include <random>

#include "client/connection.h"

namespace mirantel::client {

class LossModel final : public Connection::LossModel {
public:
    // `loss` is the average share of datagrams dropped (0..1); `mean_burst` > 1 makes the losses
    // come in runs of that mean length.
    LossModel(double loss, double mean_burst, std::uint64_t seed);
    bool drop() override;
    std::uint64_t dropped() const noexcept { return dropped_; }
    std::uint64_t seen() const noexcept { return seen_; }

private:
    double loss_;
    double to_bad_ = 0, to_good_ = 1;   // bursty chain: P(good -> bad), P(bad -> good)
    bool bursty_ = false;
    bool bad_ = false;
    std::mt19937_64 rng_;
    std::uniform_real_distribution<double> uniform_{0.0, 1.0};
    std::uint64_t dropped_ = 0, seen_ = 0;
};

}  // namespace mirantel::client
