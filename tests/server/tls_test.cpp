/*
 * Checks the TLS layer from small helpers up to live connections: tables drive the host label and
 * key share functions, built certificates are parsed back with OpenSSL, and an OpenSSL client then
 * talks to a TlsSession through memory buffers, without sockets. The handshake tests share a
 * fixture whose SetUp leaves a server session and a client context, but no client. A test that
 * needs one adjusts the context first, calls make_client(), and lets pump() carry the bytes, again
 * after each write.
 */
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/tls.h"

namespace mirantel {
namespace {

// Filtering works on bytes, so both UTF-8 bytes of the umlaut vanish along with the space. The
// hyphen rule rejects rather than trims: a label that would start or end with a hyphen becomes
// empty as a whole.
TEST(HostLabel, KeepsLettersDigitsAndHyphens) {
    struct Row { const char* name; const char* label; };
    const Row rows[] = {
        {"B\xc3\xbcro Funk", "BroFunk"},
        {"Desk-01 Radio", "Desk-01Radio"},
        {"-lead", ""},
        {"trail-", ""},
        {"-", ""},
        {"", ""},
        {"\xc3\xa9\xc3\xa9", ""},
        {"a_b.c", "abc"},
        {"0123456789012345678901234567890123456789", "01234567890123456789012345678901"},
        {"0123456789012345678901234567890-x", ""},   // cut after 32 ends in a hyphen
    };
    for (const auto& r : rows) EXPECT_EQ(host_label(r.name), r.label) << r.name;
}

// Builds a key_share body: a two-byte list length, then for each share its group, its length and
// that many filler bytes, numbers big-endian. One x25519 share of 32 bytes takes 2 + 2 + 32 = 36
// bytes, so the body is 38 bytes long and starts with 00 24.
std::vector<std::uint8_t> key_share(std::initializer_list<std::pair<std::uint16_t, std::size_t>> shares) {
    std::vector<std::uint8_t> body(2, 0);
    for (auto [group, len] : shares) {
        body.push_back(static_cast<std::uint8_t>(group >> 8));
        body.push_back(static_cast<std::uint8_t>(group));
        body.push_back(static_cast<std::uint8_t>(len >> 8));
        body.push_back(static_cast<std::uint8_t>(len));
        body.resize(body.size() + len, 0xAB);
    }
    body[0] = static_cast<std::uint8_t>((body.size() - 2) >> 8);
    body[1] = static_cast<std::uint8_t>(body.size() - 2);
    return body;
}

TEST(KeyShareChoice, ServerOrderWinsAmongTheSharesSent) {
    struct Row { const char* label; std::vector<std::uint8_t> body; std::optional<std::uint16_t> group; };
    auto bad_length = key_share({{tls_group_x25519, 32}});
    // The prefix now promises 37 bytes where 36 follow.
    bad_length[1] += 1;
    // Here the list length stays consistent at 35, but the share inside still claims 32 bytes with
    // 31 left, so only the check of the inner length can catch it.
    auto cut = key_share({{tls_group_x25519, 32}});
    cut.pop_back();
    cut[1] -= 1;
    const Row rows[] = {
        {"x25519 then p384", key_share({{tls_group_x25519, 32}, {tls_group_secp384r1, 97}}), tls_group_secp384r1},
        {"p256 then x25519", key_share({{tls_group_secp256r1, 65}, {tls_group_x25519, 32}}), tls_group_x25519},
        {"p256 only", key_share({{tls_group_secp256r1, 65}}), tls_group_secp256r1},
        {"unknown group only", key_share({{0x0100, 256}}), std::nullopt},
        {"unknown then x25519", key_share({{0x0100, 256}, {tls_group_x25519, 32}}), tls_group_x25519},
        {"no shares (HelloRetryRequest)", key_share({}), std::nullopt},
        {"list length too long", bad_length, std::nullopt},
        {"share runs past the end", cut, std::nullopt},
        {"one byte", {0x00}, std::nullopt},
    };
    // The rows rank secp384r1 above x25519 above secp256r1, whatever order the client used.
    // Malformed bodies give nullopt just like bodies without a known group.
    for (const auto& r : rows) EXPECT_EQ(preferred_key_share_group(r.body), r.group) << r.label;
}

struct X509Free { void operator()(X509* x) const { X509_free(x); } };
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse(const std::vector<std::uint8_t>& der) {
    // d2i_X509 advances the pointer it is given, so it gets a local copy. Undecodable input yields
    // null, which callers must check.
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::vector<std::string> dns_names(X509* cert) {
    std::vector<std::string> out;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    // A certificate without the extension gives a null list and so an empty result. Other name
    // types leave a marker, so that an unexpected entry breaks the comparison instead of being
    // skipped.
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type != GEN_DNS) {
            out.push_back("<not dns>");
            continue;
        }
        out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                         static_cast<std::size_t>(ASN1_STRING_length(gn->d.dNSName)));
    }
    GENERAL_NAMES_free(names);
    return out;
}

