// platform/socket_wait.h -- sleeping until a socket has input or a time comes, whichever is
// first: how the I/O loop waits for its next deadline without polling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/socket.h"

namespace mirantel::platform {

// The wait handles of one thread that waits (a high-resolution timer and two events on
// Windows, an eventfd and the poll list on Linux). One thread waits; any thread may wake it.
class ReadinessWait {
public:
    ReadinessWait();
    ~ReadinessWait();
    ReadinessWait(const ReadinessWait&) = delete;
    ReadinessWait& operator=(const ReadinessWait&) = delete;

    // Which of the sockets given to wait() had input: bit i stands for sockets[i], and
    // streams_ready for one or more of the streams.
    using ReadySet = std::uint32_t;
    static constexpr std::size_t most_sockets = 8;
    static constexpr ReadySet streams_ready = ReadySet{1} << most_sockets;

    // Returns when one of `sockets` has a datagram or a connection waiting, or one of `streams`
    // has bytes or was closed by its peer (the set of those, never empty), or when `timeout_us`
    // has passed, as close to it as the OS's high-resolution timer allows (empty; empty also on
    // a failure, after an ordinary sleep of that time). A timeout of 0 or less only looks. At
    // most most_sockets sockets count; streams may be any number (a cost per stream and wait).
    // A wake() since the last wait also ends it at once (empty).
    // With `ready_streams` the places in `streams` of those with input are listed there (it is
    // emptied first); when the list cannot be made, the set holds streams_ready with the list
    // empty: then every stream is worth a look.
    ReadySet wait(std::span<const NativeSocket> sockets, std::int64_t timeout_us,
                  std::span<const NativeSocket> streams = {},
                  std::vector<std::uint32_t>* ready_streams = nullptr) noexcept;

    // Ends the current or the next wait early (from any thread): how a stop is noticed at once.
    void wake() noexcept;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace mirantel::platform
