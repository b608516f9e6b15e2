// Leftovers of interrupted atomic creations: which are removed at start-up and which are kept.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "testkit/temp_dir.h"

namespace mirantel::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view finals[] = {"miranteld.key", "config.json"};
constexpr std::int64_t sec = 1'000'000;

// Sets a file's (or a link's own) modification time to `wall_us`.
void set_modified(const std::string& path, std::int64_t wall_us) {
    const timespec times[2] = {{wall_us / sec, 0}, {wall_us / sec, (wall_us % sec) * 1000}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(StaleTemporaries, OnlyOurOwnOldFilesAreRemoved) {
    struct Entry {
        const char* name;
        std::int64_t age_us;
        bool removed;
    };
    const Entry entries[] = {
        {".miranteld.key.tmp.0123456789abcdef", 61 * sec, true},
        {".config.json.tmp.fedcba9876543210", 3600 * sec, true},
        {".miranteld.key.tmp.00000000000000aa", 59 * sec, false},   // another process's write in flight
        {".miranteld.key.tmp.0123456789ABCDEF", 3600 * sec, false},   // not a name we make
        {".miranteld.key.tmp.0123456789abcde", 3600 * sec, false},
        {".miranteld.key.tmp.0123456789abcdef0", 3600 * sec, false},
        {".server.jsonl.tmp.0123456789abcdef", 3600 * sec, false},
        {"miranteld.key", 3600 * sec, false},
    };
    test::TempDir dir;
    const std::int64_t now = wall_clock_us();
    for (const Entry& e : entries) {
        dir.write(e.name, std::string(64, '\x5a'));
        set_modified(dir.file(e.name), now - e.age_us);
    }
    // Links and folders with our names are never touched, nor what a link points to.
    ASSERT_EQ(symlink(dir.file("miranteld.key").c_str(), dir.file(".miranteld.key.tmp.1111111111111111").c_str()), 0);
    set_modified(dir.file(".miranteld.key.tmp.1111111111111111"), now - 3600 * sec);
    fs::create_directory(dir.file(".config.json.tmp.2222222222222222"));
    set_modified(dir.file(".config.json.tmp.2222222222222222"), now - 3600 * sec);

    EXPECT_EQ(remove_stale_temporaries(dir.path(), finals, now), 2u);
    for (const Entry& e : entries) EXPECT_EQ(fs::exists(dir.file(e.name)), !e.removed) << e.name;
    EXPECT_TRUE(fs::is_symlink(dir.file(".miranteld.key.tmp.1111111111111111")));
    EXPECT_TRUE(fs::is_directory(dir.file(".config.json.tmp.2222222222222222")));
    EXPECT_EQ(dir.read("miranteld.key"), std::string(64, '\x5a'));
}

TEST(StaleTemporaries, MissingFolderRemovesNothing) {
    test::TempDir dir;
    EXPECT_EQ(remove_stale_temporaries(dir.file("absent"), finals, wall_clock_us()), 0u);
}

}  // namespace
}  // namespace mirantel::platform
