// The floor calls rooms rely on: giving the floor up, and following a member to a new session.
#include <gtest/gtest.h>

#include "server/floor.h"

namespace mirantel {
namespace {

crypto::Key32 key(std::uint8_t v) {
    crypto::Key32 k{};
    k.fill(v);
    return k;
}

TEST(Floor, ReleaseEndsTheHoldersTurnAndDropsQueueEntries) {
    FloorState f;
    f.state = FloorMode::held;
    f.holder_cid = 7;
    f.holder_floor_seq = 3;
    f.next_seq = 4;
    f.queue = {{key(1), 0, 8, 0}, {key(2), 0, 7, 0}, {key(3), 0, 9, 0}};

    const FloorOutcome bystander = release_floor(f, 5, 0);
    EXPECT_TRUE(bystander.empty());

    const FloorOutcome o = release_floor(f, 7, 0);
    ASSERT_TRUE(o.end);
    EXPECT_EQ(o.end->kind, FloorEndKind::released);
    EXPECT_EQ(o.end->former_holder, 7u);
    EXPECT_EQ(o.end->floor_seq, 4u);
    EXPECT_TRUE(o.queue_changed);
    EXPECT_EQ(f.queue.size(), 2u);
    EXPECT_EQ(f.next_seq, 5u);
}

TEST(Floor, SequenceSkipsZeroOnWrapAround) {
    FloorState f;
    f.next_seq = ~std::uint64_t{0};
    EXPECT_EQ(f.take_seq(), ~std::uint64_t{0});
    EXPECT_EQ(f.take_seq(), 1u);
}

TEST(Floor, ReplacedSessionKeepsHoldQueuePlaceAndTheLaterCooldown) {
    FloorState f;
    f.state = FloorMode::held_priority;
    f.holder_cid = 7;
    f.holder_speaker_id = cid_speaker_id(7);
    f.queue = {{cid_speaker_id(7), 5, 7, 1}, {key(2), 6, 8, 0}};
    f.cooldowns = {{cid_speaker_id(7), 100}, {cid_speaker_id(11), 50}};
    f.priority_cooldowns = {{cid_speaker_id(7), 10}, {cid_speaker_id(11), 80}};

    replace_floor_cid(f, 7, 11);
    EXPECT_EQ(f.holder_cid, 11u);
    EXPECT_EQ(f.holder_speaker_id, cid_speaker_id(11));
    EXPECT_EQ(f.queue[0].cid, 11u);
    EXPECT_EQ(f.queue[0].speaker_id, cid_speaker_id(11));
    EXPECT_EQ(f.queue[1].cid, 8u);
    EXPECT_EQ(f.cooldowns, (std::map<crypto::Key32, std::int64_t>{{cid_speaker_id(11), 100}}));
    EXPECT_EQ(f.priority_cooldowns, (std::map<crypto::Key32, std::int64_t>{{cid_speaker_id(11), 80}}));
    const crypto::Key32 id = cid_speaker_id(0x01020304);
    EXPECT_EQ(id[0], 1);
    EXPECT_EQ(id[3], 4);
    EXPECT_EQ(id[4], 0);
}

}  // namespace
}  // namespace mirantel
