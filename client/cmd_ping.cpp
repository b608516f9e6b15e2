// mirantel ping: a handshake, then keepalive round trips; handshake time, RTT and loss.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "client/cli_args.h"
#include "client/commands.h"
#include "client/config_store.h"
#include "client/connection.h"
#include "client/stats.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace mirantel::client {
namespace {

platform::Error fail(std::string text) { return platform::Error{0, std::move(text)}; }

// Two decimals of a millisecond: 1234 us becomes 1.23 ms.
std::string ms(std::int64_t us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f ms", static_cast<double>(us) / 1000.0);
    return buf;
}

}  // namespace

platform::Status run_ping(const Words& words) {
    CliArgs args(words, {"tls"}, {"count", "interval", "timeout"});
    const auto count = args.number("count", 10, 1, 100000);
    const auto interval_ms = args.number("interval", 200, 0, 60000);
    const auto timeout_ms = args.number("timeout", 1000, 1, 60000);
    if (args.error()) return fail(*args.error());
    if (args.positional().size() > 1) return fail("ping takes at most one SERVER");
    auto dir = config_dir();
    if (!dir) return dir.error();
    std::optional<std::string> name;
    // Without an argument name stays empty and choose_server settles which server to use.
    if (!args.positional().empty()) name = args.positional()[0];
    auto server = choose_server(*dir, name);
    if (!server) return server.error();
    auto identity = load_or_create_identity(*dir);
    if (!identity) return identity.error();

    const bool tls = args.flag("tls");
    auto conn = Connection::open(server->server, tls);
    if (!conn) return conn.error();
    // Timed from after the connection is opened, so the handshake figure leaves out what
    // Connection::open took.
    const std::int64_t hs_start = platform::monotonic_us();
    if (auto ok = (*conn)->handshake(identity->static_private); !ok) return ok;
    const std::int64_t hs_us = platform::monotonic_us() - hs_start;

    std::vector<std::int64_t> rtts;
    for (std::int64_t i = 0; i < *count; ++i) {
        // The pause comes before each keepalive but the first, so 10 of them at 200 ms have 9
        // pauses, 1.8 s, between them.
        if (i > 0) platform::sleep_us(*interval_ms * 1000);
        const std::int64_t sent = platform::monotonic_us();
        if (!(*conn)->send(OuterType::Keepalive, {})) return fail("cannot send to the server");
        // Fixed once per keepalive: receive is given only the time that is left, so other packets
        // coming in do not stretch the timeout. When it returns nothing, this keepalive has no
        // round trip to record.
        const std::int64_t deadline = sent + *timeout_ms * 1000;
        while (auto r = (*conn)->receive(deadline - platform::monotonic_us())) {
            // A liveness probe of the server's own does not answer ours.
            if (r->type == OuterType::Keepalive && !is_liveness_probe(r->plaintext)) {
                rtts.push_back(platform::monotonic_us() - sent);
                break;
            }
        }
        // A broken connection ends the command without a report, instead of letting the remaining
        // keepalives count as lost.
        if ((*conn)->broken()) return fail("the server closed the connection");
    }
    // Every keepalive without a recorded round trip is lost: 10 sent and 9 recorded gives 1 lost,
    // shown as 10.0 %.
    const auto lost = static_cast<std::size_t>(*count) - rtts.size();
    char loss[32];
    std::snprintf(loss, sizeof loss, "%.1f %%", 100.0 * static_cast<double>(lost) / static_cast<double>(*count));
    std::string text = "server '" + server->name + "' " + server_fingerprint_text(server->server) + " via " +
                       (tls ? "tls " + to_string(*server->server.tcp) : "udp " + to_string(server->server.udp)) + "\n";
    text += "handshake " + ms(hs_us) + ", cid " + std::to_string((*conn)->session().cid) + "\n";
    text += std::to_string(*count) + " keepalives, " + std::to_string(rtts.size()) + " answered, " +
            std::to_string(lost) + " lost (" + loss + ")\n";
    if (!rtts.empty()) {
        // Reached only with at least one sample, so the figures shown stand for real round trips.
        const Percentiles p = percentiles(rtts);
        text += "rtt min " + ms(p.min) + "  p50 " + ms(p.p50) + "  p99 " + ms(p.p99) + "  max " + ms(p.max) + "\n";
    }
    platform::write_stdout(text);
    // The report is already out at this point; losing every keepalive still makes the command
    // fail, so a script can test the server by its result.
    if (rtts.empty()) return fail("no keepalive was answered");
    return {};
}

}  // namespace mirantel::client
