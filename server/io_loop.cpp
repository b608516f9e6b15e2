#include "server/io_loop.h"

#include <algorithm>
#include <utility>

#include "platform/clock.h"
#include "platform/socket_wait.h"
#include "platform/thread.h"
#include "platform/time_math.h"

namespace mirantel {

IoLoop::IoLoop(IoContext ctx)
    : ctx_(std::move(ctx)), rx_(udp_batch_limit, udp_rx_buffer_len), tx_(udp_send_batch) {
    out_queue_.reserve(out_queue_initial);
    // The fallback runs only with both a listener and a TLS configuration.
    if (ctx_.tcp_listener && ctx_.tls_config) {
        tcp_ = std::make_unique<TcpTransport>(std::move(*ctx_.tcp_listener), ctx_.tls_config, ctx_.engine, out_queue_,
                                              std::move(ctx_.tcp_settings));
        ctx_.tcp_listener.reset();
    }
    last_tick_us_ = now();
}

IoLoop::~IoLoop() { shutdown(); }

std::int64_t IoLoop::now() const { return ctx_.hooks.clock ? ctx_.hooks.clock() : platform::monotonic_us(); }

bool IoLoop::run_pass() {
    if (stopped_) return false;
    if (ctx_.stop->load()) {
        shutdown();
        return false;
    }
    if (ctx_.hooks.on_pass_start) ctx_.hooks.on_pass_start();
    std::int64_t t = now();
    pass_at_ = t;
    busy_ = false;
    more_now_ = false;
    // Asking a socket the wait found empty costs a system call for nothing, and a listener's
    // refused accept costs the kernel a socket made and torn down again.
    const platform::ReadinessWait::ReadySet ready = std::exchange(ready_, all_ready);
    const bool told = ready != all_ready;

    receive_udp(t, (ready & udp_ready) != 0);
    if (tcp_) {
        if ((ready & listener_ready) != 0) tcp_->accept_connections(t);
        // Every connection is visited for a deadline, for output its socket would not take
        // earlier, or when the wait could not tell which have input; else only those with input.
        const bool unknown = (ready & streams_ready) != 0 && ready_places_.empty();
        if (!told || unknown || t >= tcp_due_at_ || tcp_output_waiting_) {
            tcp_->service_connections(t);
        } else {
            tcp_->service_ready(t, ready_places_);
        }
        tcp_->close_connections(t);
        if (tcp_->take_busy()) busy_ = more_now_ = true;
    }
    tick_engine(t);
    flush(t);
    if (tcp_) {
        tcp_->close_connections(t);
        if (tcp_->take_busy()) busy_ = more_now_ = true;
        const TcpTransport::WaitPlan plan = tcp_->plan_wait(streams_);
        tcp_due_at_ = plan.next_deadline;
        tcp_output_waiting_ = plan.output_waiting;
        // Sessions the TLS steps closed may have moved a deadline.
        std::lock_guard guard(ctx_.engine->lock());
        next_tick_at_ = next_tick_at(t);
    }
    if (ctx_.hooks.on_pass_end) ctx_.hooks.on_pass_end();
    return true;
}

void IoLoop::receive_udp(std::int64_t now, bool readable) {
    std::lock_guard guard(ctx_.engine->lock());
    ctx_.heartbeat->store(static_cast<std::uint64_t>(now < 0 ? 0 : now));
    if (!readable) return;
    std::size_t budget = udp_batch_limit;
    while (budget > 0) {
        const std::size_t requested = std::min(budget, rx_.capacity());
        auto r = ctx_.udp_socket.receive_batch(rx_, requested);
        if (r.status == platform::IoStatus::ok) {
            for (std::size_t i = 0; i < r.bytes; ++i) {
                --budget;
                // A datagram cut at the buffer size was longer than 1344 bytes: skipped like
                // the OS's too-long error, without marking the pass busy.
                if (rx_.truncated(i)) continue;
                busy_ = true;
                auto bytes = rx_.bytes(i);
                if (bytes.size() > max_packet_len) continue;
                // Every refusal toward a datagram is silent: UDP has nothing to do with the verdict.
                (void)ctx_.engine->handle_packet(rx_.from(i), false, bytes, now, out_queue_);
            }
            // A short batch emptied the socket: asking again would only hear "would block". What
            // arrives later wakes the next wait.
            if (r.bytes == 0 || r.bytes < requested) break;
        } else if (r.status == platform::IoStatus::transient || r.status == platform::IoStatus::interrupted) {
            --budget;
        } else {
            break;   // would-block ends the batch, and so does any other error
        }
    }
    // The batch limit stopped the receive: more may be waiting.
    if (budget == 0) more_now_ = true;
}

void IoLoop::tick_engine(std::int64_t now) {
    std::vector<std::uint32_t> closed;
    {
        std::lock_guard guard(ctx_.engine->lock());
        // A tick before the engine's next deadline would change nothing.
        const std::int64_t due = ctx_.engine->next_expiry(now);
        if (now - last_tick_us_ >= tick_interval_us && due <= now) {
            ctx_.engine->tick(now, out_queue_);
            last_tick_us_ = now;
            next_tick_at_ = next_tick_at(now);
        } else {
            next_tick_at_ = std::max(due, add_us(last_tick_us_, tick_interval_us));
        }
        busy_next_ = (tcp_ && tcp_->connection_count() > 0) || ctx_.engine->session_count() > 0;
        closed = ctx_.engine->take_closed_cids();
    }
    if (tcp_) {
        for (std::uint32_t cid : closed) tcp_->drop_session_connection(cid);
    }
}

void IoLoop::flush(std::int64_t) {
    auto send_udp = [this] {
        if (tx_.size() > 0) ctx_.udp_socket.send_batch(tx_);
    };
    for (const OutgoingPacket& p : out_queue_) {
        if (p.via_tcp) {
            send_udp();   // keep the queue order across the two transports
            if (tcp_) tcp_->send_on_tcp(p);
            continue;
        }
        if (!tx_.add(p.bytes.span(), p.destination)) {
            send_udp();
            (void)tx_.add(p.bytes.span(), p.destination);
        }
    }
    send_udp();
    out_queue_.clear();
}

void IoLoop::beat() {
    const std::int64_t t = now();
    ctx_.heartbeat->store(static_cast<std::uint64_t>(t < 0 ? 0 : t));
}

std::int64_t IoLoop::next_tick_at(std::int64_t now) const {
    return std::max(ctx_.engine->next_expiry(now), add_us(last_tick_us_, tick_interval_us));
}

std::int64_t IoLoop::wait_after_pass() const noexcept {
    if (more_now_ || !out_queue_.empty()) return 0;
    const std::int64_t longest = tcp_output_waiting_ ? tcp_poll_wait_us : longest_wait_us;
    const std::int64_t until = std::min(next_tick_at_, tcp_due_at_);
    return std::clamp<std::int64_t>(elapsed_us(until, pass_at_), 0, longest);
}

std::array<platform::NativeSocket, 2> IoLoop::wait_sockets() const noexcept {
    return {ctx_.udp_socket.native(), tcp_ ? tcp_->listener_socket() : platform::invalid_socket};
}

void IoLoop::shutdown() noexcept {
    if (stopped_) return;
    stopped_ = true;
    if (tcp_) tcp_->shutdown();   // no close_notify, no engine call
    out_queue_.clear();           // queued packets are discarded unsent
    ctx_.udp_socket.close();
}

void io_thread_main(IoContext ctx) {
    platform::use_precise_timers();
    std::shared_ptr<platform::ReadinessWait> waiter = ctx.waiter ? ctx.waiter : std::make_shared<platform::ReadinessWait>();
    IoLoop loop(std::move(ctx));
    while (loop.run_pass()) {
        // Also when the next pass follows at once: a look that does not wait is cheaper than
        // asking every socket and connection in turn.
        const std::int64_t wait = loop.wait_after_pass();
        loop.note_ready(waiter->wait(loop.wait_sockets(), wait, loop.wait_streams(), loop.ready_streams()));
        if (wait > 0) loop.beat();
    }
}

}  // namespace mirantel
