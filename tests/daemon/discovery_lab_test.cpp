// Starts of the real server inside a lab of private namespaces, under a CPU hog: the server's
// namespace has LAN links and links that selection leaves out, each with its peer in a namespace
// of its own. On every start, from the first turn, every admitted link must get the periodic mDNS
// announcements and an answer to a browse, and the others nothing.
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ip_literal.h"
#include "platform/socket.h"
#include "server/mdns.h"
#include "testkit/process_runner.h"
#include "tests/support/netns.h"
#include "testkit/temp_dir.h"

namespace mirantel {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Link {
    const char* name;          // on the server side
    const char* server_cidr;
    const char* peer_cidr;
    bool admitted;             // announced with --advertise-lan auto
    bool peer_up;              // a link whose peer is down has no carrier
};

const Link links[] = {
    {"lan0", "10.77.1.1/24", "10.77.1.2/24", true, true},
    {"wlan7", "192.168.77.1/24", "192.168.77.2/24", true, true},
    {"mydocker7", "10.77.5.1/24", "10.77.5.2/24", true, true},   // the name only contains "docker"
    {"Docker7", "10.77.4.1/24", "10.77.4.2/24", false, true},
    {"myvbox7", "10.77.6.1/24", "10.77.6.2/24", false, true},
    {"eth7", "169.254.77.1/16", "169.254.77.2/16", false, true},   // not a LAN range
    {"eth8", "10.77.9.1/24", "10.77.9.2/24", false, false},
};
constexpr std::size_t link_count = std::size(links);

IpAddress host_of(const char* cidr) {
    const std::string s(cidr);
    auto ip = platform::parse_ip_literal(s.substr(0, s.find('/')));
    return ip ? *ip : IpAddress{};
}

std::vector<std::uint8_t> browse_query() {
    std::vector<std::uint8_t> q = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    for (std::string_view l : {"_mirantel", "_udp", "local"}) {
        q.push_back(static_cast<std::uint8_t>(l.size()));
        q.insert(q.end(), l.begin(), l.end());
    }
    q.insert(q.end(), {0, 0, 12, 0, 1});
    return q;
}

// One server namespace and one namespace per link for its peer; an mDNS listener on each peer.
class Lab {
public:
    bool build(std::string& why_not) {
        if (!server_.ready()) {
            why_not = server_.why_not();
            return false;
        }
        for (std::size_t i = 0; i < link_count; ++i) {
            peers_.push_back(std::make_unique<test::NetNamespace>());
            if (!peers_.back()->ready()) {
                why_not = peers_.back()->why_not();
                return false;
            }
            if (!make_link(i)) {
                why_not = std::string("cannot build link ") + links[i].name;
                return false;
            }
        }
        if (!server_.run("ip addr add fd77:1::1/64 dev lan0 nodad")) {
            why_not = "cannot add the IPv6 address";
            return false;
        }
        return open_listeners();
    }

    // Removes the link and makes it again with the same names and addresses.
    bool remake_link(std::size_t i) {
        return server_.run(std::string("ip link del ") + links[i].name) && make_link(i) && open_listener(i);
    }

    const test::NetNamespace& server() const { return server_; }
    platform::UdpSocket& listener(std::size_t i) { return listeners_[i]; }

private:
    bool make_link(std::size_t i) {
        const Link& l = links[i];
        const std::string peer = "p" + std::to_string(i);
        const std::string n = l.name;
        // No automatic IPv6 addresses: the lists stay as built here.
        const bool made = server_.run("ip link add " + n + " type veth peer name " + peer + " netns " +
                                      std::to_string(peers_[i]->pid())) &&
                          server_.run("ip link set " + n + " addrgenmode none && ip addr add " + l.server_cidr +
                                      " dev " + n + " && ip link set " + n + " up") &&
                          peers_[i]->run("ip link set " + peer + " addrgenmode none && ip addr add " + l.peer_cidr +
                                         " dev " + peer);
        if (!made || !l.peer_up) return made;
        return peers_[i]->run("ip link set " + peer + " up && ip route add 224.0.0.0/4 dev " + peer);
    }