std::tm as_tm(const ASN1_TIME* t) {
    std::tm tm{};
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(ASN1_TIME_to_tm(t, &tm), 1);
    return tm;
}

TEST(Certificate, NamesValidityKeyAndSerial) {
    auto config = build_tls_config("B\xc3\xbcro Funk");
    ASSERT_TRUE(config) << config.error().text;
    X509Ptr cert = parse((*config)->certificate_der());
    ASSERT_TRUE(cert);

    EXPECT_EQ(dns_names(cert.get()), (std::vector<std::string>{"localhost", "mirantel.local", "BroFunk"}));
    EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

    std::tm from = as_tm(X509_get0_notBefore(cert.get()));
    std::tm until = as_tm(X509_get0_notAfter(cert.get()));
    EXPECT_EQ(from.tm_year + 1900, 1975);
    EXPECT_EQ(from.tm_mon, 0);
    EXPECT_EQ(from.tm_mday, 1);
    // None of the three is negative, so a zero sum means exactly midnight.
    EXPECT_EQ(from.tm_hour + from.tm_min + from.tm_sec, 0);
    EXPECT_EQ(until.tm_year + 1900, 4096);
    EXPECT_EQ(until.tm_mon, 0);
    EXPECT_EQ(until.tm_mday, 1);
    EXPECT_EQ(until.tm_hour + until.tm_min + until.tm_sec, 0);

    // Borrowed from the certificate: it must not be freed here, and it lives only as long as cert.
    EVP_PKEY* key = X509_get0_pubkey(cert.get());
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
    char curve[64] = {};
    std::size_t curve_len = 0;
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof curve, &curve_len), 1);
    EXPECT_STREQ(curve, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
    EXPECT_EQ(X509_verify(cert.get(), key), 1);   // self-signed

    unsigned char point[65];
    std::size_t point_len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &point_len), 1);
    // An uncompressed P-256 point is one format byte plus two coordinates of 32 bytes.
    ASSERT_EQ(point_len, 65u);
    unsigned char digest[32];
    unsigned int digest_len = 0;
    ASSERT_EQ(EVP_Digest(point, point_len, digest, &digest_len, EVP_sha256(), nullptr), 1);
    // The serial is the first 20 bytes of the SHA-256 of the public point with the top bit
    // cleared, which keeps the number positive: a first byte of 9C becomes 1C. Comparing as big
    // numbers makes leading zero bytes irrelevant.
    digest[0] &= 0x7F;
    BIGNUM* expected = BN_bin2bn(digest, 20, nullptr);
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
    EXPECT_EQ(BN_cmp(expected, serial), 0);
    EXPECT_FALSE(BN_is_negative(serial));
    BN_free(expected);
    BN_free(serial);
}

