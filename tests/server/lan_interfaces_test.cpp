/*
 * Checks how network adapters are turned into a list of LAN addresses, from single rules up to the
 * whole path. The name, range and broadcast rules are each tried on tables of literals. The
 * selection that combines them then runs on a hand-made adapter list, whose entries are flattened
 * to strings so that order, name, address and broadcast are compared at once. Narrowing to a bound
 * address works on the output of that selection. The last test runs the same path on the real
 * machine and can therefore check only general rules, not exact entries.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ip_literal.h"
#include "platform/process.h"
#include "server/lan_interfaces.h"

namespace mirantel {
namespace {

// A literal that does not parse fails the test without stopping it: the default address stands in,
// so the remaining rows are still checked.
IpAddress ip(const char* text) {
    auto parsed = platform::parse_ip_literal(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(IpAddress{});
}

TEST(LanInterfaces, AdapterNamesAreExcludedByPrefixOrContainedText) {
    struct Row { const char* name; bool excluded; };
    const Row rows[] = {
        {"Ethernet 2", false},
        {"Wi-Fi", false},
        {"WLAN", false},                      // wwan is a prefix, wlan is not
        {"wlan0", false},
        {"Mobile broadband", false},
        {"My Docker", false},                 // docker only as a prefix
        {"eth0", false},
        {"enp3s0", false},
        {"vEthernet (Default Switch)", true},
        {"vEthernet (WSL)", true},
        {"Docker Desktop", true},
        {"docker0", true},
        {"TAP-Windows Adapter V9", true},
        {"Tailscale", true},
        {"Bluetooth Network Connection", true},
        {"Connection over bluetooth", true},  // contains
        {"My WSL link", true},                // contains
        {"Hyper-V switch", true},
        {"br-1a2b3c", true},
        {"virbr0", true},
        {"wg0", true},
        {"tun0", true},
        {"rmnet_data0", true},
        {"v4-rmnet_data0", true},
        {"clat4", true},
        {"kube-ipvs0", true},
        {"Kube-bridge", true},                // any case
        {"\xC3\x89THERNET", false},           // ÉTHERNET: lower-cased by Unicode rules, no row matches
        {"\xE2\x84\xAAUBE-x", true},          // KELVIN SIGN lower-cases to k: "kube-x"
        {"DUMMY1", true},
        {"pan0", true},
    };
    // A string_view, so that the == in the loop compares text; between two const char* it would
    // compare addresses.
    const std::string_view kelvin_row = "\xE2\x84\xAAUBE-x";
    for (const Row& r : rows) {
        // Wine's lower-casing table lacks the Kelvin sign (Windows' has it): that row is for
        // the real systems.
        if (platform::running_under_wine() && r.name == kelvin_row) continue;
        EXPECT_EQ(is_excluded_adapter_name(r.name), r.excluded) << r.name;
    }
}

TEST(LanInterfaces, LanRangesAreThePrivateAndLocalBlocks) {
    struct Row { const char* address; bool lan; };
    const Row rows[] = {
        {"10.0.0.0", true},        {"10.255.255.255", true},   {"9.255.255.255", false},   {"11.0.0.0", false},
        {"172.16.0.1", true},      {"172.31.255.255", true},   {"172.15.255.255", false},  {"172.32.0.0", false},
        {"192.168.0.1", true},     {"192.168.255.255", true},  {"192.169.0.0", false},     {"192.167.255.255", false},
        {"169.254.10.10", false},  {"127.0.0.1", false},       {"8.8.8.8", false},         {"0.0.0.0", false},
        {"fe80::1", true},         {"febf::1", true},          {"fec0::1", false},         {"fc00::1", true},
        {"fdff:ffff::1", true},    {"fe00::1", false},         {"2001:db8::1", false},     {"::1", false},
        {"::ffff:10.0.0.1", false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(is_lan_address(ip(r.address)), r.lan) << r.address;
    }
}

TEST(LanInterfaces, BroadcastSetsTheHostBitsOfThePrefix) {
    struct Row { const char* address; unsigned prefix; const char* broadcast; };
    const Row rows[] = {
        {"192.168.1.20", 24, "192.168.1.255"}, {"10.1.2.3", 8, "10.255.255.255"},
        {"192.168.1.20", 32, "192.168.1.20"},  {"192.168.1.20", 40, "192.168.1.20"},
        {"192.168.1.20", 0, "255.255.255.255"}, {"172.20.3.4", 12, "172.31.255.255"},
        {"203.0.113.7", 31, "203.0.113.7"},    {"203.0.113.6", 31, "203.0.113.7"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(to_string(ipv4_broadcast(ip(r.address), r.prefix)), r.broadcast) << r.address << "/" << r.prefix;
    }
}

// Each adapter is there for one rule: loopback, a mix of address kinds, a private address behind
// an excluded name, an adapter that is down, and a public address listed before a private one.
// Both selection tests spell out their full result, so a change here usually means changing them
// too.
std::vector<platform::NetworkAdapter> sample_adapters() {
    return {
        {"lo", true, {{ip("127.0.0.1"), 8}, {ip("::1"), 128}}},
        {"Ethernet 2", true, {{ip("192.168.1.20"), 24}, {ip("169.254.10.10"), 16}, {ip("fe80::1"), 64},
                              {ip("2001:db8::5"), 64}}},
        {"docker0", true, {{ip("172.17.0.1"), 16}}},
        {"Wi-Fi", false, {{ip("10.9.9.9"), 8}}},   // down
        {"wan0", true, {{ip("203.0.113.7"), 24}, {ip("10.1.2.3"), 8}}},
    };
}

// The broadcast part is added only when present, so an IPv6 entry that wrongly carried one would
// show up as a different string.
std::vector<std::string> describe(const std::vector<LanInterface>& list) {
    std::vector<std::string> out;
    for (const LanInterface& e : list) {
        out.push_back(e.name + " " + to_string(e.address) + (e.broadcast ? " " + to_string(*e.broadcast) : ""));
    }
    return out;
}

TEST(LanInterfaces, FilteredListKeepsLanAddressesOfRealAdaptersInOrder) {
    const auto adapters = sample_adapters();
    // docker0 has a private address and is dropped by its name alone. wan0 stays although its
    // first address is public, since the range rule drops single addresses, not the adapter.
    EXPECT_EQ(describe(select_lan_interfaces(adapters, false)),
              (std::vector<std::string>{"Ethernet 2 192.168.1.20 192.168.1.255", "Ethernet 2 fe80::1",
                                        "wan0 10.1.2.3 10.255.255.255"}));
}

TEST(LanInterfaces, UnfilteredListKeepsEveryUpAdapterButNoLoopback) {
    const auto adapters = sample_adapters();
    // The flag lifts the name and range rules but not the other two: Wi-Fi is still left out for
    // being down, and lo for being loopback.
    EXPECT_EQ(describe(select_lan_interfaces(adapters, true)),
              (std::vector<std::string>{"Ethernet 2 192.168.1.20 192.168.1.255", "Ethernet 2 169.254.10.10 169.254.255.255",
                                        "Ethernet 2 fe80::1", "Ethernet 2 2001:db8::5",
                                        "docker0 172.17.0.1 172.17.255.255", "wan0 203.0.113.7 203.0.113.255",
                                        "wan0 10.1.2.3 10.255.255.255"}));
}

TEST(LanInterfaces, NarrowingKeepsOnlyTheBoundIpv4Address) {
    const auto list = select_lan_interfaces(sample_adapters(), true);
    EXPECT_EQ(describe(narrow_to_bind_address(list, ip("10.1.2.3"))),
              (std::vector<std::string>{"wan0 10.1.2.3 10.255.255.255"}));
    EXPECT_TRUE(narrow_to_bind_address(list, ip("192.168.1.21")).empty());
}

TEST(LanInterfaces, TheSystemListHasNoLoopbackAndOnlyUpAdapters) {
    // Reads this machine's adapters (no traffic): whatever they are, loopback never appears and
    // IPv4 entries carry a broadcast address.
    for (bool unfiltered : {false, true}) {
        for (const LanInterface& e : list_lan_interfaces(unfiltered)) {
            EXPECT_NE(e.name, "lo");
            EXPECT_FALSE(is_loopback_address(e.address));
            EXPECT_EQ(e.broadcast.has_value(), e.address.family == AddressFamily::ipv4);
            // The unfiltered list may hold public addresses, so the range is checked for the
            // filtered one only. A machine without usable adapters gives empty lists and passes.
            if (!unfiltered) {
                EXPECT_TRUE(is_lan_address(e.address)) << to_string(e.address);
            }
        }
    }
}

}  // namespace
}  // namespace mirantel