    bool open_listeners() {
        listeners_.resize(link_count);
        for (std::size_t i = 0; i < link_count; ++i) {
            if (!open_listener(i)) return false;
        }
        return true;
    }

    bool open_listener(std::size_t i) {
        bool ok = false;
        peers_[i]->enter([&] {
            auto s = platform::UdpSocket::open_shared_v4(mdns_port);
            if (!s) return;
            const IpAddress me = host_of(links[i].peer_cidr);
            ok = s->join_multicast_group(mdns_group(), me) && s->set_multicast_interface(me);
            listeners_[i] = std::move(*s);
        });
        return ok || !links[i].peer_up;
    }

    test::NetNamespace server_;
    std::vector<std::unique_ptr<test::NetNamespace>> peers_;
    std::vector<platform::UdpSocket> listeners_;
};

// Keeps one core busy until destroyed.
class CpuHog {
public:
    CpuHog() : thread_([this] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
    }) {}
    ~CpuHog() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What one listener heard: mDNS responses from its link's server address, by arrival time.
struct Heard {
    std::vector<Clock::time_point> at;
    std::size_t between(Clock::time_point from, Clock::time_point to) const {
        std::size_t n = 0;
        for (auto t : at) n += t >= from && t < to ? 1 : 0;
        return n;
    }
};

// One start of the server in `lab`, watched for `window` from its start-up line.
struct Start {
    std::unique_ptr<test::Child> server;
    test::TempDir home;
    Clock::time_point online{};
    std::optional<Clock::time_point> queried;
    std::vector<Heard> heard = std::vector<Heard>(link_count);
};

std::unique_ptr<test::Child> start_server(const Lab& lab, const std::string& home) {
    test::RunOptions o;
    o.deadline = milliseconds(60'000);
    return std::make_unique<test::Child>(
        std::vector<std::string>{"--net=" + lab.server().path(), MIRANTELD_PATH, "--home", home, "--listen-udp",
                                 "0.0.0.0:0", "--listen-tcp", "off", "--health-bind", "off", "--no-log-file",
                                 "--advertise-lan", "auto"},
        o, "/usr/bin/nsenter");
}

// Reads every waiting datagram of the labs' listeners into the starts' records.
void drain(std::vector<std::unique_ptr<Lab>>& labs, std::vector<Start>& starts) {
    std::vector<std::uint8_t> buf(2048);
    for (std::size_t k = 0; k < labs.size(); ++k) {
        for (std::size_t i = 0; i < link_count; ++i) {
            platform::UdpSocket& s = labs[k]->listener(i);
            if (!s.is_open()) continue;
            SocketAddress from;
            for (;;) {
                const auto r = s.receive_wait(buf, from, 0);
                if (r.status != platform::IoStatus::ok) break;
                const bool response = r.bytes > 2 && (buf[2] & 0x80) != 0;
                if (response && from.ip == host_of(links[i].server_cidr)) starts[k].heard[i].at.push_back(Clock::now());
            }
        }
    }
}

// Watches the starts for `window` each; sends one browse from lan0's peer one second after
// the first announcement there, between two periodic ones.
void watch(std::vector<std::unique_ptr<Lab>>& labs, std::vector<Start>& starts, milliseconds window) {
    const auto query = browse_query();
    std::vector<const platform::UdpSocket*> all;
    for (auto& lab : labs) {
        for (std::size_t i = 0; i < link_count; ++i) all.push_back(&lab->listener(i));
    }
    Clock::time_point end{};
    for (const Start& s : starts) end = std::max(end, s.online + window);
    while (Clock::now() < end) {
        (void)platform::UdpSocket::wait_any(all, 20'000);
        drain(labs, starts);
        for (std::size_t k = 0; k < labs.size(); ++k) {
            Start& s = starts[k];
            if (s.queried || s.heard[0].at.empty() || Clock::now() < s.heard[0].at.front() + milliseconds(1000)) {
                continue;
            }
            s.queried = Clock::now();
            (void)labs[k]->listener(0).send_to(query, SocketAddress{mdns_group(), mdns_port});
        }
    }
}

class DiscoveryLab : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::size_t k = 0; k < lab_count; ++k) {
            labs_.push_back(std::make_unique<Lab>());
            std::string why_not;
            if (!labs_.back()->build(why_not)) GTEST_SKIP() << "network namespaces unavailable: " << why_not;
        }
    }
    static constexpr std::size_t lab_count = 5;
    std::vector<std::unique_ptr<Lab>> labs_;
};

