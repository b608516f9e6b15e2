// mirantel bench: one speaker and N listeners in one process against a server, each its own
// session and identity, over UDP (with simulated loss on every client's datagrams) or the TLS
// fallback; frames sent, delivered within 240 ms, repaired, one-way latency, the delay each
// listener's jitter buffer adds before playing, and the CPU both sides used.
#include <cstdio>
#include <string>
#include <vector>

#include "client/cli_args.h"
#include "client/commands.h"
#include "client/config_store.h"
#include "client/jitter_buffer.h"
#include "client/loss_model.h"
#include "client/progress.h"
#include "client/room_session.h"
#include "client/stats.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/socket.h"
#include "proto/wire.h"

namespace mirantel::client {
namespace {

// Sets the voice rate at 50 frames per second; run_bench multiplies the seconds by a literal 50,
// so the two have to change together.
constexpr std::int64_t frame_us = 20'000;
// Both reports spell out 240 ms in their text and key names, so a new limit here needs new wording
// there.
constexpr std::int64_t deliver_within_us = 240'000;
constexpr std::int64_t linger_us = 500'000;            // stragglers after the last frame
constexpr std::int64_t timer_wake_us = 2'000;          // voice link timers run at least this often
// Must stay at 12 or more: each payload begins with a 4-byte sequence number and an 8-byte send
// time.
constexpr std::size_t bench_frame_len = 60;            // about a 24 kbit/s Opus frame
constexpr std::size_t clients_per_address = 4;         // the server admits 4 pending joins per address
constexpr std::size_t sessions_per_address = 32;       // and holds 32 sessions of one address
constexpr std::size_t tls_per_address = 16;            // and 16 TCP connections of one address

platform::Error fail(std::string text) { return platform::Error{0, std::move(text)}; }

crypto::SecretKey random_key() {
    crypto::SecretKey k;
    (void)platform::os_random(k.span());
    return k;
}

// Loopback sources spread the clients over many addresses (the server's per-address limits);
// against any other server they all use the system's choice. Each run takes its own 127.n.0.0/16
// at random, since the sessions of an earlier run stay on the server until they time out.
std::optional<IpAddress> source_for(std::size_t index, const std::optional<SocketAddress>& server, std::uint8_t net) {
    if (!server || server->ip.family != AddressFamily::ipv4 || server->ip.bytes[0] != 127) return std::nullopt;
    const std::size_t k = index / clients_per_address;
    return IpAddress::v4(127, net, static_cast<std::uint8_t>(k / 250), static_cast<std::uint8_t>(k % 250 + 1));
}

// One simulated user with its own keys, connection and room membership; index 0 in run_bench is
// the speaker, the rest are listeners. The session uses the connection and the member by
// reference, so it is declared after both and is destroyed before them. The frame records below
// are filled on listeners only.
struct Client {
    ClientIdentity identity;
    std::unique_ptr<Connection> conn;
    std::unique_ptr<RoomMember> member;
    std::unique_ptr<RoomSession> session;
    std::unique_ptr<LossModel> loss;
    std::vector<std::int64_t> latency;   // per delivered frame
    std::vector<bool> seen;
    std::vector<std::int64_t> arrived;   // when each frame arrived, by sequence number
    JitterBuffer jitter;                 // plays out as ptt would
    std::vector<std::int64_t> buffered;  // per played frame: from arrival to its playout
};

// Totals over all the listeners for one run, filled at the end of run_bench and printed by one of
// the two report functions. Times in the two Percentiles are microseconds; seconds and the fields
// ending in _s are seconds.
struct Report {
    const char* transport = "udp";
    std::size_t listeners = 0;
    std::uint64_t sent = 0, expected = 0, delivered = 0, on_time = 0, repaired = 0;
    Percentiles latency;
    Percentiles buffered;   // time frames spent in the jitter buffer
    std::uint64_t concealed = 0, late = 0;
    double seconds = 0, client_cpu_s = 0;
    std::optional<double> server_cpu_s;
    std::uint64_t datagrams_dropped = 0;
};

std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

std::string text_report(const Report& r) {
    // Measured against the deliveries expected, so a lost frame counts against the result just as
    // a late one does. With 10 listeners and 500 frames, 4990 of 5000 on time gives 99.80 %. A run
    // that sent nothing shows 0 instead of dividing by zero.
    const double pct = r.expected ? 100.0 * static_cast<double>(r.on_time) / static_cast<double>(r.expected) : 0;
    std::string t = "listeners " + std::to_string(r.listeners) + ", " + fixed(r.seconds, 1) + " s, via " + r.transport + "\n";
    t += "frames sent " + std::to_string(r.sent) + ", expected deliveries " + std::to_string(r.expected) + "\n";
    t += "delivered " + std::to_string(r.delivered) + ", within 240 ms " + std::to_string(r.on_time) + " (" +
         fixed(pct, 2) + " %), repaired " + std::to_string(r.repaired) + "\n";
    t += "one-way latency p50 " + fixed(static_cast<double>(r.latency.p50) / 1000.0, 2) + " ms, p99 " +
         fixed(static_cast<double>(r.latency.p99) / 1000.0, 2) + " ms\n";
    t += "jitter buffer added p50 " + fixed(static_cast<double>(r.buffered.p50) / 1000.0, 2) + " ms, p99 " +
         fixed(static_cast<double>(r.buffered.p99) / 1000.0, 2) + " ms, max " +
         fixed(static_cast<double>(r.buffered.max) / 1000.0, 2) + " ms; concealed " + std::to_string(r.concealed) +
         " slots, late " + std::to_string(r.late) + " frames\n";
    t += "datagrams dropped by the simulation " + std::to_string(r.datagrams_dropped) + "\n";
    // CPU time over wall time, for the speaker and the listeners together as they share this
    // process: 2.1 s used in 10.5 s is 20 % of a core.
    t += "client cpu " + fixed(r.client_cpu_s, 2) + " s (" + fixed(100.0 * r.client_cpu_s / r.seconds, 1) + " % of a core)";
    if (r.server_cpu_s) {
        t += ", server cpu " + fixed(*r.server_cpu_s, 2) + " s (" + fixed(100.0 * *r.server_cpu_s / r.seconds, 1) +
             " % of a core, " + fixed(r.delivered ? *r.server_cpu_s * 1e6 / static_cast<double>(r.delivered) : 0, 1) +
             " us per delivered frame)";
    }
    return t + "\n";
}

// Builds one line of JSON by hand. Nothing needs escaping, since the only string value is the
// transport name, which run_bench sets to tls or udp. Latencies stay in microseconds here.
std::string json_report(const Report& r) {
    std::string j = "{\"transport\":\"" + std::string(r.transport) + "\",\"listeners\":" + std::to_string(r.listeners) +
                    ",\"seconds\":" + fixed(r.seconds, 3) +
                    ",\"frames_sent\":" + std::to_string(r.sent) + ",\"expected\":" + std::to_string(r.expected) +
                    ",\"delivered\":" + std::to_string(r.delivered) + ",\"delivered_within_240ms\":" +
                    std::to_string(r.on_time) + ",\"repaired\":" + std::to_string(r.repaired) +
                    ",\"latency_p50_us\":" + std::to_string(r.latency.p50) + ",\"latency_p99_us\":" +
                    std::to_string(r.latency.p99) + ",\"jitter_buffer_p50_us\":" + std::to_string(r.buffered.p50) +
                    ",\"jitter_buffer_p99_us\":" + std::to_string(r.buffered.p99) + ",\"jitter_buffer_max_us\":" +
                    std::to_string(r.buffered.max) + ",\"concealed\":" + std::to_string(r.concealed) +
                    ",\"late\":" + std::to_string(r.late) + ",\"datagrams_dropped\":" + std::to_string(r.datagrams_dropped) +
                    ",\"client_cpu_s\":" + fixed(r.client_cpu_s, 3);
    if (r.server_cpu_s) j += ",\"server_cpu_s\":" + fixed(*r.server_cpu_s, 3);
    return j + "}\n";
}

// Waits until something arrives on any client (or `timeout_us`), then lets every client handle
// what it has and run its timers.
void pump_all(std::vector<Client>& clients, std::int64_t timeout_us) {
    std::vector<platform::NativeSocket> sockets;
    sockets.reserve(clients.size());
    for (auto& c : clients) sockets.push_back(c.conn->wait_handle());
    (void)platform::wait_any_readable(sockets, timeout_us);
    for (auto& c : clients) c.session->drain();
}

// Plays out what each listener's jitter buffer has due: how long each frame waited in it.
void play_due(std::vector<Client>& clients, std::int64_t now) {
    for (auto& c : clients) {
        while (auto slot = c.jitter.pop(now)) {
            // A concealed slot stands for a frame that was not there, so it has no waiting time;
            // fewer than 4 bytes cannot hold the sequence number.
            if (slot->concealed || slot->frame.size() < 4) continue;
            const std::uint32_t seq = load_be32(slot->frame.data());
            if (seq < c.arrived.size()) c.buffered.push_back(now - c.arrived[seq]);
        }
    }
}

bool all_admitted(const std::vector<Client>& clients) {
    for (const auto& c : clients) {
        if (!c.member->admitted()) return false;
    }
    return true;
}

}  // namespace

platform::Status run_bench(const Words& words) {
    CliArgs args(words, {"json", "tls"}, {"server", "listeners", "seconds", "loss", "burst", "server-pid", "link-mode"});
    const bool tls = args.flag("tls");
    if (tls && (args.value("loss") || args.value("burst"))) {
        return fail("--loss and --burst apply to UDP only: TCP does not lose datagrams");
    }
    // A room holds at most 128 members; several bench processes load a server with more rooms.
    const auto listeners = args.number("listeners", 10, 1, static_cast<std::int64_t>(max_roster_entries) - 1);
    const auto seconds = args.number("seconds", 10, 1, 3600);
    const auto loss = args.decimal("loss", 0, 0, 90);
    const auto burst = args.decimal("burst", 1, 1, 1000);
    const auto server_pid = args.number("server-pid", 0, 0, 1 << 30);
    const auto mode = args.number("link-mode", 1, min_link_mode, max_link_mode);
    if (args.error()) return fail(*args.error());
    if (!args.positional().empty()) return fail("bench takes no positional arguments (see --help)");
    auto dir = config_dir();
    if (!dir) return dir.error();
    auto server = choose_server(*dir, args.value("server"));
    if (!server) return server.error();
    (void)platform::install_stop_handler();

    // A room of its own, under a fresh secret nobody else knows.
    auto room_keys = derive_room_keys(crypto::base64url_encode(random_key().span()));
    if (!room_keys) return fail("cannot derive the room keys");
    const std::size_t total = static_cast<std::size_t>(*listeners) + 1;
    const auto net = static_cast<std::uint8_t>(1 + platform::nondeterministic_u32() % 250);
    const auto target = tls ? server->server.tcp : std::optional<SocketAddress>(server->server.udp);
    const std::size_t one_address = tls ? tls_per_address : sessions_per_address;
    // source_for returns nothing when the target is not IPv4 loopback, and then the clients share
    // one address. The speaker takes one of its places, so UDP allows 31 listeners and TLS 15.
    if (target && !source_for(0, target, net) && total > one_address) {
        return fail("more than " + std::to_string(one_address - 1) +
                    " listeners need a server on loopback (the server limits " + (tls ? "connections" : "sessions") +
                    " per address)");
    }
    // Sized once and not resized afterwards: the frame handlers set below keep references to the
    // elements.
    std::vector<Client> clients(total);
    for (std::size_t i = 0; i < total; ++i) {
        Client& c = clients[i];
        c.identity = {random_key(), random_key()};
        auto conn = Connection::open(server->server, tls, source_for(i, target, net));
        if (!conn) return conn.error();
        c.conn = std::move(*conn);
        if (auto ok = c.conn->handshake(c.identity.static_private); !ok) return ok;
        c.member = std::make_unique<RoomMember>(*room_keys, c.identity, static_cast<std::uint8_t>(*mode), random_key());
        auto path = VoicePath::create(tls, static_cast<std::uint8_t>(*mode));
        if (!path) return path.error();
        c.session = std::make_unique<RoomSession>(*c.conn, *c.member, std::move(*path));
    }
    // The speaker opens the room, then the listeners come in; the speaker admits them in batches.
    ProgressLine progress(platform::stderr_is_terminal() && !args.flag("json"));
    // One deadline covers both the speaker's entry and the listeners': a minute plus 0.2 s per
    // listener, so 62 s for 10 and 85.4 s for 127.
    const std::int64_t join_deadline = platform::monotonic_us() + 60'000'000 + 200'000 * *listeners;
    while (!clients[0].member->admitted()) {
        if (platform::monotonic_us() > join_deadline || platform::stop_requested()) return fail("the speaker could not open the room");
        clients[0].session->pump(20'000);
        clients[0].session->drain();
    }
    while (!all_admitted(clients)) {
        if (platform::monotonic_us() > join_deadline || platform::stop_requested()) {
            return fail("not every listener was admitted in time");
        }
        // Every client is served here, the speaker included, because a listener can only get in
        // while the speaker handles its join.
        pump_all(clients, 10'000);
        std::size_t in = 0;
        for (const auto& c : clients) in += c.member->admitted() ? 1 : 0;
        progress.show("joining " + std::to_string(in) + "/" + std::to_string(total), platform::monotonic_us());
    }
    RoomSession& speaker = *clients[0].session;
    speaker.request_floor();
    const std::int64_t floor_deadline = platform::monotonic_us() + 5'000'000;
    while (!speaker.floor().mine) {
        if (platform::monotonic_us() > floor_deadline) return fail("the speaker was not granted the floor");
        pump_all(clients, 10'000);
    }

    const std::uint64_t frames = static_cast<std::uint64_t>(*seconds) * 50;
    // Starts at 1: the speaker gets no frame handler. The records are sized before the handler is
    // set, because it indexes them directly, and reserved so that they need not grow during the
    // measurement.
    for (std::size_t i = 1; i < total; ++i) {
        Client& c = clients[i];
        c.seen.assign(frames, false);
        c.arrived.assign(frames, 0);
        c.latency.reserve(frames);
        c.buffered.reserve(frames);
        c.session->on_frame = [&c, frames](const OpenedFrame& f, std::int64_t now) {
            if (f.frame.size() < 12) return;
            const std::uint32_t seq = load_be32(f.frame.data());
            // The send time comes from this same process's monotonic clock, so subtracting it from
            // the arrival time gives a one-way latency with no clocks to synchronise.
            const auto sent = static_cast<std::int64_t>(load_be64(f.frame.data() + 4));
            // Numbers outside the run would index past the records, and a second copy would count
            // as another delivery.
            if (seq >= frames || c.seen[seq]) return;
            c.seen[seq] = true;
            c.arrived[seq] = now;
            c.latency.push_back(now - sent);
            c.jitter.push({f.roster_id, f.epoch}, f.counter, f.frame, now);
        };
    }
    // Loss begins only now, so the handshakes, the joins and the floor request went through
    // without it. The option is a percentage and the model takes a fraction: 5 becomes 0.05.
    if (*loss > 0) {
        for (std::size_t i = 0; i < total; ++i) {
            clients[i].loss = std::make_unique<LossModel>(*loss / 100.0, *burst, platform::nondeterministic_u32() * 7919ull + i);
            clients[i].conn->set_loss(clients[i].loss.get());
        }
    }

    // Both CPU baselines are read after the joins, so setup costs stay out of the figures.
    const auto server_cpu_before = platform::process_cpu_us_of(static_cast<int>(*server_pid));
    const std::int64_t cpu_before = platform::process_cpu_us();
    const std::int64_t start = platform::monotonic_us();
    std::vector<std::uint8_t> payload(bench_frame_len, 0x5A);
    std::uint64_t sent = 0;
    std::int64_t next = start;
    // For 500 frames this is 10 s of sending plus 0.5 s for stragglers and repairs.
    const std::int64_t end = start + static_cast<std::int64_t>(frames) * frame_us + linger_us;
    while (platform::monotonic_us() < end && !platform::stop_requested()) {
        const std::int64_t now = platform::monotonic_us();
        if (sent < frames && now >= next) {
            store_be32(payload.data(), static_cast<std::uint32_t>(sent));
            store_be64(payload.data() + 4, static_cast<std::uint64_t>(now));
            // Only a frame that was accepted is counted. After a refusal the next slot uses the
            // same sequence number, so the numbers sent have no gaps.
            if (speaker.send_voice(payload)) ++sent;
            // Advances from the schedule and not from now, so a late wake-up does not slow the
            // rate: frames that are overdue go out on the next passes without waiting.
            next += frame_us;
            progress.show("bench " + std::to_string(sent) + "/" + std::to_string(frames) + " frames", now);
            continue;
        }
        // Sleeps until the next frame or for 2 ms, whichever is shorter: with 700 us to go it
        // waits 700 us, with 9 ms to go it waits 2 ms.
        const std::int64_t wake = sent < frames ? std::min(next - now, timer_wake_us) : timer_wake_us;
        pump_all(clients, wake);
        // Reads the clock again because pump_all may have waited and taken in frames; the older
        // now could lie before their arrival.
        play_due(clients, platform::monotonic_us());
    }
    const std::int64_t elapsed = platform::monotonic_us() - start;
    const std::int64_t cpu_used = platform::process_cpu_us() - cpu_before;
    const auto server_cpu_after = platform::process_cpu_us_of(static_cast<int>(*server_pid));
    progress.finish();
    speaker.release_floor();
    for (auto& c : clients) {
        // Takes the simulated loss away first, so that the leave messages are not dropped by it.
        c.conn->set_loss(nullptr);
        c.session->leave();
    }

    Report r;
    r.transport = tls ? "tls" : "udp";
    r.listeners = total - 1;
    r.sent = sent;
    r.expected = sent * r.listeners;
    r.seconds = static_cast<double>(elapsed) / 1e6;
    r.client_cpu_s = static_cast<double>(cpu_used) / 1e6;
    if (server_cpu_before && server_cpu_after) r.server_cpu_s = static_cast<double>(*server_cpu_after - *server_cpu_before) / 1e6;
    std::vector<std::int64_t> all, buffered;
    for (std::size_t i = 1; i < total; ++i) {
        const Client& c = clients[i];
        buffered.insert(buffered.end(), c.buffered.begin(), c.buffered.end());
        r.concealed += c.jitter.concealed();
        r.late += c.jitter.late();
        // Each entry is one distinct frame at one listener, so the sum cannot exceed expected.
        r.delivered += c.latency.size();
        for (auto l : c.latency) r.on_time += l <= deliver_within_us ? 1 : 0;
        r.repaired += c.session->frames_repaired();
        all.insert(all.end(), c.latency.begin(), c.latency.end());
    }
    for (const auto& c : clients) r.datagrams_dropped += c.loss ? c.loss->dropped() : 0;
    // Percentiles are taken over the pooled samples of all listeners, not averaged from one figure
    // per listener.
    r.latency = percentiles(std::move(all));
    r.buffered = percentiles(std::move(buffered));
    platform::write_stdout(args.flag("json") ? json_report(r) : text_report(r));
    // The report is printed even for a short run, but the command still ends with an error so that
    // a script does not take it for a full one.
    if (sent < frames) return fail("interrupted");
    return {};
}

}  // namespace mirantel::client
