// The floor as a member sees it, from the server's messages in the order they arrive: a
// message older than the newest floor number seen (the control path may reorder) must not
// take the floor from us or hand it to a former holder, and a room that started over starts
// its numbers over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/floor_view.h"

namespace mirantel::client {
namespace {

constexpr std::uint32_t me = 7, ana = 3, bob = 4;

// The 30'000 is the talk limit that the second test expects back as max_talk_ms.
ControlMessage granted(std::uint32_t holder, std::uint64_t seq) { return FloorGranted{{}, holder, seq, 30'000}; }
ControlMessage ended(std::uint64_t seq) { return FloorEnded{{}, seq, EndReason::released}; }
ControlMessage queued(std::uint32_t holder, std::uint64_t seq, std::uint16_t position) {
    return FloorQueued{{}, holder, seq, position};
}
ControlMessage denied(std::uint32_t holder, std::uint64_t seq) { return FloorDenied{{}, holder, seq}; }
// A holder of 0 means a free floor: holder_present is derived from it, so no member in these tests
// may have the cid 0.
ControlMessage room_state(std::uint64_t epoch, std::uint32_t holder, std::uint64_t seq) {
    RoomState s;
    s.epoch = epoch;
    s.member_count = 2;
    s.holder_present = holder != 0;
    s.holder_cid = holder;
    s.floor_seq = seq;
    return s;
}

// The messages go into a fresh view in the order given, then the last four fields are compared
// with it. A holder of 0 means nobody has the floor, a queue of 0 that we are not waiting.
struct Case {
    std::string name;
    std::vector<ControlMessage> messages;
    bool mine;
    std::uint32_t holder;
    std::uint16_t queue;
    bool denied;
};

TEST(FloorView, FollowsTheNewestFloorNumber) {
    // The numbers decide each row. With grants 1 and 3 followed by end 2, the end is older than 3
    // and we keep the floor. A refusal carrying the same number as our grant leaves us the holder
    // and still sets denied. The repeated room state 5 has the same epoch, so it is no restart and
    // loses to end 6. In the last row epoch 0 forgets number 40; without that, our grant 1 would
    // count as stale.
    const std::vector<Case> cases = {
        {"granted to us", {granted(me, 1)}, true, me, 0, false},
        {"granted to another", {granted(ana, 1)}, false, ana, 0, false},
        {"our turn ends", {granted(me, 1), ended(2)}, false, 0, 0, false},
        {"a stale end after our grant keeps it", {granted(ana, 1), granted(me, 3), ended(2)}, true, me, 0, false},
        {"a stale grant after an end is over", {ended(2), granted(ana, 1)}, false, 0, 0, false},
        {"queued behind the holder", {queued(ana, 1, 2)}, false, ana, 2, false},
        {"a stale queue answer keeps our place, not its holder", {granted(bob, 3), queued(ana, 1, 1)}, false, bob, 1,
         false},
        {"a grant to us leaves the queue", {queued(ana, 1, 1), ended(2), granted(me, 3)}, true, me, 0, false},
        {"denied while another holds it", {denied(ana, 1)}, false, ana, 0, true},
        {"denied while we hold it", {granted(me, 1), denied(me, 1)}, true, me, 0, true},
        {"a grant to us clears a refusal", {denied(ana, 1), ended(2), granted(me, 3)}, true, me, 0, false},
        {"a room state names the holder", {room_state(3, ana, 5)}, false, ana, 0, false},
        {"a stale room state is over", {room_state(3, ana, 5), ended(6), room_state(3, ana, 5)}, false, 0, 0, false},
        {"a room that started over starts its numbers over",
         {granted(ana, 40), room_state(0, 0, 0), granted(me, 1)}, true, me, 0, false},
    };
    for (const Case& c : cases) {
        FloorView v;
        for (const ControlMessage& m : c.messages) v.take(m, me);
        EXPECT_EQ(v.mine, c.mine) << c.name;
        EXPECT_EQ(v.holder_cid, c.holder) << c.name;
        EXPECT_EQ(v.queue_position, c.queue) << c.name;
        EXPECT_EQ(v.denied, c.denied) << c.name;
    }
}

TEST(FloorView, OurOwnRequestsAndEveryEndCount) {
    FloorView v;
    // The refusal has to be in place first, or requested() would have nothing to clear.
    v.take(denied(ana, 1), me);
    v.requested();
    EXPECT_FALSE(v.denied) << "a new request clears the last refusal";
    v.take(queued(ana, 1, 3), me);
    v.released();
    EXPECT_EQ(v.queue_position, 0) << "giving up leaves the queue";
    v.take(granted(me, 2), me);
    EXPECT_EQ(v.max_talk_ms, 30'000u);
    v.take(ended(3), me);
    // End 1 is older than end 3 and cannot change the holder, yet the count reaches 2: turns_ended
    // is not filtered by number.
    v.take(ended(1), me);   // stale, but still a turn that ended
    EXPECT_EQ(v.turns_ended, 2u);
}

}  // namespace
}  // namespace mirantel::client
