// ChaCha20-Poly1305 (RFC 8439), base64url (RFC 4648), constant-time compare and wiping.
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

// Covers authenticated encryption, base64url text, comparison and wiping, each through its success
// path and its refusals. For encryption, a loader joins ciphertext and tag into one sealed buffer,
// and the tests then seal, open, alter or shorten copies of that vector. Buffer sizes are part of
// the contract: a sealed buffer is longer than its plaintext by exactly the tag, and callers size
// the outputs beforehand. Decoding reports failure through an empty optional, while sealing and
// opening return false.
TEST(CryptoInit, SecondCallIsHarmless) { EXPECT_TRUE(crypto_init()); }

// ---- ChaCha20-Poly1305 -------------------------------------------------------------------------

struct AeadVector {
    SecretKey key;
    // Here sealed is the ciphertext followed directly by the tag, the same layout that aead_seal
    // writes and aead_open reads.
    ByteVec nonce, aad, plain, sealed;
};

AeadVector aead_vector(std::size_t index) {
    const auto v = test::load_vectors("chacha20poly1305.json")["vectors"];
    // The vector at this index is read right after, so a list that is too short is reported here.
    // ASSERT is not available because the function returns a value.
    EXPECT_GT(v.size(), index);
    const auto& c = v[index];
    AeadVector a{SecretKey(unhex(c["key"])), unhex(c["nonce"]), unhex(c["aad"]), unhex(c["plaintext"]),
                 unhex(c["ciphertext"])};
    const ByteVec tag = unhex(c["tag"]);
    a.sealed.insert(a.sealed.end(), tag.begin(), tag.end());
    return a;
}

TEST(Aead, Rfc8439SealAndOpen) {
    // 2.8.2 is the encryption example, A.5 the decryption vector.
    for (std::size_t i : {0u, 1u}) {
        SCOPED_TRACE(i);
        const AeadVector a = aead_vector(i);
        // The output must already have its full size, as aead_seal fills a caller's buffer and
        // does not grow it.
        ByteVec sealed(a.plain.size() + aead_tag_len);
        ASSERT_TRUE(aead_seal(sealed, a.key, a.nonce, a.aad, a.plain));
        EXPECT_EQ(hex(sealed), hex(a.sealed));

        ByteVec opened(a.sealed.size() - aead_tag_len);
        ASSERT_TRUE(aead_open(opened, a.key, a.nonce, a.aad, a.sealed));
        EXPECT_EQ(opened, a.plain);
    }
}

TEST(Aead, SealsAndOpensInPlace) {
    const AeadVector a = aead_vector(0);
    ByteVec buf = a.plain;
    // Room for the tag is made before the call. Input and output then start at the same address,
    // and the tag lands behind the text without moving the buffer.
    buf.resize(a.plain.size() + aead_tag_len);
    ASSERT_TRUE(aead_seal(buf, a.key, a.nonce, a.aad, Bytes(buf).first(a.plain.size())));
    EXPECT_EQ(hex(buf), hex(a.sealed));
    // Opening writes the plaintext over the ciphertext and leaves the tag bytes behind it, so only
    // the leading part is compared.
    ASSERT_TRUE(aead_open(MutBytes(buf).first(a.plain.size()), a.key, a.nonce, a.aad, buf));
    EXPECT_EQ(hex(Bytes(buf).first(a.plain.size())), hex(a.plain));
}

TEST(Aead, TamperingIsRefusedAndOutputZeroed) {
    const AeadVector a = aead_vector(0);
    struct Case {
        const char* name;
        std::size_t sealed_flip, aad_flip, nonce_flip;  // npos = untouched
    };
    // The largest size_t can never be an index into these buffers, so it can mean "leave this one
    // alone".
    constexpr std::size_t none = static_cast<std::size_t>(-1);
    // The cipher is a stream cipher, so the ciphertext is as long as the plaintext and the tag
    // begins at that offset.
    const std::size_t tag_start = a.plain.size();
    const Case cases[] = {
        {"first tag byte", tag_start, none, none},
        {"last tag byte", a.sealed.size() - 1, none, none},
        {"first ciphertext byte", 0, none, none},
        {"associated data", none, 3, none},
        {"nonce", none, none, 11},
    };
    for (const auto& c : cases) {
        // Fresh copies for each case, so exactly one bit differs from the good vector every time.
        ByteVec sealed = a.sealed, aad = a.aad, nonce = a.nonce;
        if (c.sealed_flip != none) sealed[c.sealed_flip] ^= 0x01;
        if (c.aad_flip != none) aad[c.aad_flip] ^= 0x01;
        if (c.nonce_flip != none) nonce[c.nonce_flip] ^= 0x01;
        // Filled with 0xaa so that zeroing can be seen. If the buffer started at zero, an
        // aead_open that left it untouched would pass as well.
        ByteVec out(a.plain.size(), 0xaa);
        EXPECT_FALSE(aead_open(out, a.key, nonce, aad, sealed)) << c.name;
        EXPECT_EQ(out, ByteVec(a.plain.size(), 0)) << c.name;
    }
    SecretKey other_key = a.key;
    // One changed key bit must be enough for the tag to fail.
    other_key[0] ^= 0x01;
    ByteVec out(a.plain.size());
    EXPECT_FALSE(aead_open(out, other_key, a.nonce, a.aad, a.sealed));
}

