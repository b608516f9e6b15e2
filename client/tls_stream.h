// client/tls_stream.h -- the TCP fallback's TLS 1.3 wrapping from the client side, carrying
// length-prefixed outer packets. The server's certificate is new at every start and proves
// nothing, so it is not verified: the Noise handshake inside the stream authenticates the
// server. One thread per object; every wait is bounded by the caller's timeout.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/address.h"
#include "platform/result.h"
#include "platform/socket.h"

namespace mirantel::client {

class TlsStream {
public:
    // Connects (from `source_ip` when given) and completes the TLS handshake within `timeout_us`.
    static platform::Result<std::unique_ptr<TlsStream>> connect(const SocketAddress& server, std::int64_t timeout_us,
                                                                const std::optional<IpAddress>& source_ip = {});
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Sends one outer packet as a frame (big-endian 16-bit length, then the bytes).
    bool send_frame(std::span<const std::uint8_t> packet);
    // The next frame's packet, waiting at most `timeout_us` (0: only what has arrived); nullopt
    // on time-out or once the stream failed or closed (see failed()). A nullopt without failure
    // leaves nothing undelivered in the TLS state, so waiting on native() is then enough.
    std::optional<std::vector<std::uint8_t>> receive_frame(std::int64_t timeout_us);
    bool failed() const noexcept { return failed_; }
    // The socket's handle, for waiting on many streams at once.
    platform::NativeSocket native() const noexcept;

    struct State;

private:
    explicit TlsStream(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
    bool failed_ = false;
};

}  // namespace mirantel::client
