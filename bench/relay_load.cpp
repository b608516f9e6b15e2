// bench/relay_load.cpp -- the real miranteld under relay load on loopback, measured from outside:
//
//   relay   one speaker per room at 50 frames a second (60-byte frames) to N listeners in all,
//           rooms of at most 125 listeners (a room holds 128 members), every client a coded
//           voice link of the client library; the server's CPU share over the talking time
//           (its threads' run time from /proc/<pid>/task/*/schedstat: utime and stime come in
//           clock ticks, too coarse for a few milliseconds a second) and the latency from the speaker's send to the
//           listener's decoded frame, p50 and p99.
//   idle    the server's resident memory (VmRSS of /proc/<pid>/status) before and after
//           10000 UDP sessions that only made their handshake: KB per session.
//   frags   the same while N sessions each hold four control messages one fragment short of
//           complete (140 fragments each), and after the server dropped them 10 s later.
//   tlsflood  a relay run of one room while recorded ClientHellos arrive over new TCP
//           connections at R per second (each closed right after its hello) from one or more
//           loopback addresses, and honest TLS clients, each from an address of its own, make
//           a full handshake every 100 ms in turn: the room's latency p99 and the honest handshake times.
//   quiet   the server's CPU share with no client at all over S seconds.
//   floor   with each relay run: the least a relay can spend per packet on this machine, one
//           100-byte ChaCha20-Poly1305 seal plus its share of a sendmmsg of 32 datagrams to N
//           loopback sockets (this process's CPU around those two steps only), and the server's
//           CPU per packet out and per delivered frame against it.
//
// Bounded: fixed counts and a fixed talking time, loopback only, the server started with
// --advertise-lan off (its health probe on, as by default, on a free loopback port) and stopped
// with SIGTERM at the end. Clients run in this one process on one
// thread, so on a small machine their work shares the cores with the server's.
//
//   relay_load [--listeners 10,100,500] [--seconds 10] [--idle-sessions 10000] [--fragment-sessions 0]
//              [--tls-flood R,R...] [--flood-sources 1] [--flood-share X25519] [--flood-hold 0]
//              [--quiet-seconds 0] [--server PATH]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/tls_load.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "proto/crypto.h"
#include "proto/fragment.h"
#include "testkit/process_runner.h"
#include "testkit/server_output.h"
#include "testkit/partial_messages.h"
#include "testkit/temp_dir.h"
#include "testkit/voice_peer.h"

