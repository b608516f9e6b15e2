// Room membership with chosen times: names sealed under the epoch key, and departures that take
// the voice key away -- the remaining members answer a roll call, the committer commits a
// roster without the departed member, and that member cannot open the new epoch's frames.
#include <algorithm>

#include <gtest/gtest.h>

#include "client/profile_update.h"
#include "client/room_member.h"
#include "client/room_secret.h"
#include "platform/random.h"

namespace mirantel::client {
namespace {

crypto::SecretKey random_secret() {
    crypto::SecretKey k;
    EXPECT_TRUE(platform::os_random(k.span()));
    return k;
}

using Out = std::vector<ControlMessage>;

template <class T>
std::vector<T> only(const Out& out) {
    std::vector<T> v;
    for (const auto& m : out) {
        if (const auto* t = std::get_if<T>(&m)) v.push_back(*t);
    }
    return v;
}

RoomState state(const RoomId& id, std::uint64_t epoch, std::uint16_t count) {
    RoomState s;
    s.room_id = id;
    s.link_mode = 1;
    s.epoch = epoch;
    s.member_count = count;
    return s;
}

// A few members of one room, and the relaying a server would do between them.
class RoomMemberTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(crypto::crypto_init());
        keys = new RoomKeys(*derive_room_keys("walkie talkie secret"));
    }
    static void TearDownTestSuite() { delete keys; }
    static RoomKeys* keys;

    RoomMember& add(const std::string& name, std::uint32_t cid) {
        members.push_back(std::make_unique<RoomMember>(*keys, ClientIdentity{random_secret(), random_secret()}, 1,
                                                       random_secret()));
        members.back()->set_name(name);
        members.back()->set_cid(cid);
        return *members.back();
    }

    // Hands `messages` to each of `to` and relays what they answer to everybody else in
    // `to`, until nothing more is said. Returns every commit seen.
    std::vector<Commit> exchange(Out messages, const std::vector<RoomMember*>& to, std::int64_t now) {
        std::vector<Commit> commits;
        struct Pending {
            ControlMessage m;
            RoomMember* from;
        };
        std::vector<Pending> queue;
        for (auto& m : messages) queue.push_back({m, nullptr});
        for (std::size_t i = 0; i < queue.size() && i < 1000; ++i) {
            if (const auto* c = std::get_if<Commit>(&queue[i].m)) commits.push_back(*c);
            for (RoomMember* r : to) {
                // The server relays a commit to its committer too, a profile only to the others.
                if (r == queue[i].from && std::holds_alternative<ProfileUpdate>(queue[i].m)) continue;
                Out out;
                r->on_message(queue[i].m, now, out);
                for (auto& o : out) queue.push_back({o, r});
            }
        }
        return commits;
    }

    // A forms the room alone, then B and C join one after the other through A.
    void form_room(RoomMember& a, RoomMember& b, RoomMember& c) {
        Out out;
        a.on_message(state(a.room_id(), 0, 1), 0, out);
        exchange(out, {&a}, 0);
        ASSERT_TRUE(a.admitted());
        exchange({b.join_request()}, {&a, &b}, 10);
        exchange({c.join_request()}, {&a, &b, &c}, 20);
        ASSERT_TRUE(b.admitted() && c.admitted());
        ASSERT_EQ(a.epoch(), 3u);
    }

    std::vector<std::unique_ptr<RoomMember>> members;
};
RoomKeys* RoomMemberTest::keys = nullptr;

TEST_F(RoomMemberTest, NamesTravelSealedAndAMemberWithoutOneShowsItsNumber) {
    RoomMember& a = add("Ana", 101);
    RoomMember& b = add("Bo\u202E\u0007b", 102);
    RoomMember& c = add("", 103);
    form_room(a, b, c);
    EXPECT_EQ(b.name_of(a.roster_id()), "Ana");
    EXPECT_EQ(c.name_of(a.roster_id()), "Ana");
    EXPECT_EQ(a.name_of(b.roster_id()), "Bob");   // the direction override and the bell removed
    EXPECT_EQ(a.name_of(c.roster_id()), "member " + std::to_string(c.roster_id()));
    EXPECT_FALSE(a.has_name(c.roster_id()));
    EXPECT_EQ(a.roster_id_of_cid(102), b.roster_id());
    EXPECT_EQ(c.roster_id_of_cid(101), a.roster_id());
    EXPECT_EQ(a.roster_id_of_cid(999), 0);
}

