// bench/relay_load.cpp -- the real miranteld under relay load on loopback, measured from outside:
//
//   relay   one speaker per room at 50 frames a second (60-byte frames) to N listeners in all,
//           rooms of at most 125 listeners (a room holds 128 members), every client a coded
//           voice link of the client library; the server's CPU share over the talking time
//           (utime + stime of /proc/<pid>/stat) and the latency from the speaker's send to the
//           listener's decoded frame, p50 and p99.
//   idle    the server's resident memory (VmRSS of /proc/<pid>/status) before and after
//           10000 UDP sessions that only made their handshake: KB per session.
//
// Bounded: fixed counts and a fixed talking time, loopback only, the server started with
// --advertise-lan off and stopped with SIGTERM at the end. Clients run in this one process on one
// thread, so on a small machine their work shares the cores with the server's.
//
//   relay_load [--listeners 10,100,500] [--seconds 10] [--idle-sessions 10000]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/daemon/process_runner.h"
#include "tests/daemon/running_server.h"
#include "tests/daemon/voice_peer.h"
#include "tests/support/temp_dir.h"

namespace mirantel::test {
namespace {

constexpr std::uint64_t ms = 1000;
constexpr std::size_t listeners_per_room = 125;
constexpr std::size_t sessions_per_address = 32;   // the server's per-address limit
constexpr std::size_t frame_len = 60;

// The server process, its ports and key, and what /proc says about it.
class ServerProcess {
public:
    bool start() {
        const std::vector<std::string> args = {
            "--home", home_.path(), "--listen-udp", "127.0.0.1:0", "--listen-tcp", "127.0.0.1:0",
            "--health-bind", "127.0.0.1:" + std::to_string(free_tcp_port()), "--advertise-lan", "off",
            "--log-format", "json", "--log-level", "info", "--no-log-file", "--name", "Load Radio"};
        RunOptions options;
        options.deadline = std::chrono::milliseconds(600'000);
        child_ = std::make_unique<Child>(args, options);
        if (!child_->started()) return false;
        std::optional<json> online;
        for (int i = 0; i < 100 && !online; ++i) {
            child_->pump(100);
            online = find_event(child_->err_so_far(), "SERVER_START");
        }
        if (!online) return false;
        udp = SocketAddress{localhost, static_cast<std::uint16_t>((*online)["a"].get<int>())};
        std::ifstream f(home_.file("miranteld.key"), std::ios::binary);
        std::vector<std::uint8_t> key((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (key.size() != 64) return false;
        server_public = crypto::x25519_public_key(crypto::SecretKey(std::span<const std::uint8_t>(key).subspan(32, 32)));
        crypto::wipe(key);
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
    // Resident set in KB.
    long rss_kb() const {
        std::ifstream f("/proc/" + std::to_string(child_->pid()) + "/status");
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        }
        return -1;
    }

    SocketAddress udp;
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

bool relay_run(std::size_t listener_total, double seconds) {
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
    const double cpu_before = server.cpu_seconds();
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
    const double cpu = server.cpu_seconds() - cpu_before;
    std::size_t expected = 0;
    for (const Room& room : rooms) expected += std::size_t{room.frames_sent} * room.listeners.size();
    const std::size_t heard = latency_ms.size();
    const double p50 = percentile(latency_ms, 0.50), p99 = percentile(latency_ms, 0.99);
    std::printf("relay  N=%-4zu rooms=%zu  server CPU %5.1f %% of a core  latency p50 %.2f ms  p99 %.2f ms  "
                "frames heard %zu of %zu (%.2f %%)\n",
                listener_total, room_count, 100.0 * cpu / wall, p50, p99, heard, expected,
                expected ? 100.0 * static_cast<double>(heard) / static_cast<double>(expected) : 0.0);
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

std::vector<std::size_t> parse_list(const std::string& s) {
    std::vector<std::size_t> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::stoul(item));
    return out;
}

}  // namespace
}  // namespace mirantel::test

int main(int argc, char** argv) {
    using namespace mirantel::test;
    std::vector<std::size_t> listeners = {10, 100, 500};
    double seconds = 10;
    std::size_t idle_sessions = 10000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--listeners") listeners = parse_list(value);
        else if (flag == "--seconds") seconds = std::clamp(std::stod(value), 1.0, 60.0);
        else if (flag == "--idle-sessions") idle_sessions = std::clamp<std::size_t>(std::stoul(value), 0, 10000);
    }
    bool ok = true;
    for (std::size_t n : listeners) ok = relay_run(std::clamp<std::size_t>(n, 1, 2000), seconds) && ok;
    if (idle_sessions > 1) ok = idle_run(idle_sessions) && ok;
    return ok ? 0 : 1;
}
