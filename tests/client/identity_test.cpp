// The client's key file: created once, owner-only, read back the same; a damaged file is an
// error and stays in place.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/identity.h"
#include "testkit/temp_dir.h"

namespace mirantel::client {
namespace {

// Each test gets its own fixture object and so its own temporary folder. A failed crypto_init in
// SetUp is fatal, which keeps the test body from running.
class IdentityTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(crypto::crypto_init()); }
    // Two levels below the temporary folder, neither of which exists at first, so the first load
    // has to create both.
    std::string dir() const { return home_.path() + "/cfg/mirantel"; }
    std::string key_path() const { return dir() + "/identity.key"; }
    test::TempDir home_;
};

TEST_F(IdentityTest, CreatedOnceOwnerOnlyAndReadBackUnchanged) {
    auto first = load_or_create_identity(dir());
    ASSERT_TRUE(first) << first.error().text;
    struct stat st {};
    ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, static_cast<off_t>(identity_file_len));
    ASSERT_EQ(::stat(dir().c_str(), &st), 0);
    // Only the bits of group and others are tested here, while the key file above must have
    // exactly mode 0600.
    EXPECT_EQ(st.st_mode & 0077, 0u);

    auto again = load_or_create_identity(dir());
    ASSERT_TRUE(again);
    // Newly generated keys would differ, so equal public keys show that the second call read the
    // file.
    EXPECT_EQ(again->signing_public(), first->signing_public());
    EXPECT_EQ(again->static_public(), first->static_public());
    EXPECT_NE(first->signing_public(), crypto::Key32{});
}

TEST_F(IdentityTest, DamagedFilesAreErrorsAndAreNotReplaced) {
    ASSERT_TRUE(load_or_create_identity(dir()));
    // Every damaged variant but the empty one is made from a file the client wrote itself, so
    // nothing else about it is wrong.
    const std::string good = home_.read("cfg/mirantel/identity.key");
    struct Case {
        const char* what;
        std::string content;
    };
    std::string flipped = good;
    flipped[5] = static_cast<char>(flipped[5] ^ 0x01);
    std::string bad_check = good;
    bad_check.back() = static_cast<char>(bad_check.back() ^ 0x80);
    const Case cases[] = {
        {"empty", ""},
        {"short", good.substr(0, 64)},
        {"long", good + "x"},
        {"flipped key bit", flipped},
        {"flipped check bit", bad_check},
    };
    for (const auto& c : cases) {
        ::unlink(key_path().c_str());
        home_.write("cfg/mirantel/identity.key", c.content);
        auto id = load_or_create_identity(dir());
        ASSERT_FALSE(id) << c.what;
        EXPECT_NE(id.error().text.find("damaged"), std::string::npos) << c.what << ": " << id.error().text;
        // Read after the failed load, this shows that the loader did not put a new key in place of
        // the damaged one.
        EXPECT_EQ(home_.read("cfg/mirantel/identity.key"), c.content) << c.what;
    }
}

TEST_F(IdentityTest, EncodingRoundTripsAndChecksEveryByte) {
    auto id = load_or_create_identity(dir());
    ASSERT_TRUE(id);
    const IdentityBytes bytes = encode_identity(*id);
    // The untouched bytes must decode, or the refusals in the loop would prove nothing.
    ASSERT_TRUE(decode_identity(bytes.span()));
    for (std::size_t i = 0; i < identity_file_len; ++i) {
        // A fresh copy on each pass keeps the damage to one byte, and the XOR is certain to change
        // it.
        IdentityBytes changed = bytes;
        changed[i] ^= 0x10;
        EXPECT_FALSE(decode_identity(changed.span())) << "byte " << i;
    }
}

TEST_F(IdentityTest, SymbolicLinkIsRefused) {
    // The link's target is a valid identity, so its content gives no reason to refuse it. The
    // folders are made by hand because no load has created dir() yet.
    ASSERT_TRUE(load_or_create_identity(home_.path() + "/other"));
    ASSERT_EQ(::mkdir((home_.path() + "/cfg").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir().c_str(), 0700), 0);
    ASSERT_EQ(::symlink((home_.path() + "/other/identity.key").c_str(), key_path().c_str()), 0);
    EXPECT_FALSE(load_or_create_identity(dir()));
}

}  // namespace
}  // namespace mirantel::client
