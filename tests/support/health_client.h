// tests/support/health_client.h -- one request to a health probe, the whole answer back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/address.h"
#include "platform/socket.h"

namespace mirantel::test {

// Connects, sends `request`, reads until the server closes (3 s time-outs); "connect failed"
// when nothing listens.
inline std::string ask_health(const SocketAddress& at, std::string_view request) {
    auto s = platform::TcpStream::connect(at);
    if (!s) return "connect failed";
    (void)s->set_timeouts(3'000'000, 3'000'000);
    (void)s->send({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
    std::string got;
    std::uint8_t buf[256];
    for (;;) {
        auto r = s->receive(buf);
        if (r.status != platform::IoStatus::ok) break;
        got.append(reinterpret_cast<char*>(buf), r.bytes);
    }
    return got;
}

}  // namespace mirantel::test