TEST(ProfileUpdateTest, OpensUnchangedUnderItsKeyOnly) {
    ASSERT_TRUE(crypto::crypto_init());
    const crypto::SecretKey key = random_secret();
    const RoomId room{7};
    auto sealed = seal_profile(room, {9, 3, 41}, key, {0xA1B2C3D4, "Cy"});
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->field_a, 9u);
    EXPECT_EQ(sealed->field_b, 3);
    EXPECT_EQ(sealed->field_c, 41u);
    EXPECT_EQ(sealed->payload.size(), 4u + 2u);
    auto opened = open_profile(*sealed, key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->cid, 0xA1B2C3D4u);
    EXPECT_EQ(opened->name, "Cy");
    EXPECT_FALSE(open_profile(*sealed, random_secret()));
    struct Change {
        const char* what;
        void (*apply)(ProfileUpdate&);
    };
    const Change changes[] = {
        {"room", [](ProfileUpdate& u) { u.room_id[0] ^= 1; }},
        {"epoch", [](ProfileUpdate& u) { u.field_a += 1; }},
        {"roster id", [](ProfileUpdate& u) { u.field_b += 1; }},
        {"counter", [](ProfileUpdate& u) { u.field_c += 1; }},
        {"nonce", [](ProfileUpdate& u) { u.field_d[0] ^= 1; }},
        {"payload", [](ProfileUpdate& u) { u.payload[5] ^= 1; }},
        {"tag", [](ProfileUpdate& u) { u.tail[0] ^= 1; }},
        {"too short", [](ProfileUpdate& u) { u.payload.resize(3); }},
    };
    for (const auto& ch : changes) {
        ProfileUpdate u = *sealed;
        ch.apply(u);
        EXPECT_FALSE(open_profile(u, key)) << ch.what;
    }
    EXPECT_FALSE(seal_profile(room, {9, 3, 42}, key, {1, std::string(member_name_max_bytes + 1, 'x')}));
}

TEST_F(RoomMemberTest, AProfileNotSealedUnderTheEpochKeyChangesNoName) {
    RoomMember& a = add("Ana", 1);
    RoomMember& b = add("Bob", 2);
    RoomMember& c = add("Cy", 3);
    form_room(a, b, c);
    auto forged = seal_profile(a.room_id(), {a.epoch(), b.roster_id(), 1000}, random_secret(), {2, "Mallory"});
    ASSERT_TRUE(forged);
    Out out;
    a.on_message(*forged, 100, out);
    EXPECT_EQ(a.name_of(b.roster_id()), "Bob");
}

TEST_F(RoomMemberTest, ALeaveRotatesTheKeyAwayFromTheMemberThatLeft) {
    RoomMember& a = add("Ana", 1);
    RoomMember& b = add("Bob", 2);
    RoomMember& c = add("Cy", 3);
    form_room(a, b, c);
    // C leaves; the server tells A and B that two members remain.
    Out roll;
    Out from_a, from_b;
    a.on_message(state(a.room_id(), 3, 2), 1000, from_a);
    b.on_message(state(b.room_id(), 3, 2), 1000, from_b);
    EXPECT_TRUE(only<Commit>(from_a).empty());   // waits for B's answer first
    roll.insert(roll.end(), from_a.begin(), from_a.end());
    roll.insert(roll.end(), from_b.begin(), from_b.end());
    auto commits = exchange(roll, {&a, &b}, 1001);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].commit_key, a.roster()[0].signing_key);   // the lowest roster id commits
    EXPECT_EQ(commits[0].roster.size(), 2u);
    EXPECT_EQ(a.epoch(), 4u);
    EXPECT_EQ(b.epoch(), 4u);

    // The server relays the commit to the removed member too: it learns it is out and cannot
    // open what is said in the new epoch.
    Out ignored;
    c.on_message(commits[0], 1002, ignored);
    EXPECT_TRUE(c.removed());
    auto frame = b.sealer().seal(std::vector<std::uint8_t>{1, 2, 3});
    ASSERT_TRUE(frame);
    EXPECT_TRUE(a.opener().open(*frame));
    EXPECT_FALSE(c.opener().open(*frame));
}

