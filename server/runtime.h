// server/runtime.h -- the running server: sockets bound, TLS configured, engine created and the
// "mirantel-io", "mirantel-disc" and "mirantel-health" threads started. start() either returns a running
// Runtime or fails with one error text and leaves nothing bound and no thread running.
//
// Threading: start, request_stop and shutdown are called by the process's main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/address.h"
#include "platform/result.h"
#include "proto/crypto.h"
#include "proto/diag.h"
#include "server/identity.h"
#include "server/discovery.h"
#include "server/io_loop.h"
#include "server/lan_interfaces.h"
#include "server/options.h"

namespace mirantel {

class Engine;

enum class DiscoveryState : std::uint8_t {
    off,          // advertise_lan is off
    needs_ipv4,   // the UDP socket is IPv6: the beacon and mDNS work on IPv4 only
    running,      // the "mirantel-disc" thread runs
};

// What LAN discovery announces, as the runtime started it (the banner shows it).
struct DiscoveryStatus {
    DiscoveryState state = DiscoveryState::off;
    std::vector<LanInterface> interfaces;   // the IPv4 entries beacons and mDNS go out on
    bool broadcast_fallback = false;        // with none of them, beacons go to 255.255.255.255
};

// Test seams; all optional. The clock, when set, is used by both the I/O and the health thread.
struct RuntimeHooks {
    std::function<std::int64_t()> clock;
    std::function<void()> on_pass_start;   // I/O thread, start of every pass (a test can stall it here)
    std::function<void()> on_pass_end;
};

class Runtime {
public:
    // Binds every socket, builds the TLS configuration, creates the engine, starts the threads
    // and raises SERVER_START "online". Errors are texts for "failed to start server: {}".
    static platform::Result<std::unique_ptr<Runtime>> start(const ServerOptions& options,
                                                            const ServerIdentity& identity,
                                                            diag::LoggerHandle logger,
                                                            RuntimeHooks hooks = {});
    ~Runtime();   // shuts down if still running
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Sets `stop`; the threads end at their next pass or turn.
    void request_stop() noexcept;
    // Sets `stop`, then joins the I/O, discovery and health threads in start order, without time-out.
    // A second call returns at once.
    void shutdown() noexcept;

    const SocketAddress& udp_local() const noexcept { return udp_local_; }
    const std::optional<SocketAddress>& tcp_local() const noexcept { return tcp_local_; }
    const std::optional<SocketAddress>& health_local() const noexcept { return health_local_; }
    const std::vector<LanInterface>& lan_interfaces() const noexcept { return lan_interfaces_; }
    const DiscoveryStatus& discovery() const noexcept { return discovery_; }
    const crypto::Key32& ed25519_public() const noexcept { return ed25519_public_; }
    const crypto::Key32& x25519_public() const noexcept { return x25519_public_; }

    // The engine and its lock (statistics, tests). Hold the lock while touching the engine.
    Engine& engine() noexcept { return *engine_; }
    std::mutex& engine_lock() noexcept { return io_engine_->lock(); }

private:
    Runtime() = default;
    static DiscoveryContext discovery_context(const Runtime& rt, const ServerOptions& options,
                                              const ServerIdentity& identity, const diag::LoggerHandle& logger,
                                              const std::function<std::int64_t()>& clock);

    SocketAddress udp_local_;
    std::optional<SocketAddress> tcp_local_;
    std::optional<SocketAddress> health_local_;
    std::vector<LanInterface> lan_interfaces_;
    DiscoveryStatus discovery_;
    crypto::Key32 ed25519_public_{};
    crypto::Key32 x25519_public_{};
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<IoEngine> io_engine_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    // What each thread sleeps on; a stop wakes all three at once.
    std::shared_ptr<platform::ReadinessWait> io_waiter_ = std::make_shared<platform::ReadinessWait>();
    std::shared_ptr<platform::ReadinessWait> disc_waiter_ = std::make_shared<platform::ReadinessWait>();
    std::shared_ptr<platform::ReadinessWait> health_waiter_ = std::make_shared<platform::ReadinessWait>();
    void wake_threads() noexcept;
    std::shared_ptr<std::atomic<std::uint64_t>> heartbeat_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::vector<std::thread> threads_;   // start order: I/O, discovery, health
};

}  // namespace mirantel
