// Rooms kept under a label: the secret comes back unchanged, stays readable by its owner only,
// is replaced only when asked, and a label can never name a path outside the folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/room_labels.h"
#include "testkit/temp_dir.h"

namespace mirantel::client {
namespace {

TEST(RoomLabelsTest, KeepsSecretsOwnerOnlyAndReplacesOnlyWhenAsked) {
    test::TempDir dir;
    ASSERT_TRUE(save_room(dir.path(), "crew", "first secret here", false));
    EXPECT_EQ(load_room(dir.path(), "crew"), "first secret here");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/rooms/crew.secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_FALSE(save_room(dir.path(), "crew", "second secret here", false));
    EXPECT_EQ(load_room(dir.path(), "crew"), "first secret here");
    ASSERT_TRUE(save_room(dir.path(), "crew", "second secret here", true));
    EXPECT_EQ(load_room(dir.path(), "crew"), "second secret here");
    ASSERT_TRUE(save_room(dir.path(), "base.camp", "third secret here", false));
    EXPECT_EQ(list_rooms(dir.path()), (std::vector<std::string>{"base.camp", "crew"}));
    EXPECT_FALSE(load_room(dir.path(), "nobody"));
}

TEST(RoomLabelsTest, RefusesBadLabelsAndSecretsOfTheWrongSize) {
    test::TempDir dir;
    for (const char* label : {"", "../x", ".hidden", "a/b", "with space"}) {
        EXPECT_FALSE(save_room(dir.path(), label, "long enough secret", false)) << label;
        EXPECT_FALSE(load_room(dir.path(), label)) << label;
    }
    EXPECT_FALSE(save_room(dir.path(), "short", "1234567", false));
    EXPECT_FALSE(save_room(dir.path(), "long", std::string(1025, 'x'), false));
    EXPECT_TRUE(list_rooms(dir.path()).empty());
}

}  // namespace
}  // namespace mirantel::client
