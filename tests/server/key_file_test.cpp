/*
 * Tests load_or_create_key on real temporary folders. The function reads miranteld.key or creates
 * it, and the tests compare the identity it returns with the bytes on disk: the Ed25519 seed in
 * the first 32 bytes, the X25519 private key in the last 32. Apart from creation, they cover
 * refused files, leftovers, racing creators and a missing folder. Each case works in its own
 * folder, so none depends on another.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/key_file.h"
#include "testkit/temp_dir.h"

namespace mirantel {
namespace {

namespace fs = std::filesystem;

// The tests compare these texts in full, so a change of wording in the loader must be repeated
// here.
const std::string refusal = "refusing to read symlink/reparse point or non-regular key file";
const std::string corrupt = "corrupt miranteld.key (expected 64 bytes)";

// Rebuilds the file layout from an identity, which lets the tests compare it with the file as one
// string.
std::string bytes_of(const ServerIdentity& id) {
    std::string out(reinterpret_cast<const char*>(id.ed25519_seed.data()), 32);
    out.append(reinterpret_cast<const char*>(id.x25519_private.data()), 32);
    return out;
}

std::string pattern(std::size_t n) {
    std::string s;
    // The bytes run 1, 8, 15 and so on, and do not repeat within 256 positions, so swapped halves
    // or a shifted read in a 64-byte key would show.
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(i * 7 + 1);
    return s;
}

TEST(KeyFile, FreshKeyIsOwnerOnly64RandomBytesAndIsReadBack) {
    test::TempDir dir;
    auto created = load_or_create_key(dir.path());
    ASSERT_TRUE(created) << created.error().text;
    EXPECT_FALSE(created->warning.has_value());   // the test folder is not on FAT

    struct stat st{};
    // lstat does not follow links, so the type checked below is that of the entry itself.
    ASSERT_EQ(lstat(dir.file("miranteld.key").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 64);

    const std::string on_disk = dir.read("miranteld.key");
    EXPECT_EQ(on_disk, bytes_of(created->identity));
    EXPECT_NE(on_disk.substr(0, 32), on_disk.substr(32));   // two separate draws
    EXPECT_NE(on_disk, std::string(64, '\0'));

    // The same call now finds the file and must load it, not draw a new key.
    auto loaded = load_or_create_key(dir.path());
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(bytes_of(loaded->identity), on_disk);

    // A second home gets a different identity.
    test::TempDir other;
    auto different = load_or_create_key(other.path());
    ASSERT_TRUE(different);
    EXPECT_NE(bytes_of(different->identity), on_disk);

    std::vector<std::string> names;
    // Listing the folder shows that creation leaves no temporary file behind.
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"miranteld.key"});
}

TEST(KeyFile, SixtyFourBytesOfAnyContentAreTheIdentityInOrder) {
    test::TempDir dir;
    const std::string content = pattern(64);
    dir.write("miranteld.key", content);
    auto loaded = load_or_create_key(dir.path());
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded->identity.ed25519_seed.data()), 32), content.substr(0, 32));
    // The private key must come back raw. Its first byte here is 32 * 7 + 1 = 225; X25519 clamping
    // would clear the low three bits and give 224.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(loaded->identity.x25519_private.data()), 32), content.substr(32));
}

TEST(KeyFile, WrongSizesAndNonRegularObjectsAreRefusedAndLeftAlone) {
    struct Case {
        const char* label;
        // A plain function pointer, so the lambdas capture nothing and get the folder as an
        // argument.
        void (*make)(const test::TempDir& d);
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty", [](const test::TempDir& d) { d.write("miranteld.key", ""); }, corrupt},
        {"63 bytes", [](const test::TempDir& d) { d.write("miranteld.key", pattern(63)); }, corrupt},
        {"65 bytes", [](const test::TempDir& d) { d.write("miranteld.key", pattern(65)); }, corrupt},
        {"4096 bytes", [](const test::TempDir& d) { d.write("miranteld.key", pattern(4096)); }, corrupt},
        {"link to a valid key",
         [](const test::TempDir& d) {
             // The target is a well-formed key, so only the link itself can be the reason for the
             // refusal.
             d.write("elsewhere.key", pattern(64));
             fs::create_symlink(d.file("elsewhere.key"), d.file("miranteld.key"));
         },
         refusal},
        {"dangling link", [](const test::TempDir& d) { fs::create_symlink(d.file("nowhere"), d.file("miranteld.key")); }, refusal},
        {"directory", [](const test::TempDir& d) { fs::create_directory(d.file("miranteld.key")); }, refusal},
        {"FIFO", [](const test::TempDir& d) { ASSERT_EQ(mkfifo(d.file("miranteld.key").c_str(), 0600), 0); }, refusal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        c.make(dir);
        auto before = fs::symlink_status(dir.file("miranteld.key")).type();
        // Only regular files are read: a FIFO without a writer would block the test.
        const std::string content_before = before == fs::file_type::regular ? dir.read("miranteld.key") : "";
        // For the FIFO this must also return, so the loader cannot simply do a blocking open for
        // reading.
        auto result = load_or_create_key(dir.path());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, c.error);
        EXPECT_EQ(fs::symlink_status(dir.file("miranteld.key")).type(), before);
        if (before == fs::file_type::regular) {
            EXPECT_EQ(dir.read("miranteld.key"), content_before);
        }
        // Creating a key through the dangling link would have made this file.
        EXPECT_FALSE(fs::exists(dir.file("nowhere")));
    }
}

TEST(KeyFile, LeftoverTemporaryFileDoesNotDisturb) {
    test::TempDir dir;
    // Ten bytes are no valid key, so using this file by mistake would be noticed.
    dir.write(".miranteld.key.tmp.0123456789abcdef", pattern(10));
    auto created = load_or_create_key(dir.path());
    ASSERT_TRUE(created) << created.error().text;
    EXPECT_EQ(dir.read("miranteld.key"), bytes_of(created->identity));
    EXPECT_EQ(dir.read(".miranteld.key.tmp.0123456789abcdef"), pattern(10));   // not ours to remove
}

TEST(KeyFile, ConcurrentCreatorsEndWithTheSameIdentity) {
    // The race depends on timing, so it is repeated, each time in an empty folder.
    for (int round = 0; round < 20; ++round) {
        test::TempDir dir;
        constexpr int creators = 4;
        std::vector<std::string> seen(creators);
        std::vector<std::thread> threads;
        for (int i = 0; i < creators; ++i) {
            // i is captured by value because the loop changes it. Each thread writes only its own
            // slot of a vector that never grows, so no lock is needed, and the slots are read
            // after the joins.
            threads.emplace_back([&, i] {
                auto r = load_or_create_key(dir.path());
                if (r) seen[static_cast<std::size_t>(i)] = bytes_of(r->identity);
            });
        }
        for (auto& t : threads) t.join();
        const std::string on_disk = dir.read("miranteld.key");
        ASSERT_EQ(on_disk.size(), 64u);
        // A creator that failed left an empty string, which differs from the 64 bytes on disk and
        // fails here too.
        for (const std::string& s : seen) EXPECT_EQ(s, on_disk);
    }
}

TEST(KeyFile, MissingHomeIsASystemError) {
    test::TempDir dir;
    auto result = load_or_create_key(dir.file("not-created"));
    ASSERT_FALSE(result);
    // Only the presence of a text is checked, since it comes from the system. The missing folder
    // must not be created as a side effect.
    EXPECT_FALSE(result.error().text.empty());
    EXPECT_FALSE(fs::exists(dir.file("not-created")));
}

}  // namespace
}  // namespace mirantel