TEST_F(DiscoveryLab, EveryStartAnnouncesAndAnswersOnEveryAdmittedLink) {
    // Twenty starts: five labs side by side, four starts in a row in each.
    constexpr int rounds = 4;
    const milliseconds window(10'500);   // announcements at about 0, 3, 6 and 9 s
    CpuHog hog;
    for (int round = 0; round < rounds; ++round) {
        std::vector<Start> starts(labs_.size());
        for (std::size_t k = 0; k < labs_.size(); ++k) {
            starts[k].server = start_server(*labs_[k], starts[k].home.file("home"));
            ASSERT_TRUE(starts[k].server->wait_for_err("SERVER_START")) << starts[k].server->err_so_far();
            starts[k].online = Clock::now();
        }
        watch(labs_, starts, window);
        for (std::size_t k = 0; k < labs_.size(); ++k) {
            Start& s = starts[k];
            s.server->signal(SIGTERM);
            const test::RunResult r = s.server->finish();
            EXPECT_EQ(r.exit_status, 0) << r.err;
            const std::string where = "round " + std::to_string(round) + ", lab " + std::to_string(k);
            ASSERT_TRUE(s.queried) << where << ": no announcement on lan0";
            for (std::size_t i = 0; i < link_count; ++i) {
                const Heard& h = s.heard[i];
                const std::size_t answers = h.between(*s.queried, *s.queried + milliseconds(1000));
                if (!links[i].admitted) {
                    EXPECT_EQ(h.at.size(), 0u) << where << ", " << links[i].name;
                    continue;
                }
                EXPECT_EQ(answers, 1u) << where << ", " << links[i].name << ": answer to the browse";
                EXPECT_GE(h.at.size() - answers, 4u) << where << ", " << links[i].name << ": announcements";
            }
        }
    }
}

TEST_F(DiscoveryLab, ALinkMadeAgainAnswersBrowsesAgain) {
    Lab& lab = *labs_[0];
    std::vector<std::unique_ptr<Lab>> one;
    one.push_back(std::move(labs_[0]));
    std::vector<Start> starts(1);
    starts[0].server = start_server(lab, starts[0].home.file("home"));
    ASSERT_TRUE(starts[0].server->wait_for_err("SERVER_START")) << starts[0].server->err_so_far();

    // Gone and back with the same name and address: the kernel dropped the old membership.
    // The browse goes out a second after the first announcement heard on the new link; the
    // window leaves room for three announcement turns, since other tests may load the machine.
    ASSERT_TRUE(lab.remake_link(0));
    starts[0].online = Clock::now();
    watch(one, starts, milliseconds(10'000));
    const Start& s = starts[0];
    ASSERT_TRUE(s.queried) << "no announcement on the new link";
    EXPECT_GE(s.heard[0].between(*s.queried, *s.queried + milliseconds(1500)), 1u) << "the browse went unanswered";
    starts[0].server->signal(SIGTERM);
    EXPECT_EQ(starts[0].server->finish().exit_status, 0);
}

}  // namespace
}  // namespace mirantel