TEST(Certificate, NewAtEveryBuildAndHyphenNamesAreLeftOut) {
    auto a = build_tls_config("-edge-");
    auto b = build_tls_config("-edge-");
    ASSERT_TRUE(a && b);
    auto da = (*a)->certificate_der(), db = (*b)->certificate_der();
    EXPECT_NE(da, db);
    X509Ptr ca = parse(da), cb = parse(db);
    // Differing DER alone could come from the signature. The serial is derived from the public
    // key, so differing serials show that each build made its own key.
    EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(cb.get())), 0);
    EXPECT_EQ(dns_names(ca.get()), (std::vector<std::string>{"localhost", "mirantel.local"}));
}

// An OpenSSL client on memory BIOs, pumped against one TlsSession.
class Handshake : public ::testing::Test {
protected:
    // A failed assertion here skips the test body but still runs TearDown, which copes because the
    // OpenSSL free functions accept null.
    void SetUp() override {
        auto config = build_tls_config("Test Radio");
        ASSERT_TRUE(config);
        config_ = *config;
        auto s = TlsSession::create(config_);
        ASSERT_TRUE(s);
        server_ = std::move(*s);
        ctx_ = SSL_CTX_new(TLS_client_method());
        // The server's certificate is self-signed, so verification would end the handshake.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    }
    void TearDown() override {
        SSL_free(client_);
        SSL_CTX_free(ctx_);
    }
    // Call this after all changes to ctx_, since SSL_new copies the context's settings. It
    // overwrites client_ without freeing it.
    void make_client() {
        client_ = SSL_new(ctx_);
        crbio_ = BIO_new(BIO_s_mem());
        cwbio_ = BIO_new(BIO_s_mem());
        // An empty buffer has to read as "try again later"; end of file would look like a lost
        // connection.
        BIO_set_mem_eof_return(crbio_, -1);
        // The client takes ownership of both BIOs, so SSL_free releases them and the two members
        // are only borrowed pointers.
        SSL_set_bio(client_, crbio_, cwbio_);
        SSL_set_connect_state(client_);
    }
    // Moves bytes both ways until nothing moves. False once the server reports a TLS error.
    bool pump() {
        for (int round = 0; round < 50; ++round) {
            bool moved = false;
            // The result is ignored because waiting for more input is normal here. Client errors
            // therefore don't show in pump()'s result.
            SSL_do_handshake(client_);
            char buf[8192];
            int n;
            while ((n = BIO_read(cwbio_, buf, sizeof buf)) > 0) {
                moved = true;
                if (!server_->feed({reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(n)})) return false;
            }
            auto out = server_->pending_output();
            if (!out.empty()) {
                moved = true;
                BIO_write(crbio_, out.data(), static_cast<int>(out.size()));
                server_->consume_output(out.size());
            }
            if (!moved) return true;
        }
        // Reaching the round limit also counts as true, so callers check separately that the
        // handshake finished.
        return true;
    }
    std::string server_read() {
        std::uint8_t buf[4096];
        auto n = server_->take_plaintext(buf);
        EXPECT_TRUE(n.has_value());
        // One read of at most 4096 bytes. An error is recorded as a test failure and then looks
        // like an empty string.
        return std::string(reinterpret_cast<char*>(buf), n.value_or(0));
    }

    std::shared_ptr<const TlsConfig> config_;
    std::unique_ptr<TlsSession> server_;
    SSL_CTX* ctx_ = nullptr;
    SSL* client_ = nullptr;
    BIO* crbio_ = nullptr;
    BIO* cwbio_ = nullptr;
};

TEST_F(Handshake, Tls13WithServerCipherOrderAndDataBothWays) {
    // The client prefers ChaCha20; the server's order wins.
    SSL_CTX_set_ciphersuites(ctx_, "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384");
    make_client();
    EXPECT_TRUE(server_->wants_read());
    ASSERT_TRUE(pump());
    ASSERT_EQ(SSL_is_init_finished(client_), 1);
    EXPECT_TRUE(server_->may_send_data());
    EXPECT_EQ(SSL_version(client_), TLS1_3_VERSION);
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(client_)), "TLS_AES_256_GCM_SHA384");
    const unsigned char* alpn = nullptr;
    unsigned int alpn_len = 0;
    SSL_get0_alpn_selected(client_, &alpn, &alpn_len);
    // The client offers no ALPN protocols, so none may be selected.
    EXPECT_EQ(alpn_len, 0u);

    ASSERT_EQ(SSL_write(client_, "hello", 5), 5);
    ASSERT_TRUE(pump());
    EXPECT_EQ(server_read(), "hello");

    const std::string reply = "world";
    EXPECT_EQ(server_->write_plaintext({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}), 5u);
    ASSERT_TRUE(pump());
    char buf[16];
    ASSERT_EQ(SSL_read(client_, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), reply);

    SSL_shutdown(client_);
    ASSERT_TRUE(pump());
    // The client's close_notify arrives as an empty read without an error.
    EXPECT_EQ(server_read(), "");
    EXPECT_TRUE(server_->peer_closed());
    EXPECT_FALSE(server_->wants_read());
}