namespace mirantel::test {
namespace {

constexpr std::uint64_t ms = 1000;
constexpr std::size_t listeners_per_room = 125;
constexpr std::size_t sessions_per_address = 32;   // the server's per-address limit
constexpr std::size_t frame_len = 60;

// Another miranteld to measure (an older build, say); empty: the one built beside this tool.
std::string server_exe;

// The server process, its ports and key, and what /proc says about it.
class ServerProcess {
public:
    bool start() {
        const std::vector<std::string> args = {
            "--home", home_.path(), "--listen-udp", "127.0.0.1:0", "--listen-tcp", "127.0.0.1:0",
            "--health-bind", "127.0.0.1:0", "--advertise-lan", "off",
            "--log-format", "json", "--log-level", "info", "--no-log-file", "--name", "Load Radio"};
        RunOptions options;
        options.deadline = std::chrono::milliseconds(600'000);
        child_ = server_exe.empty() ? std::make_unique<Child>(args, options)
                                    : std::make_unique<Child>(args, options, server_exe);
        if (!child_->started()) return false;
        std::optional<json> online;
        for (int i = 0; i < 100 && !online; ++i) {
            child_->pump(100);
            online = find_event(child_->err_so_far(), "SERVER_START");
        }
        if (!online) return false;
        udp = SocketAddress{localhost, static_cast<std::uint16_t>((*online)["a"].get<int>())};
        tcp = SocketAddress{localhost, static_cast<std::uint16_t>((*online)["b"].get<int>())};
        const std::optional<crypto::Key32> key = read_server_public(home_.file("miranteld.key"));
        if (!key) return false;
        server_public = *key;
        return true;
    }
    ~ServerProcess() {
        if (!child_ || !child_->started()) return;
        child_->signal(SIGTERM);
        const RunResult r = child_->finish();
        if (r.exit_status != 0) std::fprintf(stderr, "miranteld exited with %d\n", r.exit_status);
    }

    // Keeps the server's standard error flowing (it logs at info).
    void drain_output() { child_->pump(0); }

    // Seconds the server spent on the CPU so far.
    double cpu_seconds() const {
        std::ifstream f("/proc/" + std::to_string(child_->pid()) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));   // after "pid (comm) "
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    // Nanoseconds the server's threads spent on the CPU so far (the scheduler's own count, finer
    // than the clock ticks of utime and stime).
    double cpu_seconds_fine() const {
        double total = 0;
        const std::string dir = "/proc/" + std::to_string(child_->pid()) + "/task";
        for (const auto& task : std::filesystem::directory_iterator(dir)) {
            std::ifstream f(task.path() / "schedstat");
            unsigned long long ns = 0;
            if (f >> ns) total += static_cast<double>(ns) / 1e9;
        }
        return total;
    }
    // Resident set in KB.
    long rss_kb() const { return resident_kb(child_->pid()); }

    SocketAddress udp;
    SocketAddress tcp;
    crypto::Key32 server_public{};

private:
    TempDir home_;
    std::unique_ptr<Child> child_;
};

// Hands out sockets on distinct loopback addresses, at most 32 peers on each.
class Wires {
public:
    explicit Wires(PeerHub& hub) : hub_(hub) {}
    VoicePeer* next_peer() {
        if (!current_ || on_current_ == sessions_per_address) {
            const std::size_t k = count_++;
            current_ = &hub_.add_socket(IpAddress::v4(127, 1, static_cast<std::uint8_t>(k / 250),
                                                      static_cast<std::uint8_t>(k % 250 + 1)));
            on_current_ = 0;
        }
        ++on_current_;
        return hub_.add_peer(*current_);
    }

private:
    PeerHub& hub_;
    PeerSocket* current_ = nullptr;
    std::size_t on_current_ = 0;
    std::size_t count_ = 0;
};

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

struct Room {
    std::unique_ptr<RoomBook> book;
    VoicePeer* speaker = nullptr;
    std::vector<VoicePeer*> listeners;
    std::uint64_t next_frame = 0;
    std::uint32_t frames_sent = 0;
};

// What a tlsflood run adds to a relay run.
struct TlsFloodPlan {
    std::size_t rate = 0;
    std::size_t sources = 1;
    std::size_t hold = 0;
    std::string share = "X25519";
};

void report_flood(const TlsFloodPlan& plan, HelloFlood& flood, HonestTlsProbe& probe, double wall) {
    std::vector<double> times = probe.finish();
    flood.stop();
    const std::size_t ok = times.size();
    const double p50 = percentile(times, 0.50), p99 = percentile(times, 0.99);
    const double max = times.empty() ? 0 : times.back();
    std::printf("tlsflood  %zu hellos/s asked (%s share, %zu address%s, %zu held): %.0f/s sent, %zu connects failed; "
                "honest TLS handshakes %zu ok, %zu failed, p50 %.2f ms  p99 %.2f ms  max %.2f ms\n",
                plan.rate, plan.share.c_str(), plan.sources, plan.sources == 1 ? "" : "es", plan.hold,
                static_cast<double>(flood.sent()) / wall, flood.failed_connects(), ok, probe.failures(), p50, p99, max);
}

// The floor per packet in microseconds: seal a 100-byte payload, then send it in batches of 32
// spread over `sockets` loopback receivers. Only the seal and the sendmmsg are timed; the
// receivers are emptied between rounds, outside the timing.
double floor_per_packet_us(std::size_t sockets) {
    constexpr std::size_t batch_size = 32;
    constexpr std::size_t payload_len = 100;
    constexpr std::size_t packets = 64'000;
    auto sender = platform::UdpSocket::open_bound(SocketAddress{localhost, 0});
    if (!sender) return 0;
    std::vector<platform::UdpSocket> receivers;
    std::vector<SocketAddress> to;
    for (std::size_t i = 0; i < std::max<std::size_t>(sockets, 1); ++i) {
        auto r = platform::UdpSocket::open_bound(SocketAddress{localhost, 0});
        if (!r) return 0;
        to.push_back(*r->local_address());
        receivers.push_back(std::move(*r));
    }
    crypto::SecretKey key;
    key.span()[0] = 0x42;
    std::vector<std::array<std::uint8_t, payload_len + crypto::aead_tag_len>> sealed(batch_size);
    const std::array<std::uint8_t, payload_len> plain{};
    platform::UdpSendBatch batch(batch_size);
    platform::UdpReceiveBatch drain(128, 2048);
    std::uint64_t counter = 0;
    std::int64_t cpu = 0;
    std::size_t sent = 0;
    while (sent < packets) {
        // One round: every receiver gets one datagram.
        const std::int64_t before = platform::process_cpu_us();
        for (std::size_t first = 0; first < to.size(); first += batch_size) {
            const std::size_t n = std::min(batch_size, to.size() - first);
            batch.clear();
            for (std::size_t i = 0; i < n; ++i) {
                std::array<std::uint8_t, crypto::aead_nonce_len> nonce{};
                store_be64(nonce.data() + 4, ++counter);
                (void)crypto::aead_seal(sealed[i], key, nonce, {}, plain);
                (void)batch.add(sealed[i], to[first + i]);
            }
            sent += sender->send_batch(batch);
        }
        cpu += platform::process_cpu_us() - before;
        for (auto& r : receivers) {
            while (r.receive_batch(drain, drain.capacity()).bytes > 0) {
            }
        }
    }
    return static_cast<double>(cpu) / static_cast<double>(sent);
}

bool relay_run(std::size_t listener_total, double seconds, const TlsFloodPlan* plan = nullptr) {
    ServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "server did not start\n");
        return false;
    }
    PeerHub hub(server.udp, server.server_public);
    Wires wires(hub);
    const std::size_t room_count = (listener_total + listeners_per_room - 1) / listeners_per_room;
    std::vector<Room> rooms(room_count);
    for (std::size_t r = 0; r < room_count; ++r) {
        Room& room = rooms[r];
        room.speaker = wires.next_peer();
        const std::size_t n = listener_total / room_count + (r < listener_total % room_count ? 1 : 0);
        for (std::size_t i = 0; i < n; ++i) room.listeners.push_back(wires.next_peer());
        if (!room.speaker || std::count(room.listeners.begin(), room.listeners.end(), nullptr) != 0) {
            std::fprintf(stderr, "handshakes failed\n");
            return false;
        }
        RoomId id{};
        store_be32(id.data(), static_cast<std::uint32_t>(r + 1));
        room.book = std::make_unique<RoomBook>(id, *room.speaker);
        if (!form_room(hub, *room.book, *room.speaker, room.listeners)) {
            std::fprintf(stderr, "room %zu did not form\n", r);
            return false;
        }
        server.drain_output();
    }
    // Every speaker takes its floor only now: a holder silent for 1.5 s loses it.
    for (Room& room : rooms) {
        if (!take_floor(hub, *room.book, *room.speaker)) {
            std::fprintf(stderr, "no floor\n");
            return false;
        }
    }

