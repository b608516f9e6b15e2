// tests/support/lossy_path.h -- one direction of a simulated link for tests that run coded voice
// with chosen times: a fixed delay and seeded loss, independent or in bursts.
#pragma once

#include <cstdint>
#include <deque>
#include <random>
#include <span>
#include <vector>

namespace mirantel::test {

class LossyPath {
public:
    // `loss`: chance that a packet is dropped; `burst`: chance that a bad spell starts, during
    // which every packet is lost and which goes on with probability 0.6 per packet.
    LossyPath(std::uint32_t seed, double loss, double burst = 0, std::uint64_t delay_us = 20'000)
        : rng_(seed), loss_(loss), burst_(burst), delay_us_(delay_us) {}

    void send(std::span<const std::uint8_t> packet, std::uint64_t now) {
        std::uniform_real_distribution<double> chance(0, 1);
        bad_ = bad_ ? chance(rng_) < 0.6 : chance(rng_) < burst_;
        ++sent_;
        if (bad_ || chance(rng_) < loss_) return;
        queue_.push_back({now + delay_us_, std::vector<std::uint8_t>(packet.begin(), packet.end())});
    }
    void send(const std::uint8_t* p, std::uint32_t n, std::uint64_t now) { send({p, n}, now); }

    // Hands every packet due by `now` to f, oldest first.
    template <class F>
    void deliver(std::uint64_t now, F&& f) {
        while (!queue_.empty() && queue_.front().at <= now) {
            f(queue_.front().bytes);
            queue_.pop_front();
        }
    }

    std::size_t sent() const { return sent_; }

private:
    struct InFlight {
        std::uint64_t at;
        std::vector<std::uint8_t> bytes;
    };
    std::mt19937 rng_;
    double loss_, burst_;
    std::uint64_t delay_us_;
    bool bad_ = false;
    std::size_t sent_ = 0;
    std::deque<InFlight> queue_;
};

}  // namespace mirantel::test