TEST(Aead, WrongSizesAreRefused) {
    const AeadVector a = aead_vector(0);
    ByteVec sealed(a.plain.size() + aead_tag_len);
    // One byte less than plaintext plus tag. The size is refused rather than the tag cut short.
    ByteVec short_out(a.plain.size() + aead_tag_len - 1);
    EXPECT_FALSE(aead_seal(short_out, a.key, a.nonce, a.aad, a.plain));
    EXPECT_FALSE(aead_seal(sealed, a.key, Bytes(a.nonce).first(8), a.aad, a.plain));

    ByteVec opened(a.plain.size(), 0xaa);
    EXPECT_FALSE(aead_open(opened, a.key, Bytes(a.nonce).first(8), a.aad, a.sealed));
    // The output is cleared even when the nonce has 8 bytes instead of 12, so a caller that
    // ignores the result never reads stale bytes.
    EXPECT_EQ(opened, ByteVec(a.plain.size(), 0));
    // An output that is too large is refused too: its size must equal the sealed size minus the
    // tag.
    ByteVec one_more(a.plain.size() + 1);
    EXPECT_FALSE(aead_open(one_more, a.key, a.nonce, a.aad, a.sealed));
    ByteVec nothing;
    // The input is shorter than a tag, so the plaintext length would come out negative. In
    // unsigned arithmetic it would wrap to a huge value, so this must be checked before
    // subtracting.
    EXPECT_FALSE(aead_open(nothing, a.key, a.nonce, a.aad, Bytes(a.sealed).first(aead_tag_len - 1)));
}

TEST(Aead, EmptyPlaintextCarriesOnlyTheTag) {
    const AeadVector a = aead_vector(0);
    ByteVec tag(aead_tag_len);
    ASSERT_TRUE(aead_seal(tag, a.key, a.nonce, a.aad, {}));
    ByteVec nothing;
    EXPECT_TRUE(aead_open(nothing, a.key, a.nonce, a.aad, tag));
    // With no plaintext the tag still covers the associated data, so leaving that out makes
    // opening fail.
    EXPECT_FALSE(aead_open(nothing, a.key, a.nonce, {}, tag));
}

// ---- base64url ---------------------------------------------------------------------------------

TEST(Base64Url, Rfc4648ExamplesWithoutPadding) {
    struct Case {
        std::string plain, encoded;
    };
    const Case cases[] = {
        {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64url_encode(as_bytes(c.plain)), c.encoded);
        const auto back = base64url_decode(c.encoded);
        // Stops before the optional is dereferenced on the next line.
        ASSERT_TRUE(back.has_value()) << c.encoded;
        EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
    }
}

TEST(Base64Url, UsesTheUrlAlphabet) {
    // fb ff is "+/8=" in the standard alphabet.
    const ByteVec bytes = {0xfb, 0xff};
    // The 16 bits split into 111110, 111111 and 1111 padded with two zeros, which are 62, 63 and
    // 60: "-", "_" and "8".
    EXPECT_EQ(base64url_encode(bytes), "-_8");
    EXPECT_EQ(base64url_decode("-_8"), bytes);
}

TEST(Base64Url, RoundTripsEveryLengthAndByte) {
    ByteVec bytes;
    for (int i = 0; i < 256; ++i) {
        const std::string text = base64url_encode(bytes);
        // This is 4n / 3 rounded up: lengths 1, 2 and 3 give 2, 3 and 4 characters. Encoding
        // happens before the next byte is added, so the lengths run from 0 to 255.
        EXPECT_EQ(text.size(), (bytes.size() * 4 + 2) / 3);
        EXPECT_EQ(base64url_decode(text), bytes) << text;
        bytes.push_back(static_cast<std::uint8_t>(255 - i));
    }
}

TEST(Base64Url, DecodeRefusals) {
    // A decoder must accept one spelling per byte string. "Zg" ends in 100000, whose four spare
    // bits are zero, whereas "Zh" ends in 100001 and is refused. A remainder of one character
    // carries 6 bits, too few for a byte. The NUL row gives its length explicitly, as a C string
    // would end at the NUL.
    const std::string cases[] = {
        "Zg==",                  // padding
        "Zg=",                   // padding
        "Zm9vYg==",              // padding
        "Z",                     // a length no encoding has
        "Zm9vY",                 // likewise
        "Zh",                    // bits after the last byte are not zero
        "Zm9",                   // likewise
        "+/8",                   // the standard alphabet
        "Zm 9v",                 // whitespace
        "Zm9v\n",                // trailing newline
        std::string("Zm\0v", 4),  // NUL
        "Zm9v\xc3\xa9",           // non-ASCII
    };
    for (const auto& text : cases) EXPECT_FALSE(base64url_decode(text).has_value()) << text;
}

// ---- compare and wipe --------------------------------------------------------------------------

TEST(EqualCt, ComparesContentAndLength) {
    // The variants differ in the first byte, in the last byte, or only in length, so neither an
    // early exit nor a comparison over the shorter length can pass.
    const ByteVec a = {1, 2, 3, 4}, first = {0, 2, 3, 4}, last = {1, 2, 3, 5}, prefix = {1, 2, 3};
    EXPECT_TRUE(equal_ct(a, ByteVec(a)));
    EXPECT_FALSE(equal_ct(a, first));
    EXPECT_FALSE(equal_ct(a, last));
    EXPECT_FALSE(equal_ct(a, prefix));
    EXPECT_FALSE(equal_ct(prefix, a));
    EXPECT_TRUE(equal_ct({}, {}));
    EXPECT_FALSE(equal_ct({}, a));
}

TEST(Wipe, ZeroesExactlyTheRange) {
    ByteVec buf(16, 0xaa);
    // Offset 4 and length 8 cover bytes 4 to 11. The four bytes on each side must keep 0xaa, which
    // catches a range that is off by one.
    wipe(MutBytes(buf).subspan(4, 8));
    EXPECT_EQ(hex(buf), "aaaaaaaa0000000000000000aaaaaaaa");
    // A null pointer with length 0 is a valid empty range and must be accepted.
    wipe(nullptr, 0);
}

}  // namespace
}  // namespace mirantel::crypto
