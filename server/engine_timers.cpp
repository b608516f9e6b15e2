// Work that happens without a packet: the statistics line, the link coding timers, the floor
// timers and the 250 ms sweep.
#include <vector>

#include "server/engine_impl.h"
#include "server/stats_text.h"

namespace mirantel {

void Engine::Impl::tick(std::int64_t now, std::vector<OutgoingPacket>& out) {
    statistics(now);
    service_links(now, out);
    if (!sessions.empty() || !rooms.empty()) {
        const bool sweep = elapsed_us(now, last_sweep) >= sweep_period_us;
        if (sweep) sweep_rooms(now);
        // Every tick: a turn ends at the first tick after its limit even when no packet comes.
        const auto floor_changes = tick_floors(now);
        if (sweep) repeat_probes(now, out);
        announce_floor_changes(floor_changes, out);
        if (sweep) {
            // Sweeps stay on a 250 ms grid instead of drifting by a tick each time, so that a
            // probe series lands near 0, 1, 2 and 3 s; after a long pause the grid restarts.
            last_sweep = elapsed_us(now, last_sweep) >= 2 * sweep_period_us ? now : last_sweep + sweep_period_us;
            evict_idle(now, out);
        }
    }
    last_tick = now;
}

void Engine::Impl::statistics(std::int64_t now) {
    if (!diag::would_emit(logger, LogLevel::info)) return;
    if (!stats_started) {
        stats_started = true;
        last_stats_at = now;
        stats_voice = counters.voice_frames_relayed;
        stats_rejected = counters.rejected_packets;
        return;
    }
    if (elapsed_us(now, last_stats_at) < stats_period_us) return;
    last_stats_at = now;
    if (sessions.empty() && rooms.empty() && counters.voice_frames_relayed == stats_voice &&
        counters.rejected_packets == stats_rejected) {
        return;
    }
    stats_voice = counters.voice_frames_relayed;
    stats_rejected = counters.rejected_packets;
    const StatsText text = format_stats_text(stats_voice, stats_rejected);
    raise(now, LogLevel::info, diag::Domain::srv, diag::EventCode::STATS_SNAPSHOT, 0, sessions.size(), rooms.size(),
          text.view());
}

void Engine::Impl::evict_idle(std::int64_t now, std::vector<OutgoingPacket>& out) {
    std::vector<std::uint32_t> idle;
    for (const auto& [cid, session] : sessions) {
        if (elapsed_us(now, session.last_rx) >= idle_timeout_us) idle.push_back(cid);
    }
    for (const std::uint32_t cid : idle) {
        close(cid, now, out);
        closed_cids.push_back(cid);
    }
}

}  // namespace mirantel
