/*
 * Checks the start-up banner of the server: its text lines, the pairing link and the QR block
 * drawn from that link. default_inputs() gives one complete BannerInputs; tests change a few
 * fields and read what banner_text() or pairing_link() makes of them. A colour sequence opens each
 * line of the QR block, which lets without_qr() cut the block out and modules_of() turn it back
 * into dark and light modules. One test needs the zbarimg program to decode the block, and the
 * last one runs the real server and works out the expected lines from the key file it leaves
 * behind.
 */
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/banner.h"
#include "daemon/qr_code.h"
#include "platform/ip_literal.h"
#include "proto/names_fingerprint.h"
#include "server/identity.h"
#include "testkit/process_runner.h"
#include "tests/support/crypto_env.h"
#include "testkit/temp_dir.h"

namespace mirantel::daemon {
namespace {

// A literal that does not parse is reported here and replaced by a default SocketAddress, so a
// mistyped address fails the test that uses it instead of reading an empty optional.
SocketAddress sock(const char* text) {
    auto parsed = platform::parse_socket_literal(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(SocketAddress{});
}

LanInterface lan(const char* name, const char* address) {
    LanInterface e{name, *platform::parse_ip_literal(address), std::nullopt};
    if (e.address.family == AddressFamily::ipv4) e.broadcast = ipv4_broadcast(e.address, 24);
    return e;
}

// Consecutive bytes from first upwards: key_of(1) holds 1 to 32 and key_of(100) holds 100 to 131.
// The two keys differ in every byte, so swapping sp and ed in the link would show.
crypto::Key32 key_of(std::uint8_t first) {
    crypto::Key32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
    return k;
}

// The default start on a machine with one Wi-Fi address.
BannerInputs default_inputs() {
    BannerInputs in;
    in.name = "Base Camp";
    in.ed25519_public = key_of(1);
    in.x25519_public = key_of(100);
    // Both sockets are bound to the wildcard, which is no address a phone could connect to, so the
    // link has to take its host from lan_interfaces.
    in.udp_local = sock("0.0.0.0:4433");
    in.tcp_local = sock("0.0.0.0:4433");
    in.health_local = sock("127.0.0.1:4435");
    in.lan_interfaces = {lan("Wi-Fi", "192.168.1.20"), lan("Wi-Fi", "fe80::1")};
    in.discovery = {DiscoveryState::running, {lan("Wi-Fi", "192.168.1.20")}, false};
    in.home = "/home/op/.local/share/miranteld";
    in.config_path = "/home/op/.local/share/miranteld/config.json";
    in.log_file = "/home/op/.local/share/miranteld/logs/server.jsonl";
    return in;
}

// Newlines are dropped and empty lines kept, so that indexes match the printed lines: "a\n\nb\n"
// gives "a", "" and "b", with no empty element for the final newline.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The banner without its QR block (the lines carrying colour sequences), which is checked apart.
std::string without_qr(const std::string& banner) {
    std::string out;
    for (const std::string& line : lines_of(banner)) {
        // rfind() from position 0 can match only at the start of the line, which makes it a
        // starts-with test.
        if (line.rfind("\x1b[30;47m", 0) != 0) out += line + "\n";
    }
    return out;
}

TEST(Banner, DefaultStartPrintsEveryLineInOrder) {
    const BannerInputs in = default_inputs();
    const std::string sp = crypto::base64url_encode(in.x25519_public);
    const std::string ed = crypto::base64url_encode(in.ed25519_public);
    // 32 bytes take 44 base64 characters with padding and 43 without, so this also shows that no
    // '=' gets into the link.
    ASSERT_EQ(sp.size(), 43u);
    const std::string fp = fingerprint_text(server_fingerprint(in.ed25519_public, in.x25519_public));
    // Both wildcard binds turn into the Wi-Fi address, each with the port of its own socket.
    const std::string link = "mirantel://server?s=192.168.1.20:4433&t=192.168.1.20:4433&sp=" + sp + "&ed=" + ed;
    const std::string rule(60, '=');
    // The UDP and TCP lines show the bound wildcard as it is; only the link names a reachable
    // address. The interface list comes from in.discovery, which is why fe80::1 is missing from
    // it, and level=info is a default that default_inputs() leaves alone.
    const std::string expected =
        rule + "\n"
        "  MIRANTEL Encrypted Walkie-Talkie Server \u2014 ONLINE\n" +
        rule + "\n"
        "  Server Name : Base Camp\n"
        "  Fingerprint : " + fp + "\n"
        "  UDP Voice   : 0.0.0.0:4433\n"
        "  TCP TLS 1.3 : 0.0.0.0:4433\n"
        "  Health Probe: http://127.0.0.1:4435/readyz\n"
        "  Key Home    : /home/op/.local/share/miranteld (per-user)\n"
        "  Config File : /home/op/.local/share/miranteld/config.json\n"
        "  Diag Logs   : /home/op/.local/share/miranteld/logs/server.jsonl (level=info, 3x2 MiB rolling JSONL)\n"
        "  LAN Discovery: ACTIVE (mDNS :5353 + Signed Beacon :4434)\n"
        "    - 192.168.1.20 (Wi-Fi)\n"
        "\n"
        "  Scan with MIRANTEL Android app (or accept automatic Wi-Fi prompt):\n"
        "  Link: " + link + "\n"
        "\n"
        "  Press Ctrl+C to stop gracefully.\n";
    const std::string banner = banner_text(in);
    EXPECT_EQ(without_qr(banner), expected);
    EXPECT_EQ(pairing_link(in), link);
    // The QR block sits between the scan line and the link line.
    const auto qr_at = banner.find("prompt):\n") + 9;
    // "prompt):\n" is 9 characters long, so qr_at is the first byte of the next line, and the
    // colour sequence there takes 8 bytes.
    EXPECT_EQ(banner.substr(qr_at, 8), "\x1b[30;47m");
    EXPECT_EQ(banner.substr(qr_at, banner.find("  Link: ") - qr_at), render_qr(*encode_qr(link)));
    // The bullet is three bytes in UTF-8, so with its two spaces it takes five. Starting 12 bytes
    // from the end leaves 7 bytes for the last group of the fingerprint.
    EXPECT_EQ(fp.substr(fp.size() - 12, 5), " \u2022 ");
}

TEST(Banner, LinesFollowWhatTheServerRuns) {
    // change edits a fresh default_inputs(). It is a plain function pointer, so the lambdas in the
    // table cannot capture anything. present and absent hold pieces of the banner without its QR
    // block; a piece with newlines inside also fixes which line follows which.
    struct Row {
        const char* label;
        void (*change)(BannerInputs&);
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    const std::vector<Row> rows = {
        {"TCP off, one UDP address",
         [](BannerInputs& in) { in.tcp_local.reset(); in.udp_local = sock("10.0.0.5:5000"); },
         {"  UDP Voice   : 10.0.0.5:5000\n", "  Link: mirantel://server?s=10.0.0.5:5000&sp="},
         {"TCP TLS", "&t="}},
        {"health probe off", [](BannerInputs& in) { in.health_local.reset(); }, {}, {"Health Probe"}},
        {"no log file", [](BannerInputs& in) { in.log_file.reset(); in.log_level = LogLevel::debug; },
         {"  Diag Logs   : console only (level=debug)\n"}, {"JSONL"}},
        {"portable", [](BannerInputs& in) { in.portable = true; in.home = "/media/usb/miranteld"; },
         {"  Key Home    : /media/usb/miranteld (portable)\n"}, {}},
        {"advertise off with a wildcard bind",
         [](BannerInputs& in) { in.lan_interfaces.clear(); in.discovery = {}; },
         {"s=127.0.0.1:4433&t=127.0.0.1:4433&sp="}, {"LAN Discovery"}},
        {"[::] with no IPv6 interface",
         [](BannerInputs& in) {
             // The interface list is not empty, but its only address is IPv4 and cannot stand in
             // for [::], so the link falls back to the IPv6 loopback.
             in.udp_local = sock("[::]:4433");
             // Without TCP the t parameter is left out, so sp follows s directly in the expected
             // text.
             in.tcp_local.reset();
             in.lan_interfaces = {lan("Wi-Fi", "192.168.1.20")};
             in.discovery = {DiscoveryState::needs_ipv4, {}, false};
         },
         {"s=[::1]:4433&sp=", "  LAN Discovery: OFF (UDP is bound to IPv6; mDNS and the beacon are IPv4 only)\n"},
         {"ACTIVE", "    - "}},
        {"[::] takes the first IPv6 interface",
         [](BannerInputs& in) { in.udp_local = sock("[::]:7000"); in.tcp_local = sock("[::]:7001"); },
         {"s=[fe80::1]:7000&t=[fe80::1]:7001&sp="}, {}},
        {"TCP on a specific address, UDP on the wildcard",
         [](BannerInputs& in) { in.tcp_local = sock("127.0.0.1:9000"); },
         {"s=192.168.1.20:4433&t=127.0.0.1:9000&sp="}, {}},
        {"UDP on one address: only that interface is announced",
         [](BannerInputs& in) {
             in.udp_local = sock("10.1.2.3:4433");
             // Wi-Fi stays in lan_interfaces and still must not be printed: the announced list
             // follows in.discovery alone. The blank line at the end of the expected text shows
             // that eth0 is the last entry.
             in.lan_interfaces = {lan("Wi-Fi", "192.168.1.20"), lan("eth0", "10.1.2.3")};
             in.discovery = {DiscoveryState::running, {lan("eth0", "10.1.2.3")}, false};
         },
         {"  LAN Discovery: ACTIVE (mDNS :5353 + Signed Beacon :4434)\n    - 10.1.2.3 (eth0)\n\n"}, {"(Wi-Fi)"}},
        {"running with no IPv4 interface, auto",
         [](BannerInputs& in) { in.discovery = {DiscoveryState::running, {}, false}; },
         {"  LAN Discovery: IDLE (no IPv4 interface to announce on; beacon queries answered on :4434)\n"},
         {"ACTIVE"}},
        {"running with no IPv4 interface, on",
         [](BannerInputs& in) { in.discovery = {DiscoveryState::running, {}, true}; },
         {"  LAN Discovery: ACTIVE (Signed Beacon :4434 to 255.255.255.255 only)\n"}, {"    - "}},
        {"running with an empty list", [](BannerInputs& in) { in.lan_interfaces.clear(); in.discovery = {DiscoveryState::running, {}, false}; },
         {"s=127.0.0.1:4433&", "  This link only works on this machine."}, {"LAN Discovery"}},
        {"advertise off: the link is local and the banner says how to change that",
         [](BannerInputs& in) { in.lan_interfaces.clear(); in.discovery = {}; },
         {"  Link: mirantel://server?s=127.0.0.1:4433&t=127.0.0.1:4433&sp=", std::string(banner_local_link_note)}, {}},
        {"a public DNS name with the bound ports",
         [](BannerInputs& in) {
             // With no interfaces this wildcard bind would give a loopback link and its note; the
             // public name replaces both. It has no port of its own, so s gets 4433 and t gets
             // 4434 from the sockets. In the next row the host brings port 50000, which then
             // serves for both.
             in.lan_interfaces.clear();
             in.discovery = {};
             in.tcp_local = sock("0.0.0.0:4434");
             in.public_address = parse_link_host("radio.example.org");
         },
         {"  Link: mirantel://server?s=radio.example.org:4433&t=radio.example.org:4434&sp="}, {"only works on"}},
        {"a public address with its own port (a NAT forward) wins over the interfaces",
         [](BannerInputs& in) { in.public_address = parse_link_host("203.0.113.7:50000"); },
         {"s=203.0.113.7:50000&t=203.0.113.7:50000&sp="}, {"192.168.1.20:4433&", "only works on"}},
        {"a public IPv6 address", [](BannerInputs& in) { in.public_address = parse_link_host("2001:db8::7"); },
         {"s=[2001:db8::7]:4433&t=[2001:db8::7]:4433&sp="}, {}},
        {"a specific bind needs no note", [](BannerInputs& in) { in.udp_local = sock("127.0.0.1:4433"); in.lan_interfaces.clear(); },
         {"s=127.0.0.1:4433&"}, {"only works on"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.label);
        // Built anew for each row, so a change made by one row cannot reach the next.
        BannerInputs in = default_inputs();
        r.change(in);
        const std::string banner = without_qr(banner_text(in));
        for (const std::string& p : r.present) EXPECT_NE(banner.find(p), std::string::npos) << p << "\n" << banner;
        for (const std::string& a : r.absent) EXPECT_EQ(banner.find(a), std::string::npos) << a << "\n" << banner;
    }
}

TEST(Banner, SameKeysGiveTheSameFingerprintAndLink) {
    BannerInputs a = default_inputs();
    BannerInputs b = default_inputs();
    // The name is printed in the banner but is no part of the link, so renaming a server keeps its
    // links valid.
    b.name = "Other";
    EXPECT_EQ(pairing_link(a), pairing_link(b));
    // One flipped bit changes sp in the link and also the fingerprint, which is computed from both
    // public keys.
    b.x25519_public[0] ^= 1;
    EXPECT_NE(pairing_link(a), pairing_link(b));
    // Index 4 is the Fingerprint line, after the rule, the title, the second rule and the server
    // name.
    const auto fp = [](const BannerInputs& in) { return lines_of(banner_text(in))[4]; };
    EXPECT_EQ(fp(a), fp(default_inputs()));
    EXPECT_NE(fp(a), fp(b));
}

// Splits a rendered QR block back into module rows (border included).
std::vector<std::vector<bool>> modules_of(const std::string& block) {
    std::vector<std::vector<bool>> rows;
    for (std::string line : lines_of(block)) {
        EXPECT_EQ(line.rfind("\x1b[30;47m", 0), 0u);
        EXPECT_EQ(line.substr(line.size() - 4), "\x1b[0m");
        // The colour sequence takes 8 bytes at the front and the reset 4 at the back, 12 in all;
        // what is left is modules only.
        line = line.substr(8, line.size() - 12);
        // One text line carries two module rows. A full block is dark in both, an upper half block
        // only in top, a lower half block only in bottom, and a space in neither.
        std::vector<bool> top, bottom;
        // i counts bytes: a space is one byte and each block character three in UTF-8, hence the
        // two step widths.
        for (std::size_t i = 0; i < line.size();) {
            if (line[i] == ' ') {
                top.push_back(false), bottom.push_back(false), i += 1;
                continue;
            }
            const std::string ch = line.substr(i, 3);
            top.push_back(ch == "\u2588" || ch == "\u2580");
            bottom.push_back(ch == "\u2588" || ch == "\u2584");
            // Any other character has counted as light in both rows by now and is reported with
            // its byte offset.
            EXPECT_TRUE(ch == "\u2588" || ch == "\u2580" || ch == "\u2584") << i;
            i += 3;
        }
        rows.push_back(top);
        rows.push_back(bottom);
    }
    return rows;
}

TEST(QrCode, A25ModuleCodeGives15LinesOf29Blocks) {
    // The text is 21 bytes, too long for the 14 that version 1 holds at level M and within the 26
    // of version 2.
    auto qr = encode_qr("mirantel://server?s=1");   // version 2: 25 x 25
    ASSERT_TRUE(qr);
    ASSERT_EQ(qr->size, 25);
    const std::string block = render_qr(*qr);
    const auto rows = modules_of(block);
    // The border is 2 modules on each side, so the block is 25 + 4 = 29 modules square. 29 rows at
    // two a line need 15 lines, and the last one has a spare half, which modules_of() returns as a
    // 30th row.
    ASSERT_EQ(rows.size(), 30u);   // 15 lines
    for (const auto& row : rows) ASSERT_EQ(row.size(), 29u);
    // y runs to 27, one past the lower border at 26, to cover the spare half row. at() is called
    // outside the code as well and has to answer light there.
    for (int y = -2; y < 28; ++y) {
        for (int x = -2; x < 27; ++x) {
            ASSERT_EQ(rows[static_cast<std::size_t>(y + 2)][static_cast<std::size_t>(x + 2)], qr->at(x, y)) << x << "," << y;
        }
    }
    // The three finder patterns' corners are dark; the border is light.
    EXPECT_TRUE(qr->at(0, 0) && qr->at(24, 0) && qr->at(0, 24));
    EXPECT_FALSE(qr->at(-1, 0) || qr->at(25, 25));
}

TEST(QrCode, LinkTooLongForVersion40IsNotEncoded) {
    EXPECT_TRUE(encode_qr(std::string(2331, 'a')));    // the byte capacity of 40-M
    // Level L would still have room for this text, so an empty result also shows that the encoder
    // does not drop to a weaker error correction level.
    EXPECT_FALSE(encode_qr(std::string(2332, 'a')));
    BannerInputs in = default_inputs();
    in.name = std::string(3000, 'x');   // the name is not in the link: the QR stays
    EXPECT_NE(banner_text(in).find("\x1b[30;47m"), std::string::npos);
}

// Draws the block as a grey-scale image and asks a real QR reader for its text.
std::string decode_with_zbarimg(const std::string& block, const test::TempDir& dir) {
    const auto rows = modules_of(block);
    const int scale = 6, margin = 4;   // pixels per module; extra light modules around it
    // A block 29 modules wide becomes 29 + 8 = 37 modules, or 222 pixels. With the 2 modules of
    // its own border the code has 6 light ones around it, more than the 4 a QR reader expects.
    const int w = static_cast<int>(rows[0].size()) + 2 * margin, h = static_cast<int>(rows.size()) + 2 * margin;
    // Binary PGM: after this header each pixel is one byte, 0 for black and 255 for white.
    std::string pgm = "P5\n" + std::to_string(w * scale) + " " + std::to_string(h * scale) + "\n255\n";
    for (int py = 0; py < h * scale; ++py) {
        for (int px = 0; px < w * scale; ++px) {
            // The margin is subtracted after the division: pixels 0 to 23 give -4 to -1. Dividing
            // negative numbers would round towards zero and widen module 0.
            const int mx = px / scale - margin, my = py / scale - margin;
            // The bounds are tested first, so rows is indexed only for pixels inside the block;
            // the margin comes out light.
            const bool dark = my >= 0 && mx >= 0 && my < static_cast<int>(rows.size()) &&
                              mx < static_cast<int>(rows[0].size()) &&
                              rows[static_cast<std::size_t>(my)][static_cast<std::size_t>(mx)];
            pgm.push_back(dark ? '\0' : '\xff');
        }
    }
    dir.write("qr.pgm", pgm);
    // -Sdisable switches every symbology off before QR is switched on, and --raw leaves out the
    // type prefix. Error output is dropped, so a missing zbarimg gives an empty string and the
    // comparison in the test fails.
    const std::string cmd = "zbarimg --quiet --raw -Sdisable -Sqrcode.enable '" + dir.file("qr.pgm") + "' 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        pclose(p);
    }
    // The reader ends its output with a newline that is not part of the encoded text.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

TEST(QrCode, TheBannersBlockDecodesToTheLinkItPrints) {
    test::TempDir dir;
    // The unary plus turns each lambda into a function pointer, since the elements of the list
    // need one common type. The second case puts a bracketed IPv6 host and no t into the link.
    for (auto change : {+[](BannerInputs&) {}, +[](BannerInputs& in) { in.tcp_local.reset(); in.udp_local = sock("[::]:4433"); }}) {
        BannerInputs in = default_inputs();
        change(in);
        const std::string banner = banner_text(in);
        const auto start = banner.find("\x1b[30;47m");
        const auto end = banner.find("  Link: ");
        ASSERT_NE(start, std::string::npos);
        const std::string link = pairing_link(in);
        // Comparing everything up to the end also shows that no note about a local link is printed
        // when an interface address is used.
        EXPECT_EQ(banner.substr(end), "  Link: " + link + "\n\n  Press Ctrl+C to stop gracefully.\n");
        EXPECT_EQ(decode_with_zbarimg(banner.substr(start, end - start), dir), link);
    }
}

TEST(BannerProcess, TheRunningServerPrintsItsKeysAndAddresses) {
    test::TempDir dir;
    const std::string home = dir.file("home");
    // Port 0 lets the system choose a free port; the test reads the real one back from the banner.
    test::Child child({"--home", home, "--advertise-lan", "off", "--listen-udp", "127.0.0.1:0", "--listen-tcp", "off",
                       "--health-bind", "off", "--no-log-file", "--name", "Ridge"},
                      {});
    // Waiting for this event makes sure the signal reaches a server that has started.
    ASSERT_TRUE(child.wait_for_err("SERVER_START")) << child.err_so_far();
    child.signal(SIGTERM);
    const test::RunResult r = child.finish();
    ASSERT_EQ(r.exit_status, 0) << r.err;

    const std::string key = dir.read("home/miranteld.key");
    ASSERT_EQ(key.size(), 64u);
    ServerIdentity id;
    // The key file is the 32-byte Ed25519 seed followed by the 32-byte X25519 private key. The
    // public halves are derived from them here, independently of what the server printed.
    id.ed25519_seed.assign(crypto::as_bytes(std::string_view(key).substr(0, 32)));
    id.x25519_private.assign(crypto::as_bytes(std::string_view(key).substr(32)));
    const std::string fp = fingerprint_text(server_fingerprint(id.ed25519_public(), id.x25519_public()));
    const auto lines = lines_of(r.out);
    ASSERT_GT(lines.size(), 8u) << r.out;
    EXPECT_EQ(lines[3], "  Server Name : Ridge");
    EXPECT_EQ(lines[4], "  Fingerprint : " + fp);
    ASSERT_EQ(lines[5].rfind("  UDP Voice   : 127.0.0.1:", 0), 0u) << lines[5];
    // The label with its colon and space is 16 characters long, so udp is the address with the
    // chosen port, as the link must repeat it.
    const std::string udp = lines[5].substr(16);
    // With TCP and the health probe off their lines are gone, which moves Key Home up to index 6.
    EXPECT_EQ(lines[6], "  Key Home    : " + home + " (per-user)");
    EXPECT_EQ(lines[7], "  Config File : " + home + "/config.json");
    EXPECT_EQ(lines[8], "  Diag Logs   : console only (level=info)");
    EXPECT_EQ(lines[9], "");
    const std::string link = "mirantel://server?s=" + udp + "&sp=" + crypto::base64url_encode(id.x25519_public()) +
                             "&ed=" + crypto::base64url_encode(id.ed25519_public());
    // The bind names a specific address, so no note follows the link even though it is loopback.
    // The shutdown message comes straight after the banner on standard output.
    EXPECT_NE(r.out.find("  Link: " + link + "\n\n  Press Ctrl+C to stop gracefully.\nShutting down"), std::string::npos)
        << r.out;
}

}  // namespace
}  // namespace mirantel::daemon