TEST_F(RoomMemberTest, ARollCallClosesAfterItsTimeWithThoseWhoAnswered) {
    RoomMember& a = add("Ana", 1);
    RoomMember& b = add("Bob", 2);
    RoomMember& c = add("Cy", 3);
    form_room(a, b, c);
    // Two members at the server, but B's answer never comes (it left too, or is stuck).
    Out out;
    a.on_message(state(a.room_id(), 3, 2), 5000, out);
    EXPECT_TRUE(only<Commit>(out).empty());
    out.clear();
    a.tick(5000 + roll_call_us - 1, out);
    EXPECT_TRUE(only<Commit>(out).empty());
    a.tick(5000 + roll_call_us, out);
    auto commits = only<Commit>(out);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].roster.size(), 1u);
    EXPECT_EQ(commits[0].epoch, 4u);

    // Alone at the server: no roll call to wait for.
    RoomMember& d = add("Di", 4);
    RoomMember& e = add("Ed", 5);
    RoomMember& f = add("Fay", 6);
    form_room(d, e, f);
    Out alone;
    d.on_message(state(d.room_id(), 3, 1), 9000, alone);
    ASSERT_EQ(only<Commit>(alone).size(), 1u);
    EXPECT_EQ(only<Commit>(alone)[0].roster.size(), 1u);
}

TEST_F(RoomMemberTest, WhenTheFirstMemberLeavesTheNextLowestCommits) {
    RoomMember& a = add("Ana", 1);
    RoomMember& b = add("Bob", 2);
    RoomMember& c = add("Cy", 3);
    form_room(a, b, c);
    Out roll, from_b, from_c;
    b.on_message(state(b.room_id(), 3, 2), 2000, from_b);
    c.on_message(state(c.room_id(), 3, 2), 2000, from_c);
    roll.insert(roll.end(), from_b.begin(), from_b.end());
    roll.insert(roll.end(), from_c.begin(), from_c.end());
    auto commits = exchange(roll, {&b, &c}, 2001);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].commit_key, b.roster()[0].signing_key);   // B, now first
    // Every newcomer was made an admin, so the server lets B remove A.
    for (const auto& e : commits[0].roster) EXPECT_EQ(e.admin, 1);
    EXPECT_EQ(b.epoch(), 4u);
    EXPECT_EQ(c.epoch(), 4u);
    Out ignored;
    a.on_message(commits[0], 2002, ignored);
    EXPECT_TRUE(a.removed());
}

TEST_F(RoomMemberTest, AJoinerForwardedBeforeTheOpeningCommitReturnsIsAdmittedRightAfterIt) {
    RoomMember& a = add("Ana", 1);
    RoomMember& b = add("Bob", 2);
    // Both come back at once: A is alone at the server and opens the room, and B's request
    // reaches A before A's own commit has come back.
    Out opening;
    a.on_message(state(a.room_id(), 0, 1), 0, opening);
    ASSERT_EQ(only<Commit>(opening).size(), 1u);
    Out early;
    a.on_message(b.join_request(), 5, early);
    EXPECT_TRUE(early.empty());
    exchange(opening, {&a}, 10);
    ASSERT_TRUE(a.admitted());
    Out next;
    a.tick(11, next);
    ASSERT_EQ(only<Commit>(next).size(), 1u) << "the joiner waited for a new request";
    exchange(next, {&a, &b}, 12);
    EXPECT_TRUE(b.admitted());
    EXPECT_EQ(b.epoch(), 2u);

    // A member that is neither admitted nor opening the room keeps no joiner.
    RoomMember& c = add("Cy", 3);
    RoomMember& d = add("Dee", 4);
    Out none;
    c.on_message(d.join_request(), 20, none);
    c.tick(21, none);
    EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace mirantel::client
