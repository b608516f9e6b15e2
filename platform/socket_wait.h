// platform/socket_wait.h -- sleeping until a socket has input or a time comes, whichever is
// first: how the I/O loop waits for its next deadline without polling.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/socket.h"

namespace mirantel::platform {

// The wait handles of one thread that waits (a high-resolution timer and two events on
// Windows, an eventfd on Linux). One thread waits; any thread may wake it.
class ReadinessWait {
public:
    ReadinessWait();
    ~ReadinessWait();
    ReadinessWait(const ReadinessWait&) = delete;
    ReadinessWait& operator=(const ReadinessWait&) = delete;

    // Returns when one of `sockets` has a datagram or a connection waiting (true), or when
    // `timeout_us` has passed, as close to it as the OS's high-resolution timer allows (false;
    // false also on a failure, after an ordinary sleep of that time). A timeout of 0 or less
    // only looks. At most 8 sockets count.
    // A wake() since the last wait also ends it at once (false).
    bool wait(std::span<const NativeSocket> sockets, std::int64_t timeout_us) noexcept;

    // Ends the current or the next wait early (from any thread): how a stop is noticed at once.
    void wake() noexcept;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace mirantel::platform