    std::vector<double> latency_ms;
    latency_ms.reserve(static_cast<std::size_t>(seconds * 50) * listener_total);
    VoiceFrame frame;
    const std::uint64_t start = now_us();
    const std::uint64_t talk_until = start + static_cast<std::uint64_t>(seconds * 1e6);
    const std::uint64_t stop = talk_until + 500 * ms;   // the last frames' way through
    for (std::size_t r = 0; r < room_count; ++r) rooms[r].next_frame = start + r * 20 * ms / room_count;
    const double cpu_before = server.cpu_seconds_fine();
    const std::uint64_t received_before = hub.datagrams_received();
    std::unique_ptr<HelloFlood> flood;
    std::unique_ptr<HonestTlsProbe> probe;
    if (plan) {
        const std::vector<std::uint8_t> hello = recorded_client_hello(plan->share);
        if (hello.empty()) {
            std::fprintf(stderr, "no ClientHello for the group %s\n", plan->share.c_str());
            return false;
        }
        flood = std::make_unique<HelloFlood>(server.tcp, hello, plan->rate, plan->sources, plan->hold);
        probe = std::make_unique<HonestTlsProbe>(server.tcp, 100);
    }
    std::uint64_t next_tick = start, next_drain = start;
    for (std::uint64_t now = start; now < stop; now = now_us()) {
        std::uint64_t wake = next_tick;
        for (Room& room : rooms) {
            if (now < talk_until && now >= room.next_frame) {
                std::uint8_t f[frame_len] = {};
                store_be32(f, room.frames_sent++);
                store_be64(f + 4, now);
                (void)room.speaker->link().send_frame(f, now);
                room.speaker->flush(now);
                room.next_frame += 20 * ms;
            }
            if (now < talk_until) wake = std::min(wake, room.next_frame);
        }
        if (flood && now >= talk_until) {
            report_flood(*plan, *flood, *probe, static_cast<double>(now - start) / 1e6);
            flood.reset();
            probe.reset();
        }
        if (now >= next_tick) {
            for (const auto& p : hub.peers()) {
                p->link().tick(now);
                p->flush(now);
            }
            next_tick = now + 10 * ms;
        }
        if (now >= next_drain) {
            server.drain_output();
            next_drain = now + 100 * ms;
        }
        hub.pump(static_cast<std::int64_t>(wake > now ? std::min<std::uint64_t>(wake - now, 2 * ms) : 0));
        const std::uint64_t handled = now_us();
        for (const Room& room : rooms) {
            if (room.speaker->heard_since_flush) room.speaker->flush(handled);
            for (VoicePeer* l : room.listeners) {
                while (l->link().next_frame(frame)) {
                    if (frame.bytes.size() != frame_len) continue;
                    const std::uint64_t sent = load_be64(frame.bytes.data() + 4);
                    // Received when the datagram that completed it was read from the socket.
                    latency_ms.push_back(static_cast<double>(l->last_heard_at - sent) / 1000.0);
                }
                if (l->heard_since_flush) l->flush(handled);
            }
        }
    }
    const double wall = static_cast<double>(now_us() - start) / 1e6;
    const double cpu = server.cpu_seconds_fine() - cpu_before;
    const std::uint64_t packets_out = hub.datagrams_received() - received_before;
    std::size_t expected = 0;
    for (const Room& room : rooms) expected += std::size_t{room.frames_sent} * room.listeners.size();
    const std::size_t heard = latency_ms.size();
    const double p50 = percentile(latency_ms, 0.50), p99 = percentile(latency_ms, 0.99);
    std::printf("relay  N=%-4zu rooms=%zu  server CPU %5.1f %% of a core  latency p50 %.2f ms  p99 %.2f ms  "
                "frames heard %zu of %zu (%.2f %%)\n",
                listener_total, room_count, 100.0 * cpu / wall, p50, p99, heard, expected,
                expected ? 100.0 * static_cast<double>(heard) / static_cast<double>(expected) : 0.0);
    const double floor_us = floor_per_packet_us(listener_total);
    const double per_packet = packets_out ? cpu * 1e6 / static_cast<double>(packets_out) : 0.0;
    const double per_frame = heard ? cpu * 1e6 / static_cast<double>(heard) : 0.0;
    std::printf("floor  N=%-4zu seal + sendmmsg/32 %.2f us per packet  server %.2f us per packet out (%llu out), "
                "%.2f us per delivered frame  ratio per packet %.2f  per frame %.2f\n",
                listener_total, floor_us, per_packet, static_cast<unsigned long long>(packets_out), per_frame,
                floor_us > 0 ? per_packet / floor_us : 0.0, floor_us > 0 ? per_frame / floor_us : 0.0);
    std::fflush(stdout);
    return true;
}

// The server with no client at all: its CPU share over `seconds`, after a second to settle.
bool quiet_run(double seconds) {
    ServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "server did not start\n");
        return false;
    }
    const std::uint64_t settle = now_us() + 1'000'000;
    while (now_us() < settle) {
        server.drain_output();
        platform::sleep_us(100'000);
    }
    const double before = server.cpu_seconds();
    const double before_fine = server.cpu_seconds_fine();
    const std::uint64_t start = now_us();
    const std::uint64_t until = start + static_cast<std::uint64_t>(seconds * 1e6);
    while (now_us() < until) {
        server.drain_output();
        platform::sleep_us(200'000);
    }
    const double wall = static_cast<double>(now_us() - start) / 1e6;
    const double cpu = server.cpu_seconds() - before;
    const double fine = server.cpu_seconds_fine() - before_fine;
    std::printf("quiet  no clients  %.0f s  server CPU %.3f %% of a core (utime + stime %.0f ms; threads' run "
                "time %.2f ms, %.4f %%)\n",
                wall, 100.0 * cpu / wall, cpu * 1e3, fine * 1e3, 100.0 * fine / wall);
    std::fflush(stdout);
    return true;
}

bool idle_run(std::size_t sessions) {
    ServerProcess server;
    if (!server.start()) return false;
    PeerHub hub(server.udp, server.server_public);
    Wires wires(hub);
    // One session first, so what is measured is the per-session cost, not first-use growth.
    if (!wires.next_peer()) return false;
    const long before = server.rss_kb();
    const std::uint64_t start = now_us();
    for (std::size_t i = 1; i < sessions; ++i) {
        if (!wires.next_peer()) {
            std::fprintf(stderr, "handshake %zu failed\n", i);
            return false;
        }
        if (i % 256 == 0) server.drain_output();
    }
    const double took = static_cast<double>(now_us() - start) / 1e6;
    server.drain_output();
    const long after = server.rss_kb();
    std::printf("idle   %zu UDP sessions  RSS %ld KB -> %ld KB  %.2f KB per session  (%.1f s of handshakes)\n",
                sessions, before, after, static_cast<double>(after - before) / static_cast<double>(sessions - 1),
                took);
    std::fflush(stdout);
    return true;
}

// Every session holds four control messages one fragment short of complete (4 x 35 fragments
// of 1100 bytes), the most one session may; the resident memory before, at its highest while
// they arrive, and once they are 10 s old and the server's sweep has dropped them.
bool fragment_run(std::size_t sessions) {
    ServerProcess server;
    if (!server.start()) return false;
    PeerHub hub(server.udp, server.server_public);
    Wires wires(hub);
    std::vector<VoicePeer*> peers;
    for (std::size_t i = 0; i < sessions; ++i) {
        VoicePeer* p = wires.next_peer();
        if (!p) {
            std::fprintf(stderr, "handshake %zu failed\n", i);
            return false;
        }
        peers.push_back(p);
        if (i % 256 == 0) server.drain_output();
    }
    server.drain_output();
    const long idle = server.rss_kb();
    long peak = idle;
    const std::uint64_t start = now_us();
    std::size_t sent = 0;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        sent += send_partial_messages(*peers[i]);
        // A pause every 16 sessions lets the server keep up, so that what it holds is what was sent.
        if (i % 16 == 15) {
            hub.pump(static_cast<std::int64_t>(5 * ms));
            server.drain_output();
            peak = std::max(peak, server.rss_kb());
        }
    }
    hub.pump(static_cast<std::int64_t>(200 * ms));
    peak = std::max(peak, server.rss_kb());
    const double took = static_cast<double>(now_us() - start) / 1e6;
    // The partials are dropped at the first sweep 10 s after their first fragment: the last
    // ones 10 s after the sending ended.
    const std::uint64_t until = now_us() + static_cast<std::uint64_t>(partial_lifetime_us) + 1'500'000;
    while (now_us() < until) {
        hub.pump(static_cast<std::int64_t>(100 * ms));
        server.drain_output();
    }
    const long after = server.rss_kb();
    std::printf("frags  %zu sessions x %zu fragments (%zu in %.1f s)  RSS %ld KB -> peak %ld KB -> 10 s after %ld KB "
                "(%+.1f %% of before)\n",
                sessions, sent / std::max<std::size_t>(sessions, 1), sent, took, idle, peak, after,
                100.0 * static_cast<double>(after - idle) / static_cast<double>(idle));
    std::fflush(stdout);
    return true;
}

