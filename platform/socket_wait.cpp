#include "platform/socket_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <new>
#include <vector>

#include "platform/clock.h"


namespace mirantel::platform {

struct ReadinessWait::State {
    int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);   // -1: waits only end by time or input
    std::vector<pollfd> fds;   // kept between waits: a wait allocates only when the list grows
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

ReadinessWait::ReadySet ReadinessWait::wait(std::span<const NativeSocket> sockets, std::int64_t timeout_us,
                                            std::span<const NativeSocket> streams,
                                            std::vector<std::uint32_t>* ready_streams) noexcept {
    const std::int64_t t = std::max<std::int64_t>(timeout_us, 0);
    std::vector<pollfd>& fds = state_->fds;
    const auto watched = sockets.first(std::min(sockets.size(), most_sockets));
    try {
        fds.resize(1 + watched.size() + streams.size());
        if (ready_streams) {
            ready_streams->clear();
            ready_streams->reserve(streams.size());
        }
    } catch (const std::bad_alloc&) {
        if (ready_streams) ready_streams->clear();
        sleep_us(std::min<std::int64_t>(t, 1000));
        return streams.empty() ? 0 : streams_ready;   // the streams are not known empty: worth a look
    }
    // Every place is filled: a socket left out is watched as fd -1, which poll passes over.
    fds[0] = {state_->wake_fd, POLLIN, 0};
    for (std::size_t i = 0; i < watched.size(); ++i) fds[1 + i] = {watched[i], POLLIN, 0};
    for (std::size_t i = 0; i < streams.size(); ++i) fds[1 + watched.size() + i] = {streams[i], POLLIN, 0};
    // ppoll takes nanoseconds: with the thread's timer slack lowered the wait ends within a few
    // microseconds of its time.
    const timespec limit{static_cast<time_t>(t / 1'000'000), static_cast<long>(t % 1'000'000) * 1000};
    const int r = ::ppoll(fds.data(), fds.size(), &limit, nullptr);
    if (r <= 0) return 0;
    if ((fds[0].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(state_->wake_fd, &count, sizeof count);
        return 0;
    }
    // An error or a hang-up counts as input: the next read reports it.
    ReadySet ready = 0;
    for (std::size_t i = 0; i < watched.size(); ++i) {
        if (fds[1 + i].revents != 0) ready |= ReadySet{1} << i;
    }
    const std::size_t first_stream = 1 + watched.size();
    for (std::size_t i = first_stream; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        ready |= streams_ready;
        if (!ready_streams) break;
        ready_streams->push_back(static_cast<std::uint32_t>(i - first_stream));   // within the reserve
    }
    return ready;
}

}  // namespace mirantel::platform
