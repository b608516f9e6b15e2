#include "platform/socket_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>


namespace mirantel::platform {

struct ReadinessWait::State {
    int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);   // -1: waits only end by time or input
    ~State() {
        if (wake_fd >= 0) ::close(wake_fd);
    }
};

ReadinessWait::ReadinessWait() : state_(std::make_unique<State>()) {}
ReadinessWait::~ReadinessWait() = default;

void ReadinessWait::wake() noexcept {
    if (state_->wake_fd < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(state_->wake_fd, &one, sizeof one);
}

bool ReadinessWait::wait(std::span<const NativeSocket> sockets, std::int64_t timeout_us) noexcept {
    constexpr std::size_t most = 8;
    pollfd fds[most + 1];
    nfds_t n = 0;
    if (state_->wake_fd >= 0) fds[n++] = {state_->wake_fd, POLLIN, 0};
    for (const NativeSocket s : sockets.first(std::min(sockets.size(), most))) {
        if (s != invalid_socket) fds[n++] = {s, POLLIN, 0};
    }
    const std::int64_t t = std::max<std::int64_t>(timeout_us, 0);
    // ppoll takes nanoseconds: with the thread's timer slack lowered the wait ends within a few
    // microseconds of its time.
    const timespec limit{static_cast<time_t>(t / 1'000'000), static_cast<long>(t % 1'000'000) * 1000};
    const int r = ::ppoll(fds, n, &limit, nullptr);
    if (r <= 0) return false;
    if (state_->wake_fd >= 0 && (fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(state_->wake_fd, &count, sizeof count);
        return false;
    }
    return true;
}

}  // namespace mirantel::platform
