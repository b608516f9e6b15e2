// platform/socket_wait.h -- sleeping until a socket has input or a time comes, whichever is
// first: how the I/O loop waits for its next deadline without polling.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "platform/socket.h"

namespace mirantel::platform {

// The wait handles of one thread (a high-resolution timer and a socket event on Windows;
// nothing on Linux). Owned by the thread that waits; move-only.
class ReadinessWait {
public:
    ReadinessWait();
    ~ReadinessWait();
    ReadinessWait(ReadinessWait&&) noexcept;
    ReadinessWait& operator=(ReadinessWait&&) noexcept;

    // Returns when one of `sockets` has a datagram or a connection waiting (true), or when
    // `timeout_us` has passed, as close to it as the OS's high-resolution timer allows (false;
    // false also on a failure, after an ordinary sleep of that time). A timeout of 0 or less
    // only looks. At most 8 sockets count.
    bool wait(std::span<const NativeSocket> sockets, std::int64_t timeout_us) noexcept;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace mirantel::platform
