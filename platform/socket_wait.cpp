#include "platform/socket_wait.h"

#include <poll.h>

#include <algorithm>
#include <ctime>


namespace mirantel::platform {

struct ReadinessWait::State {};

ReadinessWait::ReadinessWait() = default;
ReadinessWait::~ReadinessWait() = default;
ReadinessWait::ReadinessWait(ReadinessWait&&) noexcept = default;
ReadinessWait& ReadinessWait::operator=(ReadinessWait&&) noexcept = default;

bool ReadinessWait::wait(std::span<const NativeSocket> sockets, std::int64_t timeout_us) noexcept {
    constexpr std::size_t most = 8;
    pollfd fds[most];
    nfds_t n = 0;
    for (const NativeSocket s : sockets.first(std::min(sockets.size(), most))) {
        if (s != invalid_socket) fds[n++] = {s, POLLIN, 0};
    }
    const std::int64_t t = std::max<std::int64_t>(timeout_us, 0);
    // ppoll takes nanoseconds: with the thread's timer slack lowered the wait ends within a few
    // microseconds of its time.
    const timespec limit{static_cast<time_t>(t / 1'000'000), static_cast<long>(t % 1'000'000) * 1000};
    const int r = ::ppoll(fds, n, &limit, nullptr);
    return r > 0;
}

}  // namespace mirantel::platform
