// X25519 and Ed25519 against RFC 7748 / RFC 8032, and the checks on received public keys.
#include <cstdint>
#include <string>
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

// Runs published vectors and hand-picked edge encodings through the X25519 and Ed25519 functions.
// Hex text becomes bytes, goes through the function under test, and the result is turned back into
// hex for comparison, so a mismatch prints readably. Small helpers build secret keys, flatten an
// optional shared secret, gather the signature vectors and add multiples of the group order to a
// signature's S half. Many refusal cases start from a good input and change one property, which
// ties the refusal to that property. The tests share constant tables only, so they can run in any
// order.
SecretKey secret(const std::string& hex_text) { return SecretKey(unhex(hex_text)); }

// Maps a refused exchange to an empty vector, so a caller can compare or check the size without
// testing an optional first. An empty result can never equal a 32-byte expected value, so a
// refusal still fails the comparison.
ByteVec shared_or_empty(const SecretKey& k, const ByteVec& peer) {
    auto s = x25519_shared(k, peer);
    return s ? ByteVec(s->data(), s->data() + s->size()) : ByteVec{};
}

// ---- X25519 ------------------------------------------------------------------------------------

TEST(X25519, Rfc7748ScalarMultiplication) {
    const auto v = test::load_vectors("x25519.json");
    // Pins the number of vectors, because a loop over an empty or renamed list would pass without
    // checking anything.
    ASSERT_EQ(v["scalar_mult"].size(), 2u);
    for (const auto& c : v["scalar_mult"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        // The second vector's u has bit 255 set: the function itself ignores it as RFC 7748
        // asks; refusing such a key is the job of x25519_public_key_ok.
        EXPECT_EQ(hex(shared_or_empty(secret(c["scalar"]), unhex(c["u_coordinate"]))), c["output_u_coordinate"]);
    }
}

TEST(X25519, Rfc7748Iterated) {
    const auto v = test::load_vectors("x25519.json")["iterated"];
    // Scalar and coordinate start from the same 32 bytes. Both are plain vectors because every
    // round replaces them, and a SecretKey is built afresh from k each time.
    ByteVec k = unhex(v["initial_k_and_u"]), u = k;
    for (int i = 1; i <= 1000; ++i) {
        ByteVec next = shared_or_empty(SecretKey(k), u);
        // Stops at the first refused round. Going on would feed an empty scalar into the next one
        // and hide where the chain broke.
        ASSERT_EQ(next.size(), 32u) << "iteration " << i;
        // The old scalar becomes the next coordinate, so u must be assigned before k is
        // overwritten. In the other order both would hold the new output and the chain would
        // diverge from the second round.
        u = k;
        k = next;
        // Counting starts at 1, so this sees k after exactly one step. An error here points at the
        // multiplication itself, while an error only at 1000 points at rarer carry or reduction
        // cases.
        if (i == 1) {
            EXPECT_EQ(hex(k), v["after_1_iteration"]);
        }
    }
    EXPECT_EQ(hex(k), v["after_1000_iterations"]);
}

TEST(X25519, Rfc7748DiffieHellman) {
    const auto v = test::load_vectors("x25519.json")["diffie_hellman"];
    const SecretKey alice = secret(v["alice_private"]), bob = secret(v["bob_private"]);
    const Key32 alice_pub = x25519_public_key(alice), bob_pub = x25519_public_key(bob);
    EXPECT_EQ(hex(alice_pub), v["alice_public"]);
    EXPECT_EQ(hex(bob_pub), v["bob_public"]);
    // Each side combines its own private key with the other's public key, and both must reach the
    // one published secret. The copies into ByteVec are there because the helper takes a vector
    // and the public keys are Key32.
    EXPECT_EQ(hex(shared_or_empty(alice, ByteVec(bob_pub.begin(), bob_pub.end()))), v["shared_secret"]);
    EXPECT_EQ(hex(shared_or_empty(bob, ByteVec(alice_pub.begin(), alice_pub.end()))), v["shared_secret"]);
    EXPECT_TRUE(x25519_public_key_ok(alice_pub));
    EXPECT_TRUE(x25519_public_key_ok(bob_pub));
}

// The seven small-order encodings: 0, 1, p - 1, p, p + 1 and the two points of order 8.
const char* const x25519_small_order[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
};

// Accepts a key only if it is 32 bytes, below p = 2^255 - 19 and not one of the small-order
// values. In little-endian hex p starts with ed, so p - 2 starts with eb and is accepted, while p
// + 2 starts with ef and is refused although it encodes the harmless value 2.
TEST(X25519, PublicKeyCheck) {
    const auto v = test::load_vectors("x25519.json")["diffie_hellman"];
    struct Case {
        const char* name;
        std::string key;
        bool ok;
    };
    // The last row keeps 62 hex digits, which are 31 bytes, and replaces the final byte with ea.
    // That is 6a with 0x80 added, so only bit 255 differs from the accepted key in the first row.
    std::vector<Case> cases = {
        {"rfc alice", v["alice_public"], true},
        {"rfc bob", v["bob_public"], true},
        {"2 (smallest value not listed)", "0200000000000000000000000000000000000000000000000000000000000000", true},
        {"p - 2 (largest value below p not listed)",
         "ebffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        {"p + 2", "efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"rfc alice with bit 255 set", v["alice_public"].get<std::string>().substr(0, 62) + "ea", false},
    };
    for (const char* small : x25519_small_order) {
        cases.push_back({"small order", small, false});
        // The same value with bit 255 set.
        ByteVec top = unhex(small);
        // Byte 31 is the most significant one, so its 0x80 is bit 31 * 8 + 7 = 255. X25519 masks
        // that bit, which means the altered encoding still acts as the small-order point and has
        // to be refused too.
        top[31] |= 0x80;
        cases.push_back({"small order, bit 255 set", hex(top), false});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(x25519_public_key_ok(unhex(c.key)), c.ok) << c.name << " " << c.key;
    }
    const ByteVec alice = unhex(v["alice_public"]);
    // One byte too few and, below, one too many. Both are made from an accepted key, so the length
    // alone causes the refusal.
    EXPECT_FALSE(x25519_public_key_ok(Bytes(alice).first(31)));
    ByteVec longer = alice;
    longer.push_back(0);
    EXPECT_FALSE(x25519_public_key_ok(longer));
}

// A clamped scalar is a multiple of 8 and the order of each listed point divides 8, so the product
// is the neutral element and the raw output would be 32 zero bytes. Such a result does not depend
// on the private key, so x25519_shared must return no value instead of handing it out as a secret.
TEST(X25519, AllZeroSharedSecretIsRefused) {
    const SecretKey k = secret("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
    for (const char* small : x25519_small_order) {
        EXPECT_FALSE(x25519_shared(k, unhex(small)).has_value()) << small;
    }
    // A peer key of 31 bytes is refused through the same empty optional.
    EXPECT_FALSE(x25519_shared(k, ByteVec(31, 9)).has_value());
}

// ---- Ed25519 -----------------------------------------------------------------------------------

std::vector<nlohmann::json> ed25519_vectors() {
    const auto v = test::load_vectors("ed25519.json");
    std::vector<nlohmann::json> all(v["vectors"].begin(), v["vectors"].end());
    // Extra vectors go after the main ones. Tests that take front() therefore keep using the first
    // entry of "vectors" however many extras are added.
    for (const auto& c : v["extra_vectors"]) all.push_back(c);
    // A helper that returns a value cannot use the ASSERT macros, which need a void function, so a
    // short list is reported here without ending the caller.
    EXPECT_GE(all.size(), 5u);
    return all;
}

TEST(Ed25519, Rfc8032SignAndVerify) {
    for (const auto& c : ed25519_vectors()) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const SecretKey seed = secret(c["secret_key"]);
        const ByteVec pub = unhex(c["public_key"]), msg = unhex(c["message"]), sig = unhex(c["signature"]);
        EXPECT_EQ(hex(ed25519_public_key(seed)), c["public_key"]);
        // Ed25519 signing is deterministic: the same seed and message give the same 64 bytes, so
        // the signature can be compared exactly and not merely verified.
        EXPECT_EQ(hex(ed25519_sign(seed, msg)), c["signature"]);
        EXPECT_TRUE(ed25519_point_ok(pub));
        EXPECT_TRUE(ed25519_verify(pub, sig, msg));

        ByteVec other_msg = msg;
        other_msg.push_back(0);
        EXPECT_FALSE(ed25519_verify(pub, sig, other_msg));
        // Bytes 0 to 31 hold R and bytes 32 to 63 hold S, so these offsets hit the first and last
        // byte of each half. The flip is made on a fresh copy, so the errors do not add up.
        for (std::size_t at : {0u, 31u, 32u, 63u}) {
            ByteVec bad = sig;
            bad[at] ^= 0x01;
            EXPECT_FALSE(ed25519_verify(pub, bad, msg)) << "signature byte " << at;
        }
        EXPECT_FALSE(ed25519_verify(pub, Bytes(sig).first(63), msg));
    }
}

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
const ByteVec group_order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");

// S + times * L in place (little-endian); false when the sum does not fit in 256 bits.
bool add_multiple_of_order(std::uint8_t* s, int times) {
    // Each round is a schoolbook addition from the lowest byte up. A column is at most 255 + 255 +
    // 1 = 511, so the carry is 0 or 1 and fits the next column.
    for (int t = 0; t < times; ++t) {
        unsigned carry = 0;
        for (std::size_t i = 0; i < 32; ++i) {
            const unsigned sum = s[i] + group_order[i] + carry;
            s[i] = static_cast<std::uint8_t>(sum);
            carry = sum >> 8;
        }
        // A carry out of byte 31 means the sum reached 2^256. By then s already holds the wrapped
        // value, so a caller must drop the buffer when this returns false.
        if (carry != 0) return false;
    }
    return true;
}

TEST(Ed25519, NonCanonicalSIsRefused) {
    // S + kL satisfies the verification equation exactly as S does, so only the range check
    // on S stops these.
    const auto c = ed25519_vectors().front();
    const ByteVec pub = unhex(c["public_key"]), msg = unhex(c["message"]), sig = unhex(c["signature"]);
    // The untouched signature has to verify first, otherwise the refusals below would prove
    // nothing about S.
    ASSERT_TRUE(ed25519_verify(pub, sig, msg));
    // L is slightly above 2^252, so 16L no longer fits in 256 bits and 15 is the largest multiple
    // that can. S itself is below L, so S + L is already out of range.
    for (int times : {1, 2, 15}) {
        ByteVec bad = sig;
        ASSERT_TRUE(add_multiple_of_order(bad.data() + 32, times));
        EXPECT_FALSE(ed25519_verify(pub, bad, msg)) << "S + " << times << "L";
    }
    ByteVec top = sig;
    // Sets bit 255 of S, which puts it far above L whatever the other bits are.
    top[63] |= 0x80;
    EXPECT_FALSE(ed25519_verify(pub, top, msg)) << "S with its top bit set";
    ByteVec s_is_l = sig;
    // S = L is the smallest value out of range and is congruent to 0, so it catches a check
    // written as "greater than L". The 32 bytes fill the S half exactly.
    std::copy(group_order.begin(), group_order.end(), s_is_l.begin() + 32);
    EXPECT_FALSE(ed25519_verify(pub, s_is_l, msg)) << "S = L";
}

TEST(Ed25519, SmallOrderPublicKeyIsRefusedEvenWhenTheEquationHolds) {
    // With A the neutral point, R = B and S = 1 satisfy [S]B = R + [k]A for every message.
    const ByteVec sig = unhex("5866666666666666666666666666666666666666666666666666666666666666"
                              "0100000000000000000000000000000000000000000000000000000000000000");
    const ByteVec msg = {'h', 'i'};
    // Three spellings of y = 1: the canonical one, one with the sign bit set, and p + 1, whose
    // first byte is ed + 1 = ee. A lenient decoder would read each as the neutral point, so all
    // three must be refused.
    for (const char* neutral : {"0100000000000000000000000000000000000000000000000000000000000000",
                                "0100000000000000000000000000000000000000000000000000000000000080",
                                "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
        EXPECT_FALSE(ed25519_verify(unhex(neutral), sig, msg)) << neutral;
    }
    // An encoding that is no point at all.
    EXPECT_FALSE(ed25519_verify(unhex("0200000000000000000000000000000000000000000000000000000000000000"), sig, msg));
}

// ed25519_point_ok must refuse small order, non-canonical encodings and values off the curve, yet
// accept any other point. The top bit of the last byte is the sign of x, which is why the order 8
// rows come in pairs such as 05 and 85, or 7a and fa.
TEST(Ed25519, PointCheck) {
    struct Case {
        const char* name;
        const char* key;
        bool ok;
    };
    const Case cases[] = {
        // The eight points of small order (neutral, order 2, two of order 4, four of order 8).
        {"neutral", "0100000000000000000000000000000000000000000000000000000000000000", false},
        {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"order 4", "0000000000000000000000000000000000000000000000000000000000000000", false},
        {"order 4", "0000000000000000000000000000000000000000000000000000000000000080", false},
        {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", false},
        {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85", false},
        {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", false},
        {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", false},
        // Non-canonical encodings: x = 0 with the sign bit set, y = p, y = p + 1.
        {"neutral, sign bit set", "0100000000000000000000000000000000000000000000000000000000000080", false},
        {"order 2, sign bit set", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
        {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        // y = 3 is a point of large order; y = p + 3 encodes the same point non-canonically,
        // and so does 2^255 - 1 (y = p + 18) for y = 18.
        {"y = 3", "0300000000000000000000000000000000000000000000000000000000000000", true},
        {"y = p + 3", "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"y = 18", "1200000000000000000000000000000000000000000000000000000000000000", true},
        {"y = p + 18", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        // y = 2 gives no point on the curve.
        {"off the curve", "0200000000000000000000000000000000000000000000000000000000000000", false},
        // A prime-order point plus one of order 8: not of small order, so accepted, although it
        // lies outside the prime-order subgroup.
        {"mixed order", "40a4cf5c611d737a2f1c6fcca84d9cabfed80987f186a5a6c57e629bff1af27f", true},
        {"prime order", "ef4f62f8479733ad879cfaced3c89a9c39dd4fc795ef2efa1c3eafe4d729a081", true},
    };
    // Several rows share a name, so the key is printed as well to identify the one that failed.
    for (const auto& c : cases) EXPECT_EQ(ed25519_point_ok(unhex(c.key)), c.ok) << c.name << " " << c.key;
    EXPECT_FALSE(ed25519_point_ok(ByteVec(31, 0x55)));
    EXPECT_FALSE(ed25519_point_ok(ByteVec{}));
}

TEST(Ed25519, SignatureOfWrongLengthIsRefused) {
    const auto c = ed25519_vectors().front();
    const ByteVec pub = unhex(c["public_key"]), msg = unhex(c["message"]);
    ByteVec sig = unhex(c["signature"]);
    sig.push_back(0);
    EXPECT_FALSE(ed25519_verify(pub, sig, msg));
    // Here first(64) drops the byte added above, leaving the good signature, so the 31-byte public
    // key is the only thing wrong.
    EXPECT_FALSE(ed25519_verify(Bytes(pub).first(31), Bytes(sig).first(64), msg));
}

}  // namespace
}  // namespace mirantel::crypto
