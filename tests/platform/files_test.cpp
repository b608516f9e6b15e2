/*
 * Exercises opening, creating, renaming and classifying files against real entries on disk. Each
 * test builds its own temporary folder, so no state passes from one test to another. Refusals are
 * told apart by predicates such as is_not_found rather than by raw error numbers.
 */
#include "platform/files.h"

#include <csignal>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace mirantel::platform {
namespace {

namespace fs = std::filesystem;

TEST(Files, OpenReadRefusesLinksDirectoriesAndFifos) {
    test::TempDir dir;
    dir.write("real", "hello");
    fs::create_symlink(dir.file("real"), dir.file("link"));
    fs::create_directory(dir.file("folder"));
    // A plain blocking open of a FIFO for reading waits for a writer, and none exists here, so an
    // open_read without its own guard would hang instead of failing.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);

    auto ok = open_read(dir.file("real"));
    ASSERT_TRUE(ok);
    auto bytes = ok->read_up_to(100);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "hello");

    // The link points at the file just read successfully, so the refusal can come only from the
    // link itself.
    auto link = open_read(dir.file("link"));
    ASSERT_FALSE(link);
    EXPECT_TRUE(is_link_refusal(link.error()));

    for (const char* name : {"folder", "fifo"}) {
        auto r = open_read(dir.file(name));
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(is_not_regular(r.error())) << name << ": " << r.error().text;
    }
    auto missing = open_read(dir.file("missing"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));
    EXPECT_FALSE(missing.error().text.empty());
}

TEST(Files, ReadUpToStopsOneByteAfterTheLimit) {
    test::TempDir dir;
    dir.write("big", std::string(20000, 'x'));
    auto f = open_read(dir.file("big"));
    ASSERT_TRUE(f);
    auto bytes = f->read_up_to(16384);
    ASSERT_TRUE(bytes);
    // The one extra byte lets a caller tell a file over the limit from one that ends exactly at
    // 16384.
    EXPECT_EQ(bytes->size(), 16385u);
}

TEST(Files, CreateNewHasItsModeAndRefusesAnExistingName) {
    test::TempDir dir;
    auto f = create_new(dir.file("key"), 0600);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write_all(std::string("secret")));
    ASSERT_TRUE(f->sync());
    struct stat st{};
    ASSERT_EQ(stat(dir.file("key").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto again = create_new(dir.file("key"), 0600);
    ASSERT_FALSE(again);
    EXPECT_TRUE(is_already_exists(again.error()));
}

TEST(Files, RenameNoReplaceKeepsTheExistingTarget) {
    test::TempDir dir;
    dir.write("a", "first");
    dir.write("b", "second");
    Status s = rename_no_replace(dir.file("a"), dir.file("b"));
    ASSERT_FALSE(s);
    EXPECT_TRUE(is_already_exists(s.error()));
    // A plain POSIX rename would have replaced b without an error, so the content is checked too.
    EXPECT_EQ(dir.read("b"), "second");

    ASSERT_TRUE(rename_no_replace(dir.file("a"), dir.file("c")));
    EXPECT_EQ(dir.read("c"), "first");
    EXPECT_FALSE(fs::exists(dir.file("a")));
}

TEST(Files, PathKindDoesNotFollowLinks) {
    test::TempDir dir;
    dir.write("real", "x");
    fs::create_symlink(dir.file("real"), dir.file("link"));
    EXPECT_EQ(*path_kind(dir.file("real")), PathKind::regular);
    EXPECT_EQ(*path_kind(dir.file("link")), PathKind::symlink);
    EXPECT_EQ(*path_kind(dir.path()), PathKind::directory);
    // A missing name is an answer held in the result, not an error.
    EXPECT_EQ(*path_kind(dir.file("none")), PathKind::missing);
}

TEST(Files, MakeDirectoriesCreatesParentsAndAcceptsExisting) {
    test::TempDir dir;
    std::string deep = dir.file("a/b/c");
    ASSERT_TRUE(make_directories(deep));
    // The second call finds all three folders present and must still succeed.
    ASSERT_TRUE(make_directories(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    dir.write("plain", "x");
    EXPECT_FALSE(make_directories(dir.file("plain")));
}

TEST(Files, FileSystemKindOfATempFolderIsNotFat) {
    test::TempDir dir;
    auto kind = file_system_kind(dir.path());
    ASSERT_TRUE(kind);
    EXPECT_EQ(*kind, FileSystemKind::other);
}

}  // namespace
}  // namespace mirantel::platform
