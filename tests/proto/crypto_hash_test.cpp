// BLAKE2b, BLAKE2s, SHA-256, HMAC-BLAKE2b and the Noise HKDF against published vectors.
#include <cstdint>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto/crypto.h"
#include "tests/support/crypto_env.h"
#include "tests/support/vectors.h"

namespace mirantel::crypto {
namespace {

using test::hex;
using test::unhex;
using ByteVec = std::vector<std::uint8_t>;

// One-shot digest used as the reference by several tests. A refusal is recorded as a test failure
// and the zero-filled output is still returned.
ByteVec blake2b_of(std::size_t out_len, const ByteVec& in, const ByteVec& key = {}) {
    ByteVec out(out_len);
    // An empty key has to take the unkeyed call, because blake2b_keyed refuses a key of length 0.
    const bool ok = key.empty() ? blake2b(out, in) : blake2b_keyed(out, key, in);
    EXPECT_TRUE(ok) << "out_len " << out_len << " key_len " << key.size();
    return out;
}

TEST(Blake2, Rfc7693AbcExamples) {
    const auto v = test::load_vectors("blake2.json");
    // Without a count, an empty vector list would let the loop run zero times and the test pass.
    ASSERT_EQ(v["rfc7693"]["vectors"].size(), 2u);
    for (const auto& c : v["rfc7693"]["vectors"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const ByteVec in = unhex(c["in"]);
        if (c["algorithm"] == "BLAKE2b") {
            EXPECT_EQ(hex(blake2b_of(c["digest_length"], in)), c["hash"]);
        } else {
            ASSERT_EQ(c["algorithm"], "BLAKE2s");
            // blake2s_256 has a fixed 32-byte output, so a vector with another digest length could
            // not be compared.
            ASSERT_EQ(c["digest_length"], 32);
            EXPECT_EQ(hex(blake2s_256(in)), c["hash"]);
        }
    }
}

TEST(Blake2, KeyedBlake2bKnownAnswers) {
    const auto v = test::load_vectors("blake2.json");
    ASSERT_FALSE(v["reference_kat_keyed"]["blake2b_512"].empty());
    for (const auto& c : v["reference_kat_keyed"]["blake2b_512"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const ByteVec key = unhex(c["key"]);
        const ByteVec in = unhex(c["in"]);
        EXPECT_EQ(hex(blake2b_of(64, in, key)), c["hash"]);

        // The same key and input go through the incremental form as well, which must agree with
        // the published hash on its own account.
        Blake2b incremental(64, key);
        incremental.update(in);
        Digest64 out{};
        ASSERT_TRUE(incremental.final(out));
        EXPECT_EQ(hex(out), c["hash"]);
    }
}

// RFC 7693 appendix E: digests of many lengths, keyed and unkeyed, over inputs that cross
// the 128-byte block edge, folded into one running BLAKE2b-256.
ByteVec selftest_seq(std::size_t len, std::uint32_t seed) {
    ByteVec out(len);
    // A Fibonacci-style generator in wrapping 32-bit arithmetic; each output byte is the top byte
    // of the newest sum. With seed 1 the sums are 0xDEAD4BAE, 0xDEAD4BAF and, after wrapping,
    // 0xBD5A975D, so the bytes begin DE DE BD.
    std::uint32_t a = 0xDEAD4BADu * seed, b = 1;
    for (auto& byte : out) {
        const std::uint32_t t = a + b;
        a = b;
        b = t;
        byte = static_cast<std::uint8_t>(t >> 24);
    }
    return out;
}

TEST(Blake2, Rfc7693SelfTestBlake2b) {
    const auto v = test::load_vectors("blake2.json")["rfc7693"]["appendix_e_selftest"]["blake2b"];
    Blake2b running(32);
    // The order of the loops, and of the unkeyed digest before the keyed one, is part of the
    // expected result, since every digest is fed into the same running hash.
    for (std::size_t out_len : v["md_len"]) {
        for (std::size_t in_len : v["in_len"]) {
            const ByteVec in = selftest_seq(in_len, static_cast<std::uint32_t>(in_len));
            running.update(blake2b_of(out_len, in));
            // The key is as long as the digest, and its length is also its seed.
            const ByteVec key = selftest_seq(out_len, static_cast<std::uint32_t>(out_len));
            running.update(blake2b_of(out_len, in, key));
        }
    }
    Digest32 grand{};
    ASSERT_TRUE(running.final(grand));
    // One hash stands for all combinations: a mismatch tells that some digest is wrong, but not
    // which.
    EXPECT_EQ(hex(grand), v["grand_hash"]);
}

TEST(Blake2, IncrementalMatchesOneShotAcrossBlockEdges) {
    const ByteVec key(32, 0x5a);
    const ByteVec in = selftest_seq(300, 7);
    for (std::size_t out_len : {16u, 32u, 64u}) {
        // The 300 bytes are two full blocks of 128 and 44 more. The splits fall on and beside the
        // first block edge and on the second one, while 0 and 300 make one of the two updates
        // empty.
        for (std::size_t split : {0u, 1u, 127u, 128u, 129u, 256u, 300u}) {
            for (bool keyed : {false, true}) {
                SCOPED_TRACE(testing::Message() << "out " << out_len << " split " << split << " keyed " << keyed);
                // An empty key span selects the unkeyed hash here, unlike in blake2b_keyed.
                Blake2b h(out_len, keyed ? Bytes(key) : Bytes{});
                h.update(Bytes(in).first(split));
                h.update(Bytes(in).subspan(split));
                ByteVec out(out_len);
                ASSERT_TRUE(h.final(out));
                EXPECT_EQ(out, blake2b_of(out_len, in, keyed ? key : ByteVec{}));
            }
        }
    }
}

TEST(Blake2, UnsupportedLengthsAreRefused) {
    const ByteVec in = {1, 2, 3};
    // 15 and 65 lie just outside the digest lengths of 16 to 64 bytes that the other tests use at
    // both ends.
    for (std::size_t bad : {0u, 1u, 15u, 65u}) {
        ByteVec out(bad, 0xee);
        EXPECT_FALSE(blake2b(out, in)) << bad;
        EXPECT_FALSE(blake2b_keyed(out, ByteVec(32, 1), in)) << bad;
        // A constructor has no result to return, so a bad length is remembered through update and
        // comes out as false from final.
        Blake2b h(bad);
        h.update(in);
        EXPECT_FALSE(h.final(out)) << bad;
    }
    ByteVec out(32);
    for (std::size_t bad_key : {0u, 15u, 65u}) {
        EXPECT_FALSE(blake2b_keyed(out, ByteVec(bad_key, 1), in)) << bad_key;
    }
    // The same holds for a key that is too long: the object can be built, but final refuses.
    Blake2b bad_key(32, ByteVec(65, 1));
    EXPECT_FALSE(bad_key.final(out));

    // The digest length is fixed at construction; a second final is refused.
    Blake2b h(32);
    // Asking for 64 bytes from a 32-byte hash is refused without finishing it, so the correct call
    // after it still succeeds.
    ByteVec wrong(64);
    EXPECT_FALSE(h.final(wrong));
    EXPECT_TRUE(h.final(out));
    EXPECT_FALSE(h.final(out));
}

TEST(Blake2, Blake2sOverPartsEqualsConcatenation) {
    const ByteVec a = {'a'}, b = {'b', 'c'}, empty;
    // "abc" split in three ways, with empty parts, against the RFC 7693 appendix B digest.
    const std::string abc = "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982";
    EXPECT_EQ(hex(blake2s_256({Bytes(a), Bytes(b)})), abc);
    EXPECT_EQ(hex(blake2s_256({Bytes(empty), Bytes(a), Bytes(empty), Bytes(b)})), abc);
    EXPECT_EQ(hex(blake2s_256({as_bytes("abc")})), abc);
    // The parts are hashed in the order given, so "bca" must not give the digest of "abc".
    EXPECT_NE(hex(blake2s_256({Bytes(b), Bytes(a)})), abc);
}

// FIPS 180-2 appendix B examples (one block, two blocks) and the empty message.
TEST(Sha256, PublishedExamples) {
    struct Case {
        std::string in, digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(sha256(as_bytes(c.in))), c.digest) << c.in;
}

// Digests share reusable contexts between threads: threads that hash at once must never get
// one another's context, and threads that end must leave nothing behind that breaks the next
// ones (or the process exit).
TEST(Sha256, ConcurrentThreadsThatComeAndGoAllGetRightDigests) {
    const std::string sha_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string blake_abc = "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982";
    // Worker threads only count mismatches in this atomic; the check runs on the test's own thread
    // once they are done.
    std::atomic<int> wrong{0};
    // Each round starts six new threads after the previous six have ended, so contexts are handed
    // on between threads as well as used side by side. Over eight rounds that makes 9600 digests
    // of each kind.
    for (int round = 0; round < 8; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    if (hex(sha256(as_bytes("abc"))) != sha_abc) ++wrong;
                    if (hex(blake2s_256(as_bytes("abc"))) != blake_abc) ++wrong;
                }
            });
        }
        // The threads use locals by reference, so they must be joined before those go out of
        // scope.
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST(HmacBlake2b, PublishedVectors) {
    const auto v = test::load_vectors("hmac_blake2b.json");
    int checked = 0;
    for (const auto& c : v["vectors"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const Digest64 mac = hmac_blake2b(unhex(c["key"]), unhex(c["data"]));
        if (c.contains("mac")) {
            EXPECT_EQ(hex(mac), c["mac"]);
        } else {
            // Some vectors publish just the first 16 bytes of the code, so only that much of the
            // result is compared.
            EXPECT_EQ(hex(mac.data(), 16), c["mac_truncated_16"]);
        }
        ++checked;
    }
    // Cases 6 and 7 have keys longer than the 128-byte block, which are hashed first.
    EXPECT_GE(checked, 7);
}

TEST(NoiseHkdf, FollowsItsDefinition) {
    const ByteVec ck = selftest_seq(64, 1), ikm = selftest_seq(32, 2);
    Secret<64> out1, out2;
    noise_hkdf2(ck, ikm, out1, out2);

    // The definition written out: temp = HMAC(ck, ikm), output 1 = HMAC(temp, 0x01), output 2 =
    // HMAC(temp, output 1 followed by 0x02). A fault in hmac_blake2b itself would cancel out here;
    // the published vectors cover that.
    const Digest64 temp = hmac_blake2b(ck, ikm);
    const Digest64 expect1 = hmac_blake2b(temp, ByteVec{0x01});
    ByteVec second_input(expect1.begin(), expect1.end());
    second_input.push_back(0x02);
    const Digest64 expect2 = hmac_blake2b(temp, second_input);
    EXPECT_EQ(hex(out1.span()), hex(expect1));
    EXPECT_EQ(hex(out2.span()), hex(expect2));
    EXPECT_NE(hex(out1.span()), hex(out2.span()));

    // Split of the handshake: HKDF(ck, empty) is a different pair.
    Secret<64> split1, split2;
    // With no input key material the chaining key alone decides both outputs.
    noise_hkdf2(ck, {}, split1, split2);
    EXPECT_NE(hex(split1.span()), hex(out1.span()));
}

TEST(NoiseHkdf, ChainingKeyMayBeTheFirstOutput) {
    // The handshake writes the new chaining key over the old one: (ck, k) = HKDF(ck, dh).
    const ByteVec ikm = selftest_seq(32, 3);
    Secret<64> ck(selftest_seq(64, 4)), separate1, separate2, k;
    // The expected pair has to be computed first, because the next call overwrites ck. That call
    // gives the same pair only if the old key has been used up before the first output is stored.
    noise_hkdf2(ck.span(), ikm, separate1, separate2);
    noise_hkdf2(ck.span(), ikm, ck, k);
    EXPECT_EQ(hex(ck.span()), hex(separate1.span()));
    EXPECT_EQ(hex(k.span()), hex(separate2.span()));
}

}  // namespace
}  // namespace mirantel::crypto
