// The pairing link as both ends see it: hosts as IP literals or DNS names, with or without a
// port, and the link text built and read back.
#include <gtest/gtest.h>

#include "proto/pairing_link.h"

namespace mirantel {
namespace {

TEST(LinkHost, LiteralsNamesAndPorts) {
    struct Row {
        const char* text;
        bool ok;
        const char* shown;   // to_string of the result
        bool literal;
    };
    // A missing port reads back as 0, which is unambiguous because a written 0 is refused. An IPv6
    // address without brackets is taken whole, so the 7 in 2001:db8::7 is not a port; a port needs
    // the brackets, and the shown form always has them.
    const Row rows[] = {
        {"192.168.1.20", true, "192.168.1.20:0", true},
        {"192.168.1.20:4433", true, "192.168.1.20:4433", true},
        {"2001:db8::7", true, "[2001:db8::7]:0", true},
        {"[2001:db8::7]", true, "[2001:db8::7]:0", true},
        {"[2001:db8::7]:50000", true, "[2001:db8::7]:50000", true},
        {"radio.example.org", true, "radio.example.org:0", false},
        {"radio.example.org.:65535", true, "radio.example.org.:65535", false},
        {"Base-Camp-1:4433", true, "Base-Camp-1:4433", false},
        {"localhost", true, "localhost:0", false},
        {"192.168.1.20:0", false, "", false},            // a port, when given, is 1..65535
        {"radio.example.org:0", false, "", false},
        {"radio.example.org:65536", false, "", false},
        {"radio.example.org:", false, "", false},
        {"radio.example.org:+80", false, "", false},
        {"192.168.1.999", false, "", false},             // digits only: not a name either
        {"1.2.3.4.5", false, "", false},
        {"[192.168.1.20]:4433", false, "", false},
        {"-radio.example.org", false, "", false},
        {"radio-.example.org", false, "", false},
        {"radio..example.org", false, "", false},
        {"radio_1.example.org", false, "", false},
        {"radio example", false, "", false},
        {"räd.example.org", false, "", false},
        {"", false, "", false},
        {":4433", false, "", false},
        {"[2001:db8::7", false, "", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        const auto host = parse_link_host(r.text);
        ASSERT_EQ(host.has_value(), r.ok);
        // Refused rows end here, so their shown and literal values are only filler.
        if (!host) continue;
        EXPECT_EQ(to_string(*host), r.shown);
        EXPECT_EQ(host->literal.has_value(), r.literal);
    }
}

TEST(LinkHost, NameLengthLimits) {
    const std::string label63(63, 'a'), label64(64, 'a');
    EXPECT_TRUE(is_dns_name(label63 + ".org"));
    EXPECT_FALSE(is_dns_name(label64 + ".org"));
    std::string name;
    while (name.size() + 4 <= dns_name_max_len) name += "abc.";
    // The loop stops up to three characters short of the limit, and this fills the gap. If the
    // limit is a multiple of 4 there is no gap and the name ends in a dot, which the next line
    // replaces. All labels stay short, so total length alone decides the checks below.
    name.resize(dns_name_max_len, 'x');
    if (name.back() == '.') name.back() = 'x';
    EXPECT_TRUE(is_dns_name(name)) << name.size();
    EXPECT_TRUE(is_dns_name(name + "."));                  // the root dot does not count
    EXPECT_FALSE(is_dns_name(name + "x"));
}

class PairingLinkText : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(crypto::crypto_init());
        crypto::SecretKey x, ed;
        x[0] = 7;
        ed[0] = 9;
        link.x25519_public = crypto::x25519_public_key(x);
        link.ed25519_public = crypto::ed25519_public_key(ed);
        // Starts with an ampersand, so it must follow at least one other query parameter.
        keys = "&sp=" + crypto::base64url_encode(link.x25519_public) + "&ed=" + crypto::base64url_encode(link.ed25519_public);
    }
    PairingLink link;
    std::string keys;
};

TEST_F(PairingLinkText, BuiltAndReadBackWithNamesAndLiterals) {
    link.udp = *parse_link_host("radio.example.org:4433");
    link.tcp = *parse_link_host("[2001:db8::7]:443");
    const std::string text = "mirantel://server?s=radio.example.org:4433&t=[2001:db8::7]:443" + keys;
    EXPECT_EQ(format_pairing_link(link), text);
    // Surrounding spaces and a line ending must not matter to the reader. The comparison below
    // then covers both hosts and both keys.
    auto read = read_pairing_link("  " + text + "\r\n");
    ASSERT_TRUE(std::holds_alternative<PairingLink>(read)) << std::get<std::string>(read);
    EXPECT_EQ(std::get<PairingLink>(read), link);
}

TEST_F(PairingLinkText, HostsWithoutAPortAreRefused) {
    // The std::string loop variable is what lets the literals be joined with + below.
    // parse_link_host accepts such hosts without a port, but a link must name one.
    for (const std::string s : {"radio.example.org", "192.168.1.20", "[::1]"}) {
        auto read = read_pairing_link("mirantel://server?s=" + s + keys);
        ASSERT_TRUE(std::holds_alternative<std::string>(read)) << s;
        EXPECT_EQ(std::get<std::string>(read), "bad UDP address in pairing link");
    }
    // The UDP address is valid here, so reading gets as far as the TCP one, which fails on the
    // underscore.
    auto read = read_pairing_link("mirantel://server?s=radio.example.org:1&t=radio_x:2" + keys);
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    EXPECT_EQ(std::get<std::string>(read), "bad TCP address in pairing link");
}

}  // namespace
}  // namespace mirantel
