// server/io_loop_engine.h -- the engine as the I/O thread sees it: the entry points it calls and
// the one lock that guards them. The runtime wraps the real Engine; tests put a fake here.
//
// Every entry point is called with lock() held, and the lock is never held across a socket or
// TLS call or a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/address.h"
#include "proto/wire.h"
#include "server/packet_verdict.h"

namespace mirantel {

class Engine;

class IoEngine {
public:
    virtual ~IoEngine() = default;

    std::mutex& lock() noexcept { return lock_; }

    virtual PacketVerdict handle_packet(const SocketAddress& from, bool via_tcp, std::span<const std::uint8_t> bytes,
                                        std::int64_t now, std::vector<OutgoingPacket>& out) = 0;
    virtual void tick(std::int64_t now, std::vector<OutgoingPacket>& out) = 0;
    // When a tick would next do anything (Engine::next_expiry); at or before `now` when due.
    virtual std::int64_t next_expiry(std::int64_t now) const = 0;
    virtual void close_session(std::uint32_t cid, std::int64_t now, std::vector<OutgoingPacket>& out) = 0;
    virtual void close_tcp_peer(const SocketAddress& peer, std::int64_t now, std::vector<OutgoingPacket>& out) = 0;
    virtual std::vector<std::uint32_t> take_closed_cids() = 0;
    virtual std::size_t session_count() const = 0;

private:
    std::mutex lock_;
};

// The real engine behind the I/O thread's interface.
std::shared_ptr<IoEngine> wrap_engine(std::shared_ptr<Engine> engine);

}  // namespace mirantel