constexpr const char* usage =
    "usage: relay_load [--listeners N[,N...]] [--seconds S] [--idle-sessions N] [--fragment-sessions N]\n"
    "                  [--tls-flood R,R...] [--flood-sources N] [--flood-share G] [--flood-hold N]\n"
    "                  [--quiet-seconds S] [--server PATH]\n"
    "\n"
    "Starts the real miranteld on loopback and measures it from outside:\n"
    "  relay  one speaker per room, 50 frames a second, to N listeners in all (default 10,100,500;\n"
    "         each 1 to 2000): the server's CPU share and the latency p50/p99\n"
    "  idle   resident memory before and after N sessions that only made their handshake\n"
    "         (default 10000, at most 10000; 0 or 1 skips it)\n"
    "  frags  resident memory while N sessions each hold the most partial control messages they may,\n"
    "         and after the server dropped them (default 0: skipped; at most 10000)\n"
    "  tlsflood  for each R of --tls-flood R[,R...] (each 0 to 2000), a relay run with the first\n"
    "         --listeners count while R recorded ClientHellos a second arrive over new TCP\n"
    "         connections from --flood-sources loopback addresses (default 1, at most 1000), whose\n"
    "         key share is for --flood-share (X25519, P-256 or P-384; default X25519), and an honest\n"
    "         TLS client from another address makes a handshake every 100 ms; with --tls-flood the\n"
    "         plain relay runs are skipped; --flood-hold N keeps the last N flood connections open\n"
    "         (default 0: each is closed right after its hello; at most 1000)\n"
    "  quiet  the server's CPU share with no client over S seconds (--quiet-seconds, default 0:\n"
    "         skipped; at most 600)\n"
    "With each relay run it also measures the floor: one 100-byte ChaCha20-Poly1305 seal plus a share\n"
    "of a sendmmsg of 32 to N loopback sockets, and prints the server's CPU per packet out and per\n"
    "delivered frame against it.\n"
    "--seconds is the talking time of each relay run (default 10, 1 to 60).\n"
    "--server PATH measures another miranteld (an older build, say).\n";

