// Pairing links: what the banner prints parses back to the same server; anything malformed is
// refused with a reason; server names that could escape the config folder are refused.
#include <gtest/gtest.h>

#include "client/config_store.h"
#include "client/pairing_link.h"
#include "platform/ip_literal.h"
#include "testkit/temp_dir.h"

namespace mirantel::client {
namespace {

// Holds one complete server and the text of its two keys, from which the tests build their links.
// The secrets are fixed, so the links are the same on every run.
class PairingLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(crypto::crypto_init());
        crypto::SecretKey x, ed;
        x[0] = 7;
        ed[0] = 9;
        server.udp = *platform::parse_socket_literal("192.168.1.20:4433");
        server.tcp = *platform::parse_socket_literal("192.168.1.20:4433");
        // The public keys are derived from secrets instead of being made up, because the parser
        // also refuses some keys of the right length, as the malformed links show.
        server.x25519_public = crypto::x25519_public_key(x);
        server.ed25519_public = crypto::ed25519_public_key(ed);
        // 32 bytes are 256 bits, at 6 bits a character 43 characters without padding. The
        // malformed links rely on that length.
        sp = crypto::base64url_encode(server.x25519_public);
        ed_text = crypto::base64url_encode(server.ed25519_public);
    }
    PairedServer server;
    std::string sp, ed_text;
};

TEST_F(PairingLinkTest, BannerFormsParseBack) {
    const std::string with_tcp = "mirantel://server?s=192.168.1.20:4433&t=192.168.1.20:4433&sp=" + sp + "&ed=" + ed_text;
    // The output is compared as exact text, so the formatter's parameter order is fixed, while the
    // parser takes the parameters in any order.
    EXPECT_EQ(format_pairing_link(server), with_tcp);
    auto parsed = parse_pairing_link(with_tcp + "\n");
    // The parser returns either a server or the reason for refusing. The reason after << is
    // evaluated only when the check fails; on a good parse that std::get would throw.
    ASSERT_TRUE(std::holds_alternative<PairedServer>(parsed)) << std::get<std::string>(parsed);
    EXPECT_EQ(std::get<PairedServer>(parsed), server);

    // The TCP address may be left out and then stays empty. An IPv6 address needs its brackets to
    // set its colons apart from the one before the port.
    auto no_tcp = parse_pairing_link("mirantel://server?s=[::1]:5000&sp=" + sp + "&ed=" + ed_text);
    ASSERT_TRUE(std::holds_alternative<PairedServer>(no_tcp));
    EXPECT_FALSE(std::get<PairedServer>(no_tcp).tcp);
    EXPECT_EQ(to_string(std::get<PairedServer>(no_tcp).udp), "[::1]:5000");

    auto reordered = parse_pairing_link("mirantel://server?ed=" + ed_text + "&sp=" + sp + "&s=10.0.0.5:5000");
    EXPECT_TRUE(std::holds_alternative<PairedServer>(reordered));

    // A server given by name (from its public address) is kept under the address the name has
    // now; localhost comes from the hosts file, so nothing leaves this machine.
    auto named = parse_pairing_link("mirantel://server?s=localhost:5000&t=localhost:443&sp=" + sp + "&ed=" + ed_text);
    ASSERT_TRUE(std::holds_alternative<PairedServer>(named)) << std::get<std::string>(named);
    // Both addresses are resolved and each keeps its own port, 5000 for UDP and 443 for TCP.
    EXPECT_EQ(to_string(std::get<PairedServer>(named).udp), "127.0.0.1:5000");
    EXPECT_EQ(to_string(*std::get<PairedServer>(named).tcp), "127.0.0.1:443");
}

