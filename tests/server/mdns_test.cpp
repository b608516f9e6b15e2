/*
 * Builds announcement messages from fixed keys, a name, an address and ports, parses them back
 * with the test DNS reader and compares the records with literal values. Queries go the other way:
 * datagrams assembled by hand are put to the matcher, which says whether they ask for the service.
 * The membership test needs no socket, since a callback takes the place of the multicast join and
 * logs what it was asked.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/mdns.h"
#include "tests/server/dns_reader.h"
#include "tests/support/crypto_env.h"

namespace mirantel {
namespace {

// Bytes count up from first and wrap past 0xff, so key(0x0a) starts 0a 0b 0c 0d. The expected
// instance and host names contain those four bytes in hex.
crypto::Key32 key(std::uint8_t first) {
    crypto::Key32 k{};
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(first + i);
    return k;
}

TEST(Mdns, MessageHoldsTheFourRecordsInOrder) {
    const crypto::Key32 ed = key(0x0a), x = key(0x90);
    const std::string name = "Base Camp \xF0\x9F\x93\xBB";
    const auto bytes = build_mdns_message(ed, x, name, IpAddress::v4(192, 168, 1, 20), 4433, 0);
    auto msg = test::read_dns(bytes);
    ASSERT_TRUE(msg) << "not a DNS message";
    EXPECT_EQ(msg->id, 0);
    EXPECT_EQ(msg->flags, 0x8400);
    EXPECT_EQ(msg->questions, 0);
    ASSERT_EQ(msg->answers.size(), 4u);
    EXPECT_EQ(msg->authority, 0);
    EXPECT_EQ(msg->additional, 0);
    EXPECT_FALSE(msg->compressed);

    const std::string instance = "mirantel-0a0b0c0d._mirantel._udp.local";
    const std::string host = "mr-0a0b0c0d.local";
    struct Expect { std::string owner; std::uint16_t type; std::uint16_t cls; };
    // Types 12, 33, 16 and 1 are PTR, SRV, TXT and A. The top class bit is the mDNS cache-flush
    // bit; the PTR goes without it because other hosts may hold records under the same service
    // name.
    const Expect expect[] = {
        {"_mirantel._udp.local", 12, 0x0001},
        {instance, 33, 0x8001},
        {instance, 16, 0x8001},
        {host, 1, 0x8001},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const test::DnsRecord& r = msg->answers[i];
        EXPECT_EQ(r.owner, expect[i].owner) << i;
        EXPECT_EQ(r.type, expect[i].type) << i;
        EXPECT_EQ(r.cls, expect[i].cls) << i;
        EXPECT_EQ(r.ttl, 120u) << i;
    }
    EXPECT_EQ(test::dns_name_at(msg->answers[0].rdata, 0), instance);
    const auto& srv = msg->answers[1].rdata;
    // SRV data is priority, weight and port at two bytes each, then the target name. Port 4433 is
    // 0x1151. The size check comes first because the iterators below would run past a shorter
    // record.
    ASSERT_GE(srv.size(), 7u);
    EXPECT_EQ(std::vector<std::uint8_t>(srv.begin(), srv.begin() + 6), (std::vector<std::uint8_t>{0, 0, 0, 0, 0x11, 0x51}));
    EXPECT_EQ(test::dns_name_at(srv, 6), host);
    // The builder's second key comes out under pk and its first under ed.
    EXPECT_EQ(test::txt_strings(msg->answers[2].rdata),
              (std::vector<std::string>{"v=1", "pk=" + crypto::base64url_encode(x), "ed=" + crypto::base64url_encode(ed),
                                        "name=" + name, "tcp=0"}));
    EXPECT_EQ(msg->answers[3].rdata, (std::vector<std::uint8_t>{192, 168, 1, 20}));
}

TEST(Mdns, OnlyTheAddressRecordDiffersBetweenInterfaces) {
    const crypto::Key32 ed = key(1), x = key(2);
    const std::string longest(32, 'n');
    const auto a = build_mdns_message(ed, x, longest, IpAddress::v4(10, 0, 0, 1), 4433, 4434);
    const auto b = build_mdns_message(ed, x, longest, IpAddress::v4(192, 168, 7, 9), 4433, 4434);
    ASSERT_EQ(a.size(), b.size());
    // The address record is last and its data is four bytes, so cutting those off must leave equal
    // messages.
    ASSERT_EQ(std::vector<std::uint8_t>(a.begin(), a.end() - 4), std::vector<std::uint8_t>(b.begin(), b.end() - 4));
    const auto txt = test::txt_strings(test::read_dns(a)->answers[2].rdata);
    // Five characters of name= plus the 32 of the name make 37, so nothing was cut.
    EXPECT_EQ(txt[3].size(), 37u);
    EXPECT_EQ(txt[4], "tcp=4434");
    // Another key file gives other names.
    const auto c = test::read_dns(build_mdns_message(key(0xf0), x, longest, IpAddress::v4(10, 0, 0, 1), 4433, 4434));
    EXPECT_EQ(c->answers[3].owner, "mr-f0f1f2f3.local");
}

// Writes the name as length-prefixed labels after a 12-byte header: _http._tcp.local becomes 5
// _http 4 _tcp 5 local. Pass names without a trailing dot, which would add a second zero length,
// and with labels under 64 bytes, as neither is checked.
std::vector<std::uint8_t> query_for(const std::string& service, bool response = false) {
    std::vector<std::uint8_t> q = {0, 0, static_cast<std::uint8_t>(response ? 0x84 : 0), 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    while (start <= service.size()) {
        std::size_t dot = service.find('.', start);
        if (dot == std::string::npos) dot = service.size();
        q.push_back(static_cast<std::uint8_t>(dot - start));
        q.insert(q.end(), service.begin() + static_cast<long>(start), service.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    // The zero byte ends the name, then come type PTR and class IN.
    q.insert(q.end(), {0, 0, 12, 0, 1});
    return q;
}

TEST(Mdns, AQueryMentioningTheServiceInAnyCaseIsAnswered) {
    struct Row { const char* label; std::vector<std::uint8_t> datagram; bool answer; };
    // The instance name matches through its second label. The 23-byte row has the service text
    // directly after the header, with no length byte in front.
    const Row rows[] = {
        {"browse", query_for("_mirantel._udp.local"), true},
        {"upper case", query_for("_MIRANTEL._udp.local"), true},
        {"mixed case", query_for("_MiRaNtEl._udp.local"), true},
        {"instance name", query_for("mirantel-0a0b0c0d._mirantel._udp.local"), true},
        {"another service", query_for("_http._tcp.local"), false},
        {"without the underscore", query_for("mirantel._udp.local"), false},
        {"a response", query_for("_mirantel._udp.local", true), false},
        {"23 bytes", {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, '_', 'm', 'i', 'r', 'a', 'n', 't', 'e', 'l', 0, 0}, false},
        {"empty", {}, false},
    };
    for (const Row& r : rows) EXPECT_EQ(mdns_query_mentions_service(r.datagram), r.answer) << r.label;
}

TEST(Mdns, MembershipsFollowTheInterfaceList) {
    MdnsMemberships m;
    std::vector<IpAddress> tried;
    bool refuse_b = true;
    const IpAddress a = IpAddress::v4(10, 0, 0, 1), b = IpAddress::v4(10, 0, 0, 2), c = IpAddress::v4(10, 0, 0, 3);
    IpAddress v6{};
    v6.family = AddressFamily::ipv6;
    v6.bytes[0] = 0xfe, v6.bytes[1] = 0x80, v6.bytes[15] = 1;
    // Logs the address before deciding, so tried shows refused attempts too.
    auto join = [&](const IpAddress& ip) {
        tried.push_back(ip);
        return !(refuse_b && ip == b);
    };
    m.refresh(std::vector<LanInterface>{{"x", a, {}}, {"x", v6, {}}, {"y", b, {}}}, join);
    EXPECT_EQ(m.joined(), (std::vector<IpAddress>{a}));
    EXPECT_EQ(tried, (std::vector<IpAddress>{a, b}));   // never the IPv6 address
    tried.clear();
    refuse_b = false;
    m.refresh(std::vector<LanInterface>{{"y", b, {}}, {"z", c, {}}}, join);
    EXPECT_EQ(m.joined(), (std::vector<IpAddress>{b, c}));   // a forgotten, b tried again
    EXPECT_EQ(tried, (std::vector<IpAddress>{b, c}));
    // Every refresh asks again, so a membership the kernel dropped with a re-made link comes
    // back; one that is refused now leaves the set.
    tried.clear();
    refuse_b = true;
    m.refresh(std::vector<LanInterface>{{"y", b, {}}, {"z", c, {}}}, join);
    EXPECT_EQ(tried, (std::vector<IpAddress>{b, c}));
    EXPECT_EQ(m.joined(), (std::vector<IpAddress>{c}));
}

}  // namespace
}  // namespace mirantel
