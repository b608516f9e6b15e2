#include "server/tls_admission.h"

#include <algorithm>

#include "server/limit_key.h"

namespace mirantel {
namespace {

constexpr std::uint64_t unit = 1'000'000;            // one connection in bucket units
constexpr std::int64_t sweep_interval_us = 1'000'000;   // a full table is swept at most this often

}  // namespace

void TlsAdmission::refill(Bucket& b, std::uint64_t rate, std::uint64_t burst, std::int64_t now) noexcept {
    const std::uint64_t cap = burst * unit;
    if (now > b.last_us) {
        // `rate` connections per second is `rate` units per microsecond; a long pause fills the
        // bucket without multiplying (no overflow).
        const std::uint64_t elapsed = static_cast<std::uint64_t>(now - b.last_us);
        b.tokens = elapsed > cap / rate ? cap : std::min(cap, b.tokens + elapsed * rate);
        b.last_us = now;
    }
}

bool TlsAdmission::full(const Bucket& b, std::uint64_t rate, std::uint64_t burst, std::int64_t now) noexcept {
    Bucket copy = b;
    refill(copy, rate, burst, now);
    return copy.tokens >= burst * unit;
}

TlsAdmission::Bucket* TlsAdmission::address_bucket(const IpAddress& key, std::int64_t now) {
    if (auto it = addresses_.find(key); it != addresses_.end()) return &it->second;
    if (addresses_.size() >= tls_admission_addresses && (!swept_ || now - last_sweep_us_ >= sweep_interval_us)) {
        // A refilled bucket says no more than a new one would: forget those.
        std::erase_if(addresses_, [&](const auto& kv) {
            return full(kv.second, limits_.per_address_rate, limits_.per_address_burst, now);
        });
        swept_ = true;
        last_sweep_us_ = now;
    }
    if (addresses_.size() >= tls_admission_addresses) return nullptr;
    Bucket fresh;
    fresh.tokens = limits_.per_address_burst * unit;
    fresh.last_us = now;
    return &addresses_.emplace(key, fresh).first->second;
}

TlsAdmit TlsAdmission::admit(const IpAddress& ip, std::int64_t now) {
    Bucket* mine = nullptr;
    if (limits_.per_address_rate > 0) {
        mine = address_bucket(limit_key(ip), now);
        if (mine) {
            refill(*mine, limits_.per_address_rate, limits_.per_address_burst, now);
            if (mine->tokens < unit) return TlsAdmit::address_rate;
        }
    }
    if (limits_.global_rate > 0) {
        if (!global_started_) {
            global_.tokens = limits_.global_burst * unit;
            global_.last_us = now;
            global_started_ = true;
        }
        refill(global_, limits_.global_rate, limits_.global_burst, now);
        if (global_.tokens < unit) return TlsAdmit::global_rate;
        global_.tokens -= unit;
    }
    if (mine) mine->tokens -= unit;
    return TlsAdmit::admitted;
}

}  // namespace mirantel