// A whole number or a list of them, every character a digit or a comma.
bool parse_numbers(const std::string& text, std::vector<std::size_t>& out) {
    if (text.empty() || text.find_first_not_of("0123456789,") != std::string::npos) return false;
    std::istringstream in(text);
    std::string item;
    out.clear();
    while (std::getline(in, item, ',')) {
        if (item.empty() || item.size() > 9) return false;
        out.push_back(std::stoul(item));
    }
    return !out.empty();
}

}  // namespace
}  // namespace mirantel::test

int main(int argc, char** argv) {
    using namespace mirantel::test;
    std::vector<std::size_t> listeners = {10, 100, 500};
    std::size_t seconds = 10;
    std::size_t idle_sessions = 10000;
    std::size_t fragment_sessions = 0;
    std::size_t quiet_seconds = 0;
    std::vector<std::size_t> flood_rates;
    TlsFloodPlan plan;
    for (int i = 1; i < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if ((flag == "--flood-share" || flag == "--server") && i + 1 < argc) {
            (flag == "--server" ? server_exe : plan.share) = argv[i + 1];
            continue;
        }
        std::vector<std::size_t> numbers;
        const bool known = flag == "--listeners" || flag == "--seconds" || flag == "--idle-sessions" ||
                           flag == "--fragment-sessions" || flag == "--tls-flood" || flag == "--flood-sources" ||
                           flag == "--flood-hold" || flag == "--quiet-seconds";
        if (!known || i + 1 >= argc || !parse_numbers(argv[i + 1], numbers) ||
            (flag != "--listeners" && flag != "--tls-flood" && numbers.size() != 1)) {
            std::fprintf(stderr, "relay_load: bad option '%s'\n\n%s", flag.c_str(), usage);
            return 2;
        }
        if (flag == "--listeners") listeners = numbers;
        if (flag == "--seconds") seconds = std::clamp<std::size_t>(numbers[0], 1, 60);
        if (flag == "--idle-sessions") idle_sessions = std::min<std::size_t>(numbers[0], 10000);
        if (flag == "--fragment-sessions") fragment_sessions = std::min<std::size_t>(numbers[0], 10000);
        if (flag == "--tls-flood") flood_rates = numbers;
        if (flag == "--flood-sources") plan.sources = std::clamp<std::size_t>(numbers[0], 1, 1000);
        if (flag == "--flood-hold") plan.hold = std::min<std::size_t>(numbers[0], 1000);
        if (flag == "--quiet-seconds") quiet_seconds = std::min<std::size_t>(numbers[0], 600);
    }
    bool ok = true;
    for (std::size_t rate : flood_rates) {
        plan.rate = std::min<std::size_t>(rate, 2000);
        ok = relay_run(std::clamp<std::size_t>(listeners[0], 1, 2000), static_cast<double>(seconds), &plan) && ok;
    }
    if (flood_rates.empty()) {
        for (std::size_t n : listeners) ok = relay_run(std::clamp<std::size_t>(n, 1, 2000), static_cast<double>(seconds)) && ok;
    }
    if (idle_sessions > 1) ok = idle_run(idle_sessions) && ok;
    if (fragment_sessions > 0) ok = fragment_run(fragment_sessions) && ok;
    if (quiet_seconds > 0) ok = quiet_run(static_cast<double>(quiet_seconds)) && ok;
    return ok ? 0 : 1;
}
