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

bool TlsAdmission::quiet(const Bucket& b, std::int64_t now) const noexcept {
    return !b.ever_admitted || now - b.admitted_us >= tls_quiet_after_us;
}

bool TlsAdmission::take_global(bool quiet_address, std::int64_t now) {
    const std::uint64_t reserve_rate = std::max<std::uint64_t>(limits_.global_rate / 4, 1);
    const std::uint64_t reserve_burst = std::max<std::uint64_t>(limits_.global_burst / 4, 1);
    if (!global_started_) {
        global_ = Bucket{limits_.global_burst * unit, now, 0, false};
        reserve_ = Bucket{reserve_burst * unit, now, 0, false};
        global_started_ = true;
    }
    refill(global_, limits_.global_rate, limits_.global_burst, now);
    refill(reserve_, reserve_rate, reserve_burst, now);
    Bucket& from = global_.tokens >= unit ? global_ : reserve_;
    if (from.tokens < unit || (&from == &reserve_ && !quiet_address)) return false;
    from.tokens -= unit;
    return true;
}

bool TlsAdmission::full(const Bucket& b, std::uint64_t rate, std::uint64_t burst, std::int64_t now) noexcept {
    Bucket copy = b;
    refill(copy, rate, burst, now);
    return copy.tokens >= burst * unit;
}

TlsAdmission::Bucket* TlsAdmission::address_bucket(const IpAddress& key, std::int64_t now) {
    if (auto it = addresses_.find(key); it != addresses_.end()) return &it->second;
    if (addresses_.size() >= tls_admission_addresses && (!swept_ || now - last_sweep_us_ >= sweep_interval_us)) {
        // A refilled bucket of a quiet address says no more than a new one would: forget those.
        std::erase_if(addresses_, [&](const auto& kv) {
            return full(kv.second, limits_.per_address_rate, limits_.per_address_burst, now) && quiet(kv.second, now);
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
    // Without a bucket (rates off, or beyond the address table) nobody counts as quiet.
    const bool quiet_address = mine && quiet(*mine, now);
    if (limits_.global_rate > 0 && !take_global(quiet_address, now)) return TlsAdmit::global_rate;
    if (mine) {
        mine->tokens -= unit;
        mine->admitted_us = now;
        mine->ever_admitted = true;
    }
    return TlsAdmit::admitted;
}

}  // namespace mirantel
