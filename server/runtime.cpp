/*
 * Brings the server up and takes it down. start() binds the sockets, builds the TLS configuration
 * when a TCP address is set, creates the engine and then moves each resource into the context of
 * the thread that uses it. The threads share one stop flag, the I/O and health threads also a
 * heartbeat, and each has its own waiter to sleep on. The steps that report failure as a result
 * come before the first thread, so their early returns have nothing to join. Stopping sets the
 * flag first, then wakes the waiters, then joins the threads.
 */
#include "server/runtime.h"

#include <system_error>

#include "platform/clock.h"
#include "platform/thread.h"
#include "server/discovery.h"
#include "server/engine.h"
#include "server/health.h"

namespace mirantel {
namespace {

platform::Error error_text(std::string text) { return platform::Error{0, std::move(text)}; }

// "UDP 0.0.0.0:4433: address already in use": which socket, where, and the system's reason.
platform::Error socket_error(std::string_view kind, const SocketAddress& where, const platform::Error& e) {
    std::string reason = e.text;
    // Only a leading ASCII capital is lowered, because the reason follows a colon. The empty check
    // comes first, so that no character is read from an empty text.
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return platform::Error{e.code, std::string(kind) + " " + to_string(where) + ": " + reason};
}

// Filled by position: rate and burst per address, then rate and burst overall. The order has to
// match the fields of TlsAdmissionLimits.
TlsAdmissionLimits tls_admission_limits(const ServerOptions& o) {
    return {o.tls_accepts_per_address, o.tls_accept_burst_per_address, o.tls_accepts_per_second, o.tls_accept_burst};
}

}  // namespace

// Reads the bound addresses out of `rt`, so it must run after the sockets are bound. start() calls
// it only when the UDP socket is IPv4.
DiscoveryContext Runtime::discovery_context(const Runtime& rt, const ServerOptions& options,
                                            const ServerIdentity& identity, const diag::LoggerHandle& logger,
                                            const std::function<std::int64_t()>& clock) {
    DiscoveryContext ctx;
    ctx.name = options.name;
    ctx.identity = identity;
    ctx.logger = logger;
    ctx.udp_port = rt.udp_local_.port;
    // With TCP bound to an IPv6 address the context gets port 0, the same as with no TCP listener
    // at all.
    const bool tcp_v4 = rt.tcp_local_ && rt.tcp_local_->ip.family == AddressFamily::ipv4;
    ctx.tcp_port = tcp_v4 ? rt.tcp_local_->port : 0;
    if (!is_unspecified_address(rt.udp_local_.ip)) ctx.bind_v4 = rt.udp_local_.ip;
    ctx.advertise_on = options.advertise_lan == AdvertiseMode::on;
    ctx.discovery_flag = options.discovery_flag;
    ctx.stop = rt.stop_;
    ctx.hooks.clock = clock;
    ctx.waiter = rt.disc_waiter_;
    return ctx;
}

platform::Result<std::unique_ptr<Runtime>> Runtime::start(const ServerOptions& options,
                                                          const ServerIdentity& identity,
                                                          diag::LoggerHandle logger, RuntimeHooks hooks) {
    // The constructor is private, which std::make_unique could not reach. An early return destroys
    // `rt`, and its shutdown() then finds no threads.
    std::unique_ptr<Runtime> rt(new Runtime());
    // This clock, with its fallback, gives the first heartbeat and goes to the health thread,
    // while the I/O and discovery contexts get hooks.clock itself, which may be empty.
    std::function<std::int64_t()> clock = hooks.clock ? hooks.clock : platform::monotonic_us;

    rt->ed25519_public_ = identity.ed25519_public();
    rt->x25519_public_ = identity.x25519_public();

    // Sockets live in locals until their threads take them: an early return closes them all.
    auto udp = platform::UdpSocket::open_bound(options.udp_addr);
    if (!udp) return socket_error("UDP", options.udp_addr, udp.error());
    // The address is read back because a requested port 0 is replaced by one the system picks, and
    // the announcements and SERVER_START need the real port.
    auto udp_local = udp->local_address();
    if (!udp_local) return socket_error("UDP", options.udp_addr, udp_local.error());
    rt->udp_local_ = *udp_local;

    std::optional<platform::TcpListener> tcp;
    std::shared_ptr<const TlsConfig> tls;
    if (options.tcp_addr) {
        auto listener = platform::TcpListener::open_bound(*options.tcp_addr);
        if (!listener) return socket_error("TCP", *options.tcp_addr, listener.error());
        auto local = listener->local_address();
        if (!local) return socket_error("TCP", *options.tcp_addr, local.error());
        rt->tcp_local_ = *local;
        auto config = build_tls_config(options.name);
        if (!config) return config.error();
        tcp = std::move(*listener);
        tls = std::move(*config);
    }

    std::optional<platform::TcpListener> health;
    if (options.health_addr) {
        auto listener = platform::TcpListener::open_bound(*options.health_addr);
        if (!listener) return socket_error("health", *options.health_addr, listener.error());
        auto local = listener->local_address();
        if (!local) return socket_error("health", *options.health_addr, local.error());
        rt->health_local_ = *local;
        health = std::move(*listener);
    }

    const bool advertise_on = options.advertise_lan == AdvertiseMode::on;
    // Every mode but off lists the interfaces, even when an IPv6 UDP socket then keeps discovery
    // from running.
    if (options.advertise_lan != AdvertiseMode::off) rt->lan_interfaces_ = list_lan_interfaces(advertise_on);
    std::optional<DiscoveryContext> discovery;
    if (options.advertise_lan != AdvertiseMode::off) {
        if (rt->udp_local_.ip.family == AddressFamily::ipv4) {
            discovery = discovery_context(*rt, options, identity, logger, hooks.clock);
            // The state says running before the thread exists. If starting a thread fails, this
            // Runtime is never handed out, so no caller sees the state.
            rt->discovery_ = {DiscoveryState::running,
                              announced_interfaces(rt->lan_interfaces_, discovery->bind_v4),
                              advertise_on || options.discovery_flag};
        } else {
            rt->discovery_.state = DiscoveryState::needs_ipv4;
        }
    }

    auto engine = Engine::create(options, identity, logger);
    if (!engine) return error_text(to_string(engine.error()));
    rt->engine_ = std::shared_ptr<Engine>(std::move(*engine));
    rt->io_engine_ = wrap_engine(rt->engine_);

    rt->stop_->store(false);
    // Set to now so the probe does not report a stall before the first pass.
    rt->heartbeat_->store(static_cast<std::uint64_t>(clock()));

    try {
        IoContext io{std::move(*udp), rt->io_engine_, rt->heartbeat_, rt->stop_, std::move(tcp), tls,
                     IoHooks{hooks.clock, hooks.on_pass_start, hooks.on_pass_end},
                     TcpSettings{tls_admission_limits(options), logger}, rt->io_waiter_};
        // Holding the context by shared_ptr keeps the lambda copyable even though the context
        // takes over sockets. The thread then passes the contents on by move.
        rt->threads_.push_back(platform::start_named_thread(
            "mirantel-io", [ctx = std::make_shared<IoContext>(std::move(io))]() mutable {
                io_thread_main(std::move(*ctx));
            }));
        if (discovery) {
            rt->threads_.push_back(platform::start_named_thread(
                "mirantel-disc", [ctx = std::make_shared<DiscoveryContext>(std::move(*discovery))]() mutable {
                    disc_thread_main(std::move(*ctx));
                }));
        }
        if (health) {
            HealthContext hc{std::move(*health), rt->heartbeat_, rt->stop_, clock, rt->health_waiter_};
            rt->threads_.push_back(platform::start_named_thread(
                "mirantel-health", [ctx = std::make_shared<HealthContext>(std::move(hc))]() mutable {
                    health_thread_main(std::move(*ctx));
                }));
        }
    } catch (const std::system_error& e) {
        rt->shutdown();   // joins the threads already started; the rest closes with `rt`
        return error_text(e.what());
    }

    std::uint64_t tcp_port = rt->tcp_local_ ? rt->tcp_local_->port : 0;
    // Raised only once all threads have started, and stamped with the platform clock even when a
    // test supplies its own. A TCP port of 0 means no listener.
    diag::emit(logger, platform::monotonic_us(), LogLevel::info, diag::Domain::srv, diag::EventCode::SERVER_START, 0,
               rt->udp_local_.port, tcp_port, "online");
    return rt;
}

// Destroying a std::thread that is still joinable ends the process, so the threads are joined
// before the members go.
Runtime::~Runtime() { shutdown(); }

// Call this after setting `stop_`: a thread woken earlier could find the flag clear and go back to
// sleep. All waiters exist from construction, so waking one whose thread was not started needs no
// check.
void Runtime::wake_threads() noexcept {
    // Each may be asleep until its next deadline or input.
    io_waiter_->wake();
    disc_waiter_->wake();
    health_waiter_->wake();
}

// Does not join; the threads stay in `threads_` until shutdown() or the destructor collects them.
void Runtime::request_stop() noexcept {
    stop_->store(true);
    wake_threads();
}

// Can follow request_stop() or an earlier shutdown(): setting the flag again changes nothing, and
// the emptied `threads_` leaves nothing to join.
void Runtime::shutdown() noexcept {
    stop_->exchange(true);
    wake_threads();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

}  // namespace mirantel
