#include "platform/socket_wait.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <new>
#include <vector>

#include "platform/clock.h"

namespace mirantel::platform {
namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

SOCKET raw(NativeSocket s) noexcept { return static_cast<SOCKET>(s); }

// The event tells only that some socket has input; a look that does not wait tells which. (The
// sockets' event records are not used for this: reading them consumes the record, and a
// datagram still unread may then signal no later selection.) When the look fails, every
// socket is worth a try.
ReadinessWait::ReadySet which_ready(std::vector<WSAPOLLFD>& looks, std::span<const NativeSocket> sockets,
                                    std::span<const NativeSocket> streams,
                                    std::vector<std::uint32_t>* ready_streams) noexcept {
    using ReadySet = ReadinessWait::ReadySet;
    const ReadySet stream_bit = streams.empty() ? 0 : ReadinessWait::streams_ready;
    const ReadySet everything = ((ReadySet{1} << sockets.size()) - 1) | stream_bit;
    std::size_t place[ReadinessWait::most_sockets];   // which of `sockets` each look is for
    try {
        looks.clear();
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (sockets[i] == invalid_socket) continue;
            place[looks.size()] = i;
            looks.push_back({raw(sockets[i]), POLLRDNORM, 0});
        }
        for (const NativeSocket s : streams) looks.push_back({raw(s), POLLRDNORM, 0});
        if (ready_streams) ready_streams->reserve(streams.size());
    } catch (const std::bad_alloc&) {
        return everything;
    }
    const std::size_t own = looks.size() - streams.size();
    if (WSAPoll(looks.data(), static_cast<ULONG>(looks.size()), 0) == SOCKET_ERROR) return everything;
    ReadySet ready = 0;
    for (std::size_t k = 0; k < own; ++k) {
        if (looks[k].revents != 0) ready |= ReadySet{1} << place[k];
    }
    for (std::size_t k = own; k < looks.size(); ++k) {
        if (looks[k].revents == 0) continue;
        ready |= stream_bit;
        if (!ready_streams) break;
        ready_streams->push_back(static_cast<std::uint32_t>(k - own));   // within the reserve
    }
    return ready;
}

}  // namespace

// The sockets signal one event while they are selected; the timer ends the wait at its time.
struct ReadinessWait::State {
    HANDLE timer = nullptr;
    WSAEVENT input = WSA_INVALID_EVENT;
    HANDLE woken = nullptr;   // auto-reset: one wake ends one wait
    std::vector<WSAPOLLFD> looks;   // kept between waits: a wait allocates only when the list grows

    State() noexcept {
        timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
        // Before Windows 10 1803 the flag is refused: an ordinary timer is still finer than Sleep.
        if (timer == nullptr) timer = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
        input = WSACreateEvent();
        woken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    ~State() {
        if (woken != nullptr) CloseHandle(woken);
        if (timer != nullptr) CloseHandle(timer);
        if (input != WSA_INVALID_EVENT) WSACloseEvent(input);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

ReadinessWait::ReadinessWait() : state_(std::make_unique<State>()) {}
ReadinessWait::~ReadinessWait() = default;

void ReadinessWait::wake() noexcept {
    if (state_->woken != nullptr) SetEvent(state_->woken);
}

ReadinessWait::ReadySet ReadinessWait::wait(std::span<const NativeSocket> sockets, std::int64_t timeout_us,
                                            std::span<const NativeSocket> streams,
                                            std::vector<std::uint32_t>* ready_streams) noexcept {
    State& st = *state_;
    if (ready_streams) ready_streams->clear();
    const std::int64_t t = std::max<std::int64_t>(timeout_us, 0);
    if (st.timer == nullptr || st.input == WSA_INVALID_EVENT || st.woken == nullptr) {
        sleep_us(t);
        return 0;
    }
    const auto selected = sockets.first(std::min(sockets.size(), most_sockets));
    WSAResetEvent(st.input);
    // Selecting a socket that already holds input signals the event at once, so nothing that
    // came before the wait is missed.
    for (const NativeSocket s : selected) {
        if (s != invalid_socket) WSAEventSelect(raw(s), st.input, FD_READ | FD_ACCEPT | FD_CLOSE);
    }
    for (const NativeSocket s : streams) WSAEventSelect(raw(s), st.input, FD_READ | FD_CLOSE);
    DWORD r = WAIT_FAILED;
    LARGE_INTEGER due{};
    due.QuadPart = -10 * t;   // relative, in 100-ns units
    const HANDLE handles[3] = {st.input, st.woken, st.timer};
    if (t == 0) {
        r = WaitForMultipleObjects(2, handles, FALSE, 0);
    } else if (SetWaitableTimer(st.timer, &due, 0, nullptr, nullptr, FALSE)) {
        r = WaitForMultipleObjects(3, handles, FALSE, INFINITE);
        CancelWaitableTimer(st.timer);
    }
    // Deselected again: sockets accepted later must not inherit the selection, and a selected
    // socket cannot be put back into blocking mode.
    for (const NativeSocket s : selected) {
        if (s != invalid_socket) WSAEventSelect(raw(s), nullptr, 0);
    }
    for (const NativeSocket s : streams) WSAEventSelect(raw(s), nullptr, 0);
    const ReadySet ready = r == WAIT_OBJECT_0 ? which_ready(st.looks, selected, streams, ready_streams) : 0;
    if (r == WAIT_FAILED) sleep_us(t);
    return ready;
}

}  // namespace mirantel::platform
