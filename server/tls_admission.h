// server/tls_admission.h -- the rates at which new TCP connections may start TLS work: one
// token bucket per address (an IPv6 address by its /64, as every per-address limit counts) and
// one for the whole server. A connection that finds either bucket empty is closed before any
// TLS byte is read, so a flood of ClientHellos costs an accept and a close, not a key exchange
// and a signature.
//
// No clock of its own: every call is given `now` (monotonic microseconds). One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "platform/address.h"

namespace mirantel {

// Rates in connections per second; a rate of 0 switches that bucket off.
struct TlsAdmissionLimits {
    std::uint64_t per_address_rate = 4;
    std::uint64_t per_address_burst = 16;
    std::uint64_t global_rate = 200;
    std::uint64_t global_burst = 200;
};

inline constexpr std::int64_t tls_quiet_after_us = 10'000'000;

// Addresses tracked at once. Buckets that have refilled are forgotten first; beyond that, new
// addresses are counted by the global bucket alone, so the table cannot grow without bound.
inline constexpr std::size_t tls_admission_addresses = 4096;

enum class TlsAdmit : std::uint8_t {
    admitted,
    address_rate,   // this address (or /64) opened connections faster than its rate
    global_rate,    // all addresses together did
};

class TlsAdmission {
public:
    explicit TlsAdmission(const TlsAdmissionLimits& limits) noexcept : limits_(limits) {}

    // Takes one token from the address's bucket and the global one when both have one;
    // otherwise takes none and says which was empty.
    TlsAdmit admit(const IpAddress& ip, std::int64_t now);

    std::size_t tracked_addresses() const noexcept { return addresses_.size(); }

private:
    struct Bucket {
        std::uint64_t tokens = 0;   // in millionths of a connection
        std::int64_t last_us = 0;
        std::int64_t admitted_us = 0;   // the last admitted connection (valid when `ever_admitted`)
        bool ever_admitted = false;
    };
    bool quiet(const Bucket& b, std::int64_t now) const noexcept;
    // Takes a token from the server-wide bucket, or from the quiet addresses' reserve.
    bool take_global(bool quiet_address, std::int64_t now);
    static void refill(Bucket& b, std::uint64_t rate, std::uint64_t burst, std::int64_t now) noexcept;
    static bool full(const Bucket& b, std::uint64_t rate, std::uint64_t burst, std::int64_t now) noexcept;
    Bucket* address_bucket(const IpAddress& key, std::int64_t now);

    TlsAdmissionLimits limits_;
    Bucket global_{};
    Bucket reserve_{};
    bool global_started_ = false;
    std::unordered_map<IpAddress, Bucket, IpAddressHash> addresses_;
    std::int64_t last_sweep_us_ = 0;
    bool swept_ = false;
};

}  // namespace mirantel