// An acceptable share beats a higher-ranked group without one: the first row settles on X25519
// although P-384 ranks above it.
TEST_F(Handshake, GroupsFollowTheServerOrder) {
    struct Row { const char* client_groups; const char* expected; };
    const Row rows[] = {
        {"X25519:P-384", "X25519"},          // the only share sent is acceptable: no extra round trip
        {"P-256", "prime256v1"},
        {"ffdhe2048:X25519:P-384", "secp384r1"},   // no usable share: the retry asks for our first choice
    };
    for (const auto& r : rows) {
        // Each row needs a fresh pair, as a finished connection cannot negotiate again. The
        // context is reused, and setting its group list replaces the previous row's.
        SSL_free(client_);
        auto s = TlsSession::create(config_);
        ASSERT_TRUE(s);
        server_ = std::move(*s);
        ASSERT_EQ(SSL_CTX_set1_groups_list(ctx_, r.client_groups), 1);
        make_client();
        ASSERT_TRUE(pump()) << r.client_groups;
        ASSERT_EQ(SSL_is_init_finished(client_), 1) << r.client_groups;
        EXPECT_STREQ(OBJ_nid2sn(SSL_get_negotiated_group(client_)), r.expected) << r.client_groups;
    }
}

TEST_F(Handshake, Tls12OnlyClientIsRefused) {
    SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
    make_client();
    // The server refuses the ClientHello itself, so feed() fails and pump() stops there.
    EXPECT_FALSE(pump());
    EXPECT_NE(SSL_is_init_finished(client_), 1);
}

TEST_F(Handshake, GarbageIsATlsError) {
    std::vector<std::uint8_t> junk(64, 0x42);
    // 0x42 is no TLS record type, so the first byte already rules out a valid record. No client is
    // needed.
    EXPECT_FALSE(server_->feed(junk));
}

TEST_F(Handshake, OutputStopsGrowingAtItsLimit) {
    make_client();
    ASSERT_TRUE(pump());
    // Must encrypt to more than tls_output_limit, or the write below would be taken whole and the
    // test would fail.
    std::vector<std::uint8_t> big(200 * 1024, 7);
    auto first = server_->write_plaintext(big);
    ASSERT_TRUE(first.has_value());
    EXPECT_LT(*first, big.size());
    EXPECT_GE(server_->pending_output().size(), tls_output_limit);
    // The limit may be overshot by the last record: up to 16 KB of data plus its overhead, hence
    // the 17 KB margin.
    EXPECT_LT(server_->pending_output().size(), tls_output_limit + 17 * 1024);
    // A full buffer is reported as success with zero bytes taken, not as an error.
    EXPECT_EQ(server_->write_plaintext(big), 0u);   // nothing more until the socket takes some
    server_->consume_output(server_->pending_output().size());
    EXPECT_GT(server_->write_plaintext(big).value_or(0), 0u);
}

}  // namespace
}  // namespace mirantel
