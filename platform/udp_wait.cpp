// Waiting on several UDP sockets: the same on every platform, over each platform's readiness wait.
#include "platform/socket.h"

namespace mirantel::platform {

bool UdpSocket::wait_any(std::span<const UdpSocket* const> sockets, std::int64_t timeout_us) noexcept {
    constexpr std::size_t most = max_waited_sockets;
    NativeSocket handles[most];
    std::size_t n = 0;
    for (const UdpSocket* s : sockets) {
        if (n == most) break;
        handles[n++] = s != nullptr ? s->handle_.fd() : invalid_socket;
    }
    return wait_any_readable(std::span<const NativeSocket>(handles, n), timeout_us);
}

}  // namespace mirantel::platform
