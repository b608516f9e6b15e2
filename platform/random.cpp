/*
 * Fills the buffer from getrandom, looping because one call may be interrupted by a signal or
 * return fewer bytes than asked.
 */
#include "platform/random.h"

#include <cerrno>
#include <sys/random.h>

namespace mirantel::platform {

Status os_random(std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    return Status::ok();
}

}  // namespace mirantel::platform