TEST_F(PairingLinkTest, MalformedLinksAreRefused) {
    // Appended to most rows, so that the part before it is the only reason to refuse the link.
    const std::string good_keys = "&sp=" + sp + "&ed=" + ed_text;
    std::string bad_ed = ed_text;
    bad_ed[0] = bad_ed[0] == 'A' ? 'B' : 'A';
    // Ports must lie in 1 to 65535, which rules out 0 and 70000. Dropping the first character of
    // sp leaves 42 instead of 43, and an added "=" makes 44, so padding is not accepted either.
    // The last row has a full-length ed in valid characters, so it is refused for the key's value
    // and not for its form.
    const std::string cases[] = {
        "",
        "https://server?s=1.2.3.4:5" + good_keys,
        "mirantel://client?s=1.2.3.4:5" + good_keys,
        "mirantel://server?s=1.2.3.4:5",                                  // no keys
        "mirantel://server?sp=" + sp + "&ed=" + ed_text,                   // no address
        "mirantel://server?s=exa_mple.org:5" + good_keys,                 // not a host name
        "mirantel://server?s=1.2.3.4" + good_keys,                        // no port
        "mirantel://server?s=1.2.3.4:0" + good_keys,
        "mirantel://server?s=1.2.3.4:70000" + good_keys,
        "mirantel://server?s=1.2.3.4:5&t=nowhere" + good_keys,
        "mirantel://server?s=1.2.3.4:5&s=1.2.3.4:6" + good_keys,          // twice
        "mirantel://server?s=1.2.3.4:5&x=1" + good_keys,                  // unknown
        "mirantel://server?s=1.2.3.4:5&sp" + good_keys,                   // no value
        "mirantel://server?s=1.2.3.4:5&sp=" + sp.substr(1) + "&ed=" + ed_text,
        "mirantel://server?s=1.2.3.4:5&sp=" + sp + "=&ed=" + ed_text,
        "mirantel://server?s=1.2.3.4:5&sp=" + std::string(43, 'A') + "&ed=" + ed_text,   // all-zero key
        "mirantel://server?s=1.2.3.4:5&sp=" + sp + "&ed=" + std::string(42, '_') + "A",
    };
    for (const auto& link : cases) {
        auto parsed = parse_pairing_link(link);
        EXPECT_TRUE(std::holds_alternative<std::string>(parsed)) << link;
    }
}

TEST_F(PairingLinkTest, LinkCutByTheShellSaysToQuoteIt) {
    // What an unquoted `mirantel pair mirantel://server?s=…&t=…` hands the program.
    auto cut = parse_pairing_link("mirantel://server?s=192.168.1.20:4433");
    ASSERT_TRUE(std::holds_alternative<std::string>(cut));
    EXPECT_NE(std::get<std::string>(cut).find("single quotes"), std::string::npos) << std::get<std::string>(cut);

    // A whole link that is wrong for another reason gets no such advice.
    auto whole = parse_pairing_link("mirantel://server?s=1.2.3.4:0&sp=" + sp + "&ed=" + ed_text);
    ASSERT_TRUE(std::holds_alternative<std::string>(whole));
    EXPECT_EQ(std::get<std::string>(whole).find("quotes"), std::string::npos) << std::get<std::string>(whole);
}

TEST(ServerNameTest, OnlyPlainNamesBecomePaths) {
    // The longest name here has 26 letters and 6 digits, 32 characters in all; the last name in
    // the refused list has one digit more and is too long at 33.
    for (const char* ok : {"default", "home-base", "a", "Radio_2.lan", "abcdefghijklmnopqrstuvwxyz012345"}) {
        EXPECT_TRUE(server_name_ok(ok)) << ok;
    }
    // A dot is refused at the start but allowed inside a name, as in Radio_2.lan. A slash would
    // lead into another folder.
    for (const char* bad : {"", ".", "..", ".hidden", "a/b", "../x", "a b", "tab\t", "ü",
                            "abcdefghijklmnopqrstuvwxyz0123456"}) {
        EXPECT_FALSE(server_name_ok(bad)) << bad;
    }
}

TEST_F(PairingLinkTest, StoredServersComeBackAndAreNotSilentlyReplaced) {
    test::TempDir dir;
    ASSERT_TRUE(save_server(dir.path(), "home", server, false));
    PairedServer other = server;
    // Only the port differs, which is enough for the comparisons below to tell which of the two is
    // stored.
    other.udp.port = 5000;
    EXPECT_FALSE(save_server(dir.path(), "home", other, false));
    // The refused save must also leave the first entry as it was.
    EXPECT_EQ(*load_server(dir.path(), "home"), server);
    ASSERT_TRUE(save_server(dir.path(), "home", other, true));
    EXPECT_EQ(*load_server(dir.path(), "home"), other);
    // No name is given, and the single stored server is chosen.
    auto chosen = choose_server(dir.path(), std::nullopt);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->name, "home");

    // Written past save_server, which takes a whole server and not a link text. The link lacks its
    // keys, so loading it fails and the list below still counts only "home".
    dir.write("servers/broken.link", "mirantel://server?s=1.2.3.4:5\n");
    auto broken = load_server(dir.path(), "broken");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().text.find("damaged"), std::string::npos);
    EXPECT_EQ(list_servers(dir.path()).size(), 1u);
    // The name rule holds on saving too, so a name with "../" cannot write outside the servers
    // folder.
    EXPECT_FALSE(save_server(dir.path(), "../escape", server, false));
}

}  // namespace
}  // namespace mirantel::client
